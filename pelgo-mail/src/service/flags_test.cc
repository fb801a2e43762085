/*
 * Checks merging, storing, queueing and announcing of flag changes, and the snoozes, on a local
 * service without a mail server. Logging workers stand in for the account workers where a test
 * needs to see which commands were sent; without one, an account simply has no worker. Results are
 * read through the store, through the list of notifications, or through a second connection to the
 * store's file. Several tests break the store on purpose, with a dropped table or a refusing
 * trigger, to see what a failure leaves behind.
 */
#include "service/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "service/actions_testing.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LocalService;
using testing::LoggingWorker;
using testing::password_account;
using testing::sample_message;

TEST(MergeFlags, AppliesOnlyWhatTheChangeNames) {
  // The labels are deliberately out of order: the cases that do not name labels must return "b",
  // "a" as stored, which shows that sorting applies to new labels only.
  const RemoteFlags stored{.seen = false, .flagged = true, .answered = true, .draft = true, .labels = {"b", "a"}};
  struct Case {
    const char* name;
    Flags change;
    RemoteFlags expected;
  };
  // A flag set to false differs from one left out: "clear two" switches flagged and answered off,
  // while "nothing" leaves them on.
  const Case cases[] = {
      {"nothing", {}, stored},
      {"seen alone", {.seen = true}, {.seen = true, .flagged = true, .answered = true, .draft = true, .labels = {"b", "a"}}},
      {"clear two", {.flagged = false, .answered = false}, {.draft = true, .labels = {"b", "a"}}},
      {"labels sorted by bytes, repeats kept",
       {.labels = std::vector<std::string>{"work", "Home", "urgent", "Home"}},
       {.flagged = true, .answered = true, .draft = true, .labels = {"Home", "Home", "urgent", "work"}}},
      {"labels emptied", {.labels = std::vector<std::string>{}}, {.flagged = true, .answered = true, .draft = true}},
      {"non-ASCII after ASCII", {.labels = std::vector<std::string>{"\xc3\xa9t\xc3\xa9", "z"}},
       {.flagged = true, .answered = true, .draft = true, .labels = {"z", "\xc3\xa9t\xc3\xa9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_flags(c.change, stored), c.expected);
  }
}

// Two accounts with one message each. Both messages have UID 1, so only the folder tells them
// apart, and "One" starts out flagged and labelled so that a test can see untouched flags survive.
struct FlagOps : ::testing::Test {
  FlagOps() {
    local.add_account("a1", password_account("me@example.org"));
    local.add_account("a2", password_account("other@example.org"));
    inbox = local.add_folder("a1", "INBOX", "inbox");
    other = local.add_folder("a2", "INBOX", "inbox");
    MessageSummary m = sample_message("a1", "One", 1000, "<one@x>");
    m.flagged = true;
    m.labels = {"Old"};
    one = local.add_message("a1", inbox, 1, m);
    two = local.add_message("a2", other, 1, sample_message("a2", "Two", 2000, "<two@x>"));
  }
  // The service goes first, then the test waits for its threads to end, so that none of them
  // outlives the workers and the store of this test.
  ~FlagOps() override {
    local.service.reset();
    EXPECT_TRUE(wait_for_service_threads(10s));
  }
  RemoteFlags flags_of(std::int64_t folder, std::uint32_t uid) {
    // The lock is a temporary that lasts to the end of the statement, so it covers the read. A
    // message that is not stored makes the second value() throw.
    return store_flags(*local.service->store->lock(), folder, uid).value().value();
  }

  // Declared before local and therefore destroyed after it.
  LoggingWorker first, second;
  LocalService local;
  std::int64_t inbox = 0, other = 0;
  std::string one, two;
};

TEST_F(FlagOps, StoresAtOnceAndQueuesTheFirstBeforeAndTheLastAfter) {
  ASSERT_TRUE(set_message_flags(*local, {one}, {.seen = true}));
  EXPECT_EQ(flags_of(inbox, 1), (RemoteFlags{.seen = true, .flagged = true, .labels = {"Old"}}));
  ASSERT_TRUE(set_message_flags(*local, {one}, {.seen = false}));
  auto queued = store_flags_to_send(*local.service->store->lock(), "a1");
  ASSERT_TRUE(queued) << queued.error();
  // Two changes to one message share one queue entry. It keeps the state before the first change
  // and the one after the last, and it stays queued although seen went from false to true and
  // back, leaving both equal.
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].before, (RemoteFlags{.flagged = true, .labels = {"Old"}}));
  EXPECT_EQ((*queued)[0].after, (RemoteFlags{.flagged = true, .labels = {"Old"}}));
  EXPECT_EQ(flags_of(inbox, 1), (RemoteFlags{.flagged = true, .labels = {"Old"}}));
}

TEST_F(FlagOps, OnePushPerAccountAndEveryGivenIdNotified) {
  first.put(*local, "a1");
  second.put(*local, "a2");
  const std::string missing = make_message_key("a1", inbox, 99);
  // Three of the five ids lead nowhere: a UID the inbox does not hold, a text that is no id, and a
  // folder number larger than both existing ones. They must neither fail the call nor drop out of
  // the notice.
  const std::vector<std::string> ids = {one, missing, "not an id", two, make_message_key("a1", inbox + other + 9, 1)};
  ASSERT_TRUE(set_message_flags(*local, ids, {.labels = std::vector<std::string>{"work", "Home", "urgent"}}));
  EXPECT_EQ(flags_of(inbox, 1).labels, (std::vector<std::string>{"Home", "urgent", "work"}));
  EXPECT_EQ(flags_of(other, 1).labels, (std::vector<std::string>{"Home", "urgent", "work"}));
  // The pushes are sent without waiting for the workers, so their arrival has to be polled for.
  ASSERT_TRUE(testing::wait_until([&] { return !first.commands().empty() && !second.commands().empty(); }, 30s));
  EXPECT_THAT(first.commands(), ElementsAre("PushPending"));
  EXPECT_THAT(second.commands(), ElementsAre("PushPending"));
  EXPECT_THAT(local.notified(), ElementsAre(changed_ids(ids)));

  // Nothing stored at all: still notified.
  ASSERT_TRUE(set_message_flags(*local, {missing}, {.seen = true}));
  EXPECT_EQ(local.notified().back(), changed_ids({missing}));
}

// No worker is put in place here, so the push has nobody to go to. The call succeeds all the same,
// since the change is already stored and queued.
TEST_F(FlagOps, AnAccountWithoutAWorkerStillGetsItsFlags) {
  ASSERT_TRUE(set_message_flags(*local, {one, two}, {.flagged = false, .answered = true}));
  EXPECT_EQ(flags_of(inbox, 1), (RemoteFlags{.answered = true, .labels = {"Old"}}));
  EXPECT_EQ(flags_of(other, 1), (RemoteFlags{.answered = true}));
}

TEST_F(FlagOps, AStoreErrorEndsItWithoutPushOrNotice) {
  first.put(*local, "a1");
  // Without its table the queue write fails, and that comes before the flags are stored.
  local.exec("DROP TABLE pending_flags");
  auto done = set_message_flags(*local, {one}, {.seen = true});
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error(), ::testing::StartsWith("A change to the local copy of your mail could not be saved: "));
  EXPECT_TRUE(local.notified().empty());
  // The barrier travels the same way as a push. Once it has arrived, a push sent earlier would be
  // in the log too, so finding the barrier alone proves that none was sent.
  ASSERT_TRUE(wait_for_barrier(*local, "a1", 60s));
  EXPECT_THAT(first.commands(), ElementsAre("barrier"));
}

