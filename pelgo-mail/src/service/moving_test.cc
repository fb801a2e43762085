#include "service/moving.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "service/actions_testing.h"
#include "service/flags.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::LocalService;
using testing::LoggingWorker;
using testing::password_account;
using testing::sample_message;

// No worker is installed here: a test that puts none sees an account that is not connected.
struct Moves : ::testing::Test {
  // The worker's answers are awaited as long as a busy machine needs; only
  // a test of a silent worker waits less.
  explicit Moves(std::chrono::milliseconds reply_wait = 60s)
      : local([reply_wait](ServiceOptions& options) { options.reply_wait = reply_wait; }) {
    local.add_account("a1", password_account("me@example.org"));
    inbox = local.add_folder("a1", "INBOX", "inbox");
    trash = local.add_folder("a1", "Trash", "trash");
    lists = local.add_folder("a1", "Lists");
    // Message n gets uid n, subject "mn" and Message-ID "<mn@x>", so a queued row, a shown subject
    // or a moved record leads back to ids[n - 1].
    for (std::uint32_t uid = 1; uid <= 4; ++uid)
      ids.push_back(local.add_message("a1", inbox, uid,
                                      sample_message("a1", "m" + std::to_string(uid), uid,
                                                     "<m" + std::to_string(uid) + "@x>")));
    list_id = local.add_message("a1", lists, 1, sample_message("a1", "list", 10, "<l1@x>"));
  }
  ~Moves() override {
    local.service.reset();
    EXPECT_TRUE(wait_for_service_threads(10s));
  }
  // Subjects shown in the folder, by path.
  std::vector<std::string> shown_in(const std::string& path, const std::string& account = "a1") {
    auto listed = store_list_messages(*local.service->store->lock(),
                                      Scope{.folder = path, .accounts = std::vector<std::string>{account}}, 100);
    std::vector<std::string> subjects;
    for (const MessageSummary& m : listed.value()) subjects.push_back(m.subject);
    // Sorted so that no expectation hangs on the order the store lists in.
    std::sort(subjects.begin(), subjects.end());
    return subjects;
  }
  std::vector<std::string> queued() {
    return testing::store_peer(local).column("SELECT folder, uid, dest, sending FROM pending_move ORDER BY folder, uid");
  }
  // Builds a row as queued() reads it, the columns joined by "|". The last one is 0 while a move
  // waits and 1 once store_moves_to_send has picked it up.
  std::string row(std::int64_t folder, std::uint32_t uid, const std::string& dest, int sending = 0) {
    return std::to_string(folder) + "|" + std::to_string(uid) + "|" + dest + "|" + std::to_string(sending);
  }
  // What the worker gets once the move is under way: the push picked the
  // rows up and is on the server with them.
  void push_under_way() { ASSERT_TRUE(store_moves_to_send(*local.service->store->lock(), "a1")); }
  // What the server and the next fetch of the destination make of a move.
  void carry_out(std::uint32_t uid, std::int64_t dest, std::uint32_t new_uid) {
    auto db = local.service->store->lock();
    // Read before the removal, because the INBOX key finds nothing afterwards. The message comes
    // back under the destination's folder and uid, so its key changes as well.
    auto message = store_message_by_id(*db, make_message_key("a1", inbox, uid)).value().value();
    const std::uint32_t gone[] = {uid};
    ASSERT_TRUE(store_remove_message(*db, inbox, gone));
    ASSERT_TRUE(store_insert_message(*db, dest, new_uid, message, 10));
  }
  bool waits_for(LoggingWorker& worker, std::size_t commands) {
    // A lower bound only: a command that comes later is not ruled out, so tests that need the
    // exact list send a barrier first.
    return testing::wait_until([&] { return worker.commands().size() >= commands; }, 30s);
  }

  // Declared before local and so destroyed after it: the worker's log outlives the service that
  // writes to it.
  LoggingWorker worker;
  LocalService local;
  std::int64_t inbox = 0, trash = 0, lists = 0;
  std::vector<std::string> ids;
  std::string list_id;
};

