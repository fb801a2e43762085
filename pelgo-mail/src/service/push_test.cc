/*
 * Drives push_pending_changes from queue to server and checks three things: what went over the
 * wire or into the log, what the server holds, and what is still queued. The first tests use a
 * real Dovecot through Remote; the PushScripted ones use a ScriptedServer to force put-offs,
 * delays and lost connections, and a bridge connection that has no server at all. Local holds the
 * store and queues the changes. Messages are entered locally under the UIDs the server is expected
 * to give them, so each set-up has to deliver and enter them in matching order.
 */
#include "service/push.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "service/push_testing.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace t = pelgo::testing;
namespace o = pelgo::ops_testing;
using namespace pelgo::push_testing;

// Leaves out SELECT and other commands, so that only flag requests are counted.
std::vector<std::string> stores_of(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands)
    if (c.starts_with("UID STORE")) out.push_back(c);
  return out;
}

TEST(PushFlags, OneRequestPerFolderAndChange) {
  Remote remote;
  Local local;
  remote.deliver(6);
  const auto inbox = local.folder("INBOX");
  for (std::uint32_t uid = 1; uid <= 6; ++uid) local.message(inbox, uid);
  local.change(inbox, 1, {.seen = true});  // 1 and 2 read together: one request
  local.change(inbox, 2, {.seen = true});
  local.change(inbox, 3, {.flagged = true});  // another change: its own request
  // UID 4 starts and ends unread, so before and after are equal and no request comes of it.
  local.change(inbox, 4, {.seen = true});  // read, then unread again: nothing
  local.change(inbox, 4, {});
  local.change(inbox, 5, {.draft = true});  // draft is never pushed
  local.change(inbox, 6, {.labels = {"Work"}});

  // Recording starts after the set-up, so the list holds what the push sent.
  o::SentCommands wire(remote.session());
  auto r = push_pending_changes(remote.connection, account, local.store);
  const auto sent = stores_of(wire.take());
  ASSERT_TRUE(r) << r.error();
  // The rows of UIDs 4 and 5 are gone too, although nothing was sent for them.
  EXPECT_THAT(local.queued_flags(), IsEmpty());
  // Six messages make three requests: 1 and 2 together, 3 alone, 6 alone.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_THAT(sent, ::testing::UnorderedElementsAre("UID STORE 1,2 +FLAGS.SILENT (\\Seen)",
                                                    "UID STORE 3 +FLAGS.SILENT (\\Flagged)",
                                                    "UID STORE 6 +FLAGS.SILENT (Work)"));
  EXPECT_THAT(remote.flags("INBOX", 2), HasSubstr("\\Seen"));
  EXPECT_THAT(remote.flags("INBOX", 6), HasSubstr("Work"));
  EXPECT_THAT(remote.flags("INBOX", 4), Not(HasSubstr("\\Seen")));

  // Empty queues send nothing and answer nothing.
  o::SentCommands quiet(remote.session());
  // Also shows that the first push left nothing behind that would be sent a second time.
  auto again = push_pending_changes(remote.connection, account, local.store);
  EXPECT_THAT(quiet.take(), IsEmpty());
  ASSERT_TRUE(again) << again.error();
  EXPECT_THAT(again->folders, IsEmpty());
  EXPECT_FALSE(again->moves_refused);
  EXPECT_FALSE(again->outbox_had_items);
}