// A failure partway through a folder leaves all of its messages as they
// were, with nothing queued: a crash there leaves the same.
TEST_F(FlagOps, AFolderChangesWholeOrNotAtAll) {
  std::vector<std::string> ids = {one};
  for (std::uint32_t uid = 2; uid <= 6; ++uid)
    ids.push_back(local.add_message("a1", inbox, uid, sample_message("a1", "More", uid)));
  // Refuses only message 4 of the six, so the others can be written and have to be rolled back
  // with it.
  local.exec("CREATE TRIGGER refuse BEFORE UPDATE ON message WHEN new.uid = 4 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto done = set_message_flags(*local, ids, {.seen = true});
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error(), HasSubstr(": refused"));
  EXPECT_THAT(store_peer(local).column("SELECT uid FROM message WHERE seen = 1"), IsEmpty());
  EXPECT_THAT(store_peer(local).column("SELECT uid FROM pending_flags"), IsEmpty());
  EXPECT_TRUE(local.notified().empty());

  // With the trigger gone the same call changes all six, so the failure above came from the
  // trigger alone.
  local.exec("DROP TRIGGER refuse");
  ASSERT_TRUE(set_message_flags(*local, ids, {.seen = true}));
  EXPECT_THAT(store_peer(local).column("SELECT uid FROM message WHERE seen = 1 ORDER BY uid"),
              ElementsAre("1", "2", "3", "4", "5", "6"));
  EXPECT_THAT(store_peer(local).column("SELECT uid FROM pending_flags ORDER BY uid"),
              ElementsAre("1", "2", "3", "4", "5", "6"));
}