// Messages from two folders go in one call and still make one PushPending and one notice, not one
// for each folder.
TEST_F(Moves, ToARoleAreShownThereAtOnceAndPushedOncePerAccount) {
  worker.put(*local, "a1");
  ASSERT_TRUE(move_messages(*local, {ids[0], list_id, ids[1]}, {.role = "trash"}));
  EXPECT_THAT(queued(), ElementsAre(row(inbox, 1, "Trash"), row(inbox, 2, "Trash"), row(lists, 1, "Trash")));
  EXPECT_THAT(shown_in("Trash"), ElementsAre("list", "m1", "m2"));
  EXPECT_THAT(shown_in("INBOX"), ElementsAre("m3", "m4"));
  ASSERT_TRUE(waits_for(worker, 1));
  // The barrier queues up behind the push, so once it is answered the list is complete and a
  // second PushPending would show.
  ASSERT_TRUE(wait_for_barrier(*local, "a1", 60s));
  EXPECT_THAT(worker.commands(), ElementsAre("PushPending", "barrier"));
  ASSERT_EQ(local.notified().size(), 1u);
  EXPECT_THAT(local.notified()[0]["ids"], UnorderedElementsAre(ids[0], ids[1], list_id));
  // Recorded so that the ids can be found again once the move is done.
  EXPECT_EQ(local.service->moved.lock()->at(ids[0]), (MovedMessage{"a1", trash, "<m1@x>"}));

  // Moving back before the push cancels the queued move.
  ASSERT_TRUE(move_messages(*local, {ids[0]}, {.folder = "INBOX"}));
  // The row is dropped, not turned into a move from INBOX to INBOX: on the server m1 never left.
  EXPECT_THAT(queued(), ElementsAre(row(inbox, 2, "Trash"), row(lists, 1, "Trash")));
  EXPECT_THAT(shown_in("INBOX"), ElementsAre("m1", "m3", "m4"));
}

// Two calls need an archive but CreateFolder is sent once, because the first call stores the
// folder with its role and the second finds it.
TEST_F(Moves, AMissingArchiveIsMadeOnceThroughTheWorker) {
  worker.put(*local, "a1");
  ASSERT_TRUE(move_messages(*local, {ids[0], list_id}, {.role = "archive"}));
  ASSERT_TRUE(move_messages(*local, {ids[1]}, {.role = "archive"}));
  auto archive = store_folder_by_role(*local.service->store->lock(), "a1", "archive").value();
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->path, "Archive");
  EXPECT_EQ(archive->name, "Archive");
  EXPECT_THAT(shown_in("Archive"), ElementsAre("list", "m1", "m2"));
  ASSERT_TRUE(waits_for(worker, 3));
  ASSERT_TRUE(wait_for_barrier(*local, "a1", 60s));
  EXPECT_THAT(worker.commands(), ElementsAre("CreateFolder Archive", "PushPending", "PushPending", "barrier"));
}

TEST_F(Moves, DestinationsThatCannotBeHad) {
  struct Case {
    const char* name;
    Target target;
    std::string sentence;
  };
  const Case cases[] = {
      {"no junk folder", {.role = "junk"}, "This account has no junk folder."},
      {"neither role nor folder", {}, "Nowhere to move it to."},
      {"the archive cannot be made", {.role = "archive"}, "The server said: no."},
  };
  // What the lambda returns is the command's answer. Only CreateFolder is refused, so the last
  // case fails for that reason and no other.
  worker.put(*local, "a1", [](WorkerCommand& c) -> std::optional<WorkerOutcome> {
    if (std::holds_alternative<CreateFolder>(c)) return fail(std::string("The server said: no."));
    return std::string();
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto moved = move_messages(*local, {ids[0]}, c.target);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.sentence);
  }
  EXPECT_THAT(queued(), IsEmpty());
  // A refused archive must not stay in the store, or the next move would find it by role and queue
  // messages for a folder the server does not have.
  EXPECT_EQ(*store_folder_by_role(*local.service->store->lock(), "a1", "archive"), std::nullopt);
  EXPECT_THAT(local.notified(), IsEmpty());

  // Ids that name nothing: nothing to refuse, and an empty notice.
  ASSERT_TRUE(move_messages(*local, {"no id", make_message_key("a1", 999, 1)}, {}));
  // The same empty target was refused above for a message that exists. Here no id leads to a
  // message, so the target is not questioned.
  EXPECT_EQ(local.notified().back(), changed_ids({}));
}