TEST(PushMoves, CarriedOutOnceAndRefusalsDropped) {
  Remote remote;
  Local local;
  remote.deliver(3);
  remote.server.create_mailbox(remote.user, "Work");
  remote.deliver(1, "Work");
  const auto inbox = local.folder("INBOX");
  const auto work = local.folder("Work");
  for (std::uint32_t uid = 1; uid <= 3; ++uid) local.message(inbox, uid);
  local.message(work, 1);
  // These four rows form three groups: INBOX to Archive with UIDs 1 and 2, Work to Archive with
  // UID 1, and INBOX to Nowhere with UID 3.
  local.move(inbox, "INBOX", 1, "Archive");
  local.move(inbox, "INBOX", 2, "Archive");
  local.move(work, "Work", 1, "Archive");
  // Unlike Work, this mailbox is not created, and the move into it is the one refused.
  local.move(inbox, "INBOX", 3, "Nowhere");

  ::testing::internal::CaptureStderr();
  auto r = push_pending_changes(remote.connection, account, local.store);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // A refused move does not fail the push; it shows only in moves_refused and in the log.
  ASSERT_TRUE(r) << r.error();
  // Two groups went to Archive, but the folder is named once.
  EXPECT_THAT(r->folders, ElementsAre("Archive"));
  EXPECT_TRUE(r->moves_refused);
  EXPECT_THAT(local.queued_moves(), IsEmpty());
  // Moved messages leave their old folders; the refused one stays.
  EXPECT_THAT(local.messages(), ElementsAre(std::to_string(inbox) + "|3"));
  // Two messages from INBOX and one from Work.
  EXPECT_EQ(remote.server.uids(remote.user, "Archive").size(), 3u);
  EXPECT_THAT(remote.server.uids(remote.user, "INBOX"), ElementsAre(3));
  EXPECT_THAT(log, StartsWith("pelgo-mail: a1: the server refused a move from INBOX to Nowhere: "));
  // One line in all: the refusal is logged and the moves that succeed are not.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// In every profile: a success leaves the old folder locally and names the
// destination once, a refusal drops the move, and a move sent before
// without its answer is not copied again where the server has no MOVE.
TEST(PushMoves, EachProfileMovesOnceAndDropsRefusals) {
  for (t::CapabilityProfile profile : o::all_profiles) {
    SCOPED_TRACE(o::profile_name(profile));
    // Every profile gets its own server user and store, so UIDs start at 1 again and nothing
    // carries over.
    Remote remote(o::profile_dovecot(profile));
    Local local;
    remote.deliver(4);
    const auto inbox = local.folder("INBOX");
    for (std::uint32_t uid = 1; uid <= 4; ++uid) local.message(inbox, uid);
    local.move(inbox, "INBOX", 1, "Archive");
    local.move(inbox, "INBOX", 2, "Archive");
    local.move(inbox, "INBOX", 3, "Nowhere");
    // Copied already by an attempt whose answer was lost.
    local.move(inbox, "INBOX", 4, "Trash");
    // State 2 is the mark a put-off or a lost answer leaves on a move. It makes the push ask for a
    // check before it copies again.
    local.peer.exec("UPDATE pending_move SET sending = 2 WHERE uid = 4");
    remote.server.deliver(remote.user, "Trash", message_with_id("m4@x"));

    ::testing::internal::CaptureStderr();
    auto r = push_pending_changes(remote.connection, account, local.store);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    // The order is that of the queue; the refused move between the two adds no folder.
    EXPECT_THAT(r->folders, ElementsAre("Archive", "Trash"));
    EXPECT_TRUE(r->moves_refused);
    EXPECT_THAT(local.queued_moves(), IsEmpty());
    // UID 4 leaves the local folder in either case, whether it was moved now or found to be copied
    // already.
    EXPECT_THAT(local.messages(), ElementsAre(std::to_string(inbox) + "|3"));
    EXPECT_THAT(remote.server.uids(remote.user, "INBOX"), ElementsAre(3));
    EXPECT_EQ(remote.server.uids(remote.user, "Archive").size(), 2u);
    // MOVE is all or nothing on the server: a message still in its folder
    // was not moved, so only a copy-and-delete looks first.
    const bool has_move = profile == t::CapabilityProfile::full || profile == t::CapabilityProfile::no_idle;
    // With MOVE, Trash holds the planted message and the one moved now, which makes 2. Without it
    // the planted copy is found, only the original is deleted, and 1 remains.
    EXPECT_EQ(remote.server.uids(remote.user, "Trash").size(), has_move ? 2u : 1u);
  }
}

// ---- What Dovecot will not do on demand --------------------------------------

TEST(PushScripted, RefusedFlagsGoAndPutOffFlagsStay) {
  struct Case {
    std::string answer, log;
    // Rows still queued after the push: 0 when the change was dropped, 1 when it waits for another
    // try.
    std::size_t queued_after;
  };
  // Both answers are a NO; only the code in brackets differs, and it alone decides between
  // dropping the change and keeping it.
  const Case cases[] = {
      {"a4 NO [CANNOT] not on this folder", "pelgo-mail: a1: the server refused a flag change in INBOX: ", 0},
      {"a4 NO [INUSE] busy, try again", "pelgo-mail: a1: the server put off a flag change in INBOX: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The script names the tags literally, so a further command ahead of the STORE would shift a4
    // and the script would no longer match.
    t::ScriptedServer server(script_of({t::expect("a3 SELECT INBOX"), t::say("a3 OK selected"),
                                        t::expect("a4 UID STORE 1 +FLAGS.SILENT (\\Seen)"), t::say(c.answer)}));
    Local local;
    const auto inbox = local.folder("INBOX");
    local.message(inbox, 1);
    local.change(inbox, 1, {.seen = true});
    WorkerConnection connection = scripted_connection(server);
    ::testing::internal::CaptureStderr();
    auto r = push_pending_changes(connection, account, local.store);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Neither a refusal nor a put-off counts as an error of the push.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(local.queued_flags().size(), c.queued_after);
    EXPECT_THAT(log, StartsWith(c.log));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  }
}

// The user changes the message again while the first change is on the
// server: the newer change must stay queued.
TEST(PushScripted, AChangeMadeDuringThePushSurvives) {
  // The wait holds back the OK, which leaves 1.5 seconds to change the message while the request
  // is open.
  t::ScriptedServer server(script_of({t::expect("a3 SELECT INBOX"), t::say("a3 OK selected"),
                                      t::expect("a4 UID STORE 1 +FLAGS.SILENT (\\Seen)"), t::wait(1500ms),
                                      t::say("a4 OK stored")}));
  Local local;
  const auto inbox = local.folder("INBOX");
  local.message(inbox, 1);
  local.change(inbox, 1, {.seen = true});
  WorkerConnection connection = scripted_connection(server);
  // The push blocks on the server, so it runs on a thread of its own while this one plays the
  // user.
  auto running = std::async(std::launch::async, [&] { return push_pending_changes(connection, account, local.store); });
  // Looks for the STORE among the lines the server has received. Changing the message before that
  // point could merge both changes into one request and test nothing.
  const auto asked = [&] {
    for (const std::string& line : server.received())
      if (line.starts_with("a4 UID STORE")) return true;
    return false;
  };
  // A push that never sends its request fails the test after ten seconds instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!asked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(asked());
  // The row's after is now seen and flagged, while the running push remembers seen alone.
  local.change(inbox, 1, {.seen = true, .flagged = true});
  auto r = running.get();
  ASSERT_TRUE(r) << r.error();
  // The clean-up compares the remembered after with the row, finds them different and leaves the
  // row in place.
  const auto queued = local.queued_flags();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_THAT(queued[0], HasSubstr("\"flagged\":true"));
}

// The server took the change, but clearing the queue failed partway: all
// of it stays queued, to be pushed again, not some of it.
TEST(PushScripted, AQueueCleanUpThatFailsKeepsTheWholeGroup) {
  // Three equal changes in one folder travel as one request and are cleaned up in one transaction.
  t::ScriptedServer server(script_of({t::expect("a3 SELECT INBOX"), t::say("a3 OK selected"),
                                      t::expect("a4 UID STORE 1,2,3 +FLAGS.SILENT (\\Seen)"),
                                      t::say("a4 OK stored")}));
  Local local;
  const auto inbox = local.folder("INBOX");
  for (std::uint32_t uid = 1; uid <= 3; ++uid) {
    local.message(inbox, uid);
    local.change(inbox, uid, {.seen = true});
  }
  // Lets the delete for UID 1 pass and aborts the one for UID 2, so the clean-up breaks in the
  // middle of the group.
  local.peer.exec("CREATE TRIGGER refuse BEFORE DELETE ON pending_flags WHEN old.uid = 2 "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  WorkerConnection connection = scripted_connection(server);
  auto r = push_pending_changes(connection, account, local.store);
  ASSERT_FALSE(r);
  // The trigger's own text ends up in the sentence the push answers.
  EXPECT_THAT(r.error(), HasSubstr(": refused"));
  // UID 1 is back as well: its delete was rolled back with the rest.
  EXPECT_EQ(local.queued_flags().size(), 3u);
}

TEST(PushScripted, AMovePutOffIsSentButUnconfirmed) {
  // The NO carries a code that means try again, so the move is neither done nor refused.
  t::ScriptedServer server(script_of({t::expect("a3 SELECT INBOX"), t::say("a3 OK selected"),
                                      t::expect("a4 UID MOVE 1 Archive"), t::say("a4 NO [INUSE] try again later")}));
  Local local;
  const auto inbox = local.folder("INBOX");
  local.message(inbox, 1);
  local.move(inbox, "INBOX", 1, "Archive");
  WorkerConnection connection = scripted_connection(server);
  ::testing::internal::CaptureStderr();
  auto r = push_pending_changes(connection, account, local.store);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->folders, IsEmpty());
  EXPECT_FALSE(r->moves_refused);
  // Reads as UID, destination and state. The move stays queued in state 2, so the next push treats
  // it as possibly carried out.
  EXPECT_THAT(local.queued_moves(), ElementsAre("1|Archive|2"));
  EXPECT_THAT(log, StartsWith("pelgo-mail: a1: the server put off a move from INBOX to Archive: "));
}

TEST(PushScripted, ALostConnectionLeavesTheRestSentButUnconfirmed) {
  // Three destinations make three requests. The first is confirmed, the connection drops on the
  // second, and the third is never sent.
  t::ScriptedServer server(script_of({t::expect("a3 SELECT INBOX"), t::say("a3 OK selected"),
                                      t::expect("a4 UID MOVE 1 A"), t::say("a4 OK moved"),
                                      t::expect("a5 UID MOVE 2 B"), t::drop()}));
  Local local;
  const auto inbox = local.folder("INBOX");
  for (std::uint32_t uid = 1; uid <= 3; ++uid) local.message(inbox, uid);
  local.move(inbox, "INBOX", 1, "A");
  local.move(inbox, "INBOX", 2, "B");
  local.move(inbox, "INBOX", 3, "C");
  WorkerConnection connection = scripted_connection(server);
  auto r = push_pending_changes(connection, account, local.store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The connection to the server was lost. Mail will try again.");
  // The move to C is marked like the one to B, though no request for it went out; the one to A is
  // done and gone.
  EXPECT_THAT(local.queued_moves(), ElementsAre("2|B|2", "3|C|2"));
  // Only the confirmed move took its message out of the old folder.
  EXPECT_THAT(local.messages(), ElementsAre(std::to_string(inbox) + "|2", std::to_string(inbox) + "|3"));
}

TEST(PushScripted, ABridgeConnectionEndsAtTheFirstRequest) {
  Local local;
  const auto inbox = local.folder("INBOX");
  local.message(inbox, 1);
  local.message(inbox, 2);
  local.change(inbox, 1, {.draft = true});  // nothing to send: cleaned up without a request
  local.change(inbox, 2, {.seen = true});
  // No server is behind it: a request on it comes back as a failure that ends the push.
  WorkerConnection bridge = BridgeConnection{.account_id = "tb1"};
  auto r = push_pending_changes(bridge, account, local.store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connecting through Thunderbird is not available on this system yet.");
  const auto queued = local.queued_flags();
  // UID 1 was settled before the push stopped at UID 2, since groups are handled in the order of
  // their first rows and the draft change needs no request.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_THAT(queued[0], StartsWith("2|"));
}

}  // namespace
}  // namespace pelgo