struct Snoozes : FlagOps {
  // Finds the message by its subject, so subjects must differ within a test. A message that is not
  // listed fails the test; otherwise the empty result would pass for one without a snooze.
  std::optional<std::int64_t> snooze_of(const std::string& subject) {
    auto listed = store_list_messages(*local.service->store->lock(), Scope{}, 100);
    for (const MessageSummary& m : listed.value())
      if (m.subject == subject) return m.snoozed_until;
    ADD_FAILURE() << subject << " is not listed";
    return std::nullopt;
  }
};

TEST_F(Snoozes, FollowTheMessageIdAcrossFoldersAndMoves) {
  const std::int64_t archive = local.add_folder("a1", "Archive", "archive");
  // Carries the same Message-ID as "One" in another folder, so snoozing either one snoozes both.
  local.add_message("a1", archive, 5, sample_message("a1", "Copy", 900, "<one@x>"));
  // Has no Message-ID, and neither has the next one. Each stands for itself, so the snooze of
  // "Bare" must not spread to "Bare elsewhere".
  const std::string bare = local.add_message("a1", inbox, 2, sample_message("a1", "Bare", 800));
  local.add_message("a1", archive, 6, sample_message("a1", "Bare elsewhere", 800));

  ASSERT_TRUE(snooze_messages(*local, {one, bare, "a1:0:nothing"}, 5000));
  EXPECT_EQ(snooze_of("One"), 5000);
  EXPECT_EQ(snooze_of("Copy"), 5000);
  EXPECT_EQ(snooze_of("Bare"), 5000);
  EXPECT_EQ(snooze_of("Bare elsewhere"), std::nullopt);
  EXPECT_EQ(local.notified().back(), changed_ids({one, bare, "a1:0:nothing"}));

  // Shown in its destination, it keeps the snooze; the one without a
  // Message-ID was snoozed under its id.
  ASSERT_TRUE(*store_queue_move(*local.service->store->lock(), "a1", inbox, 1, "INBOX", "Archive"));
  EXPECT_EQ(snooze_of("One"), 5000);
  // Three snoozed messages but two keys, because "One" and "Copy" share theirs.
  EXPECT_THAT(store_peer(local).column("SELECT key FROM snooze ORDER BY key"), ElementsAre("<one@x>", bare));

  // Ending the snooze through "One" ends it for "Copy" as well, as it is the same entry.
  ASSERT_TRUE(snooze_messages(*local, {one, bare}, std::nullopt));
  EXPECT_EQ(snooze_of("One"), std::nullopt);
  EXPECT_EQ(snooze_of("Copy"), std::nullopt);
  EXPECT_EQ(snooze_of("Bare"), std::nullopt);
}

}  // namespace
}  // namespace pelgo