TEST_F(Moves, AThunderbirdArchiveNeedsNoFolder) {
  AccountConfig bird = password_account("bird@example.org");
  bird.backend = "thunderbird";
  bird.identity = "id1";
  local.add_account("t1", bird);
  const std::int64_t box = local.add_folder("t1", "INBOX", "inbox");
  const std::string id = local.add_message("t1", box, 7, sample_message("t1", "bird", 1, "<b@x>"));
  worker.put(*local, "t1");
  ASSERT_TRUE(move_messages(*local, {id}, {.role = "archive"}));
  EXPECT_THAT(queued(), ElementsAre(row(box, 7, "@archive")));
  EXPECT_THAT(shown_in("INBOX", "t1"), IsEmpty());  // no stored folder shows it now
  // A moved record names its destination by the id of a stored folder, and "@archive" has none.
  EXPECT_TRUE(local.service->moved.lock()->empty());
  ASSERT_TRUE(waits_for(worker, 1));
  EXPECT_THAT(worker.commands(), ElementsAre("PushPending"));
}

// m1 is on its way to Lists when it is asked for in Trash. The first attempt is refused for m1,
// the wait lets the old move finish, and the second attempt has to follow m1 to its new key, uid
// 40 in Lists.
TEST_F(Moves, AMoveBeingSentIsWaitedForAndTriedAgain) {
  // No worker is needed to queue a move; the row simply waits until push_under_way marks it as
  // being sent.
  ASSERT_TRUE(move_messages(*local, {ids[0]}, {.folder = "Lists"}));
  push_under_way();
  // The barrier comes back once the worker's push is over and the
  // destination has been fetched.
  worker.put(*local, "a1", [&](WorkerCommand& c) -> std::optional<WorkerOutcome> {
    // Done before the barrier is answered, so the second attempt finds the move finished.
    // carry_out takes the store lock, which works only because move_messages holds none while it
    // waits.
    if (std::holds_alternative<Barrier>(c)) carry_out(1, lists, 40);
    return std::string();
  });
  ASSERT_TRUE(move_messages(*local, {ids[0], ids[1]}, {.role = "trash"}));
  const std::string now = make_message_key("a1", lists, 40);
  // m1's new row starts from Lists, where the message is now; the row of the finished move is
  // gone.
  EXPECT_THAT(queued(), ElementsAre(row(inbox, 2, "Trash"), row(lists, 40, "Trash")));
  // The notice names m1 by its current key, not by the id the caller passed.
  EXPECT_THAT(local.notified().back()["ids"], UnorderedElementsAre(ids[1], now));
  // Both the window's id and the current one lead to the message.
  EXPECT_EQ(local.service->moved.lock()->at(ids[0]), (MovedMessage{"a1", trash, "<m1@x>"}));
  EXPECT_EQ(local.service->moved.lock()->at(now), (MovedMessage{"a1", trash, "<m1@x>"}));
}

// This worker answers the barrier without finishing the push, so the rows stay marked as being
// sent and the second attempt is refused too.
TEST_F(Moves, StillRefusedAfterTheWaitIsToldAndTheRestMoved) {
  worker.put(*local, "a1");
  ASSERT_TRUE(move_messages(*local, {ids[0]}, {.folder = "Lists"}));
  push_under_way();
  auto one = move_messages(*local, {ids[0], ids[3]}, {.role = "trash"});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(),
            "That message is still being moved by the last move, so this one was not made. Try again in a moment.");
  EXPECT_THAT(queued(), ElementsAre(row(inbox, 1, "Lists", 1), row(inbox, 4, "Trash")));
  EXPECT_EQ(local.notified().back(), changed_ids({ids[3]}));

  ASSERT_TRUE(move_messages(*local, {ids[1], ids[2]}, {.folder = "Lists"}));
  push_under_way();
  // m1, m2 and m3 are all being sent now and only list can move. With more than one message
  // refused, the sentence gives their number.
  auto three = move_messages(*local, {ids[0], ids[1], ids[2], list_id}, {.role = "trash"});
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(),
            "3 of these messages are still being moved by the last move, so they were not moved again. Try again in "
            "a moment.");
  EXPECT_EQ(local.notified().back(), changed_ids({list_id}));
  // Each refusal waited once for the worker, then pushed what it queued.
  const auto commands = worker.commands();
  // Four moves were made and two met a refusal: one barrier for each of those two, none for the
  // others, and no second wait.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), std::string("barrier")), 2);
}

struct Deletes : Moves {};

// m1 and m3 share the Delete of INBOX, list gets one for Lists, and "nonsense" leads to no command
// at all.
TEST_F(Deletes, TheServerGoesFirstOneDeletePerFolder) {
  worker.put(*local, "a1");
  ASSERT_TRUE(delete_messages(*local, {ids[0], list_id, ids[2], "nonsense"}));
  // No wait is needed before reading the log, since delete_messages returns only after both
  // answers. The order of the folders is not fixed.
  EXPECT_THAT(worker.commands(), UnorderedElementsAre("Delete INBOX", "Delete Lists"));
  EXPECT_THAT(shown_in("INBOX"), ElementsAre("m2", "m4"));
  EXPECT_THAT(shown_in("Lists"), IsEmpty());
  // The ids come back as they were passed, "nonsense" included, whereas a move's notice leaves out
  // ids that name nothing.
  EXPECT_EQ(local.notified().back(), changed_ids({ids[0], list_id, ids[2], "nonsense"}));
}

TEST_F(Deletes, AFailureKeepsWhatTheServerStillHas) {
  // Which folder goes first is not fixed: the second Delete fails.
  std::atomic<int> deletes = 0;
  worker.put(*local, "a1", [&](WorkerCommand& c) -> std::optional<WorkerOutcome> {
    // The counter goes up for a Delete only, so no other command can shift which one fails.
    if (std::holds_alternative<Delete>(c) && ++deletes == 2) return fail(std::string("The server said: not now."));
    return std::string();
  });
  auto deleted = delete_messages(*local, {ids[0], list_id});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "The server said: not now.");
  // The first command tells which folder succeeded. If it was INBOX, m1 is gone from there and
  // list is still in Lists; otherwise Lists is empty and INBOX keeps all four.
  const auto first = worker.commands().at(0);
  EXPECT_EQ(shown_in(first == "Delete INBOX" ? "INBOX" : "Lists"),
            (first == "Delete INBOX" ? std::vector<std::string>{"m2", "m3", "m4"} : std::vector<std::string>{}));
  EXPECT_EQ(shown_in(first == "Delete INBOX" ? "Lists" : "INBOX"),
            (first == "Delete INBOX" ? std::vector<std::string>{"list"}
                                     : std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  EXPECT_THAT(local.notified(), IsEmpty());
}

struct SilentDeletes : Moves {
  SilentDeletes() : Moves(300ms) {}
};

TEST_F(SilentDeletes, ASilentWorkerKeepsTheMessages) {
  std::vector<WorkerCommand> held;  // answered by nobody, alive until the end
  std::mutex mu;
  worker.put(*local, "a1", [&](WorkerCommand& c) -> std::optional<WorkerOutcome> {
    std::lock_guard lock(mu);
    // Keeping the command keeps its reply open. A dropped command would close it, which is not the
    // same as a worker that says nothing until the wait runs out.
    held.push_back(std::move(c));
    return std::nullopt;
  });
  auto deleted = delete_messages(*local, {ids[0]});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "The server took too long to answer.");
  EXPECT_THAT(shown_in("INBOX"), ElementsAre("m1", "m2", "m3", "m4"));
  EXPECT_THAT(local.notified(), IsEmpty());
  // The lambda uses held and mu, which are gone before the fixture's destructor runs, so the
  // service and its threads have to end here first.
  local.service.reset();
  EXPECT_TRUE(wait_for_service_threads(10s));
  std::lock_guard lock(mu);
  held.clear();
}

// Unlike a move, which is queued and succeeds without a worker, a deletion needs the server's
// answer first, so it fails and the store keeps every message.
TEST_F(Deletes, NoWorkerNoDeletion) {
  auto deleted = delete_messages(*local, {ids[0]});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "That account is not connected.");
  EXPECT_THAT(shown_in("INBOX"), ElementsAre("m1", "m2", "m3", "m4"));
}

}  // namespace
}  // namespace pelgo
