#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/store_testing.h"

namespace pelgo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::StoreFixture;

const RemoteFlags unread{};
const RemoteFlags read{.seen = true};
const RemoteFlags read_flagged{.seen = true, .flagged = true};

TEST(FlagQueue, KeepsTheFirstBeforeAndDropsOnlyWhatWasPushed) {
  StoreFixture s;
  const auto inbox = *store_upsert_folder(*s, "a1", "INBOX", "Inbox", "inbox");
  const auto other = *store_upsert_folder(*s, "a1", "Other", "Other", std::nullopt);

  // Read, then flagged, before any push: one entry from the first state
  // to the last.
  ASSERT_TRUE(store_queue_flags(*s, "a1", inbox, 7, unread, read));
  ASSERT_TRUE(store_queue_flags(*s, "a1", inbox, 7, read, read_flagged));
  auto pending = store_flags_to_send(*s, "a1");
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_THAT(*pending, ElementsAre(PendingFlagChange{inbox, "INBOX", 7, unread, read_flagged}));
  EXPECT_THAT(s.peer().column("SELECT before, after FROM pending_flags"),
              ElementsAre(R"({"seen":false,"flagged":false,"answered":false,"draft":false,"labels":[]}|)"
                          R"({"seen":true,"flagged":true,"answered":false,"draft":false,"labels":[]})"));

  // The push of the earlier change comes back after the newer one: the
  // entry stays with the newer "after", and starts from what the server
  // now has.
  ASSERT_TRUE(store_drop_sent_flags(*s, inbox, 7, read));
  EXPECT_THAT(*store_flags_to_send(*s, "a1"), ElementsAre(PendingFlagChange{inbox, "INBOX", 7, read, read_flagged}));
  ASSERT_TRUE(store_drop_sent_flags(*s, inbox, 7, read_flagged));
  EXPECT_THAT(*store_flags_to_send(*s, "a1"), IsEmpty());

  // The same labels in another order are another text, so another change.
  const RemoteFlags ab{.labels = {"a", "b"}}, ba{.labels = {"b", "a"}};
  ASSERT_TRUE(store_queue_flags(*s, "a1", inbox, 8, unread, ab));
  ASSERT_TRUE(store_drop_sent_flags(*s, inbox, 8, ba));
  EXPECT_EQ(store_flags_to_send(*s, "a1")->size(), 1u);
  ASSERT_TRUE(store_drop_flags(*s, inbox, 8));  // refused: whatever it holds
  EXPECT_THAT(*store_flags_to_send(*s, "a1"), IsEmpty());

  // Order by folder id then UID; a gone folder's entries are not sent; an
  // unreadable text counts as no flags.
  for (std::uint32_t uid : {9u, 3u}) ASSERT_TRUE(store_queue_flags(*s, "a1", other, uid, unread, read));
  ASSERT_TRUE(store_queue_flags(*s, "a1", inbox, 5, unread, read));
  ASSERT_TRUE(store_queue_flags(*s, "a1", 999, 1, unread, read));
  ASSERT_TRUE(store_queue_flags(*s, "a2", inbox, 6, unread, read));
  s.peer().exec("UPDATE pending_flags SET before = 'garbage' WHERE uid = 5");
  EXPECT_THAT(*store_flags_to_send(*s, "a1"),
              ElementsAre(PendingFlagChange{inbox, "INBOX", 5, unread, read}, PendingFlagChange{other, "Other", 3, unread, read},
                          PendingFlagChange{other, "Other", 9, unread, read}));
  EXPECT_THAT(*store_pending_flag_uids(*s, other), ElementsAre(3u, 9u));
  EXPECT_THAT(*store_pending_flag_uids(*s, inbox), ElementsAre(5u, 6u));
}

std::vector<std::string> moves(testing::Peer& peer) {
  return peer.column("SELECT folder, uid, dest, sending FROM pending_move ORDER BY folder, uid");
}

TEST(MoveQueue, ThroughItsStates) {
  StoreFixture s;
  const auto inbox = *store_upsert_folder(*s, "a1", "INBOX", "Inbox", "inbox");
  const std::string i = std::to_string(inbox);

  EXPECT_TRUE(*store_queue_move(*s, "a1", inbox, 1, "INBOX", "INBOX"));  // nothing queued, nothing to cancel
  EXPECT_THAT(moves(s.peer()), IsEmpty());
  EXPECT_TRUE(*store_queue_move(*s, "a1", inbox, 1, "INBOX", "Archive"));
  EXPECT_TRUE(*store_queue_move(*s, "a1", inbox, 1, "INBOX", "Trash"));
  EXPECT_TRUE(*store_queue_move(*s, "a1", inbox, 2, "INBOX", "Trash"));
  EXPECT_THAT(moves(s.peer()), ElementsAre(i + "|1|Trash|0", i + "|2|Trash|0"));
  EXPECT_EQ(*store_move_dest(*s, inbox, 1), "Trash");
  EXPECT_EQ(*store_move_dest(*s, inbox, 3), std::nullopt);
  EXPECT_TRUE(*store_queue_move(*s, "a1", inbox, 2, "INBOX", "INBOX"));  // moved back: cancelled
  EXPECT_THAT(moves(s.peer()), ElementsAre(i + "|1|Trash|0"));

  // 0 -> 1: being sent; a new move of it is refused and changes nothing.
  auto batch = store_moves_to_send(*s, "a1");
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_THAT(*batch, ElementsAre(PendingMove{inbox, "INBOX", 1, "Trash", false}));
  EXPECT_THAT(moves(s.peer()), ElementsAre(i + "|1|Trash|1"));
  EXPECT_FALSE(*store_queue_move(*s, "a1", inbox, 1, "INBOX", "Archive"));
  EXPECT_FALSE(*store_queue_move(*s, "a1", inbox, 1, "INBOX", "INBOX"));
  EXPECT_THAT(moves(s.peer()), ElementsAre(i + "|1|Trash|1"));

  // 1 -> 2 when the connection failed: sent, not confirmed. A new move
  // replaces the destination and keeps the state.
  ASSERT_TRUE(store_moves_sent(*s, "a1"));
  EXPECT_THAT(moves(s.peer()), ElementsAre(i + "|1|Trash|2"));
  EXPECT_TRUE(*store_queue_move(*s, "a1", inbox, 1, "INBOX", "Archive"));
  EXPECT_THAT(moves(s.peer()), ElementsAre(i + "|1|Archive|2"));

  // 2 -> 1 again, with sent set so the mover checks before copying.
  EXPECT_THAT(*store_moves_to_send(*s, "a1"), ElementsAre(PendingMove{inbox, "INBOX", 1, "Archive", true}));
  EXPECT_THAT(moves(s.peer()), ElementsAre(i + "|1|Archive|1"));
  ASSERT_TRUE(store_move_put_off(*s, inbox, 1));
  EXPECT_THAT(moves(s.peer()), ElementsAre(i + "|1|Archive|2"));
  ASSERT_TRUE(store_drop_move(*s, inbox, 1));
  EXPECT_THAT(moves(s.peer()), IsEmpty());

  // A move left at 1 by a stopped program reads as sent at the next opening.
  ASSERT_TRUE(store_queue_move(*s, "a1", inbox, 4, "INBOX", "Trash"));
  ASSERT_TRUE(store_moves_to_send(*s, "a1"));
  s.store.reset();
  s.store.emplace(std::move(*store_open(s.file())));
  EXPECT_THAT(*store_moves_to_send(*s, "a1"), ElementsAre(PendingMove{inbox, "INBOX", 4, "Trash", true}));
}

TEST(MoveQueue, GroupedByOriginThenDestination) {
  StoreFixture s;
  std::int64_t three = 0, five = 0;
  for (int n = 1; n <= 5; ++n) {
    const auto id = *store_upsert_folder(*s, "a1", "F" + std::to_string(n), "F", std::nullopt);
    if (n == 3) three = id;
    if (n == 5) five = id;
  }
  ASSERT_TRUE(store_queue_move(*s, "a1", five, 2, "F5", "Zed"));
  ASSERT_TRUE(store_queue_move(*s, "a1", three, 9, "F3", "Zed"));
  ASSERT_TRUE(store_queue_move(*s, "a1", three, 4, "F3", "Alpha"));
  ASSERT_TRUE(store_queue_move(*s, "a1", three, 1, "F3", "Zed"));
  ASSERT_TRUE(store_queue_move(*s, "a1", five, 1, "F5", "Zed"));
  ASSERT_TRUE(store_queue_move(*s, "a1", 999, 1, "Gone", "Zed"));   // origin gone: not sent
  ASSERT_TRUE(store_queue_move(*s, "a2", three, 3, "F3", "Alpha"));  // another account's
  auto batch = store_moves_to_send(*s, "a1");
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_THAT(*batch, ElementsAre(PendingMove{three, "F3", 4, "Alpha", false}, PendingMove{three, "F3", 1, "Zed", false},
                                  PendingMove{three, "F3", 9, "Zed", false}, PendingMove{five, "F5", 1, "Zed", false},
                                  PendingMove{five, "F5", 2, "Zed", false}));
  // Every entry of the account is marked, the unlisted one too; a2's is not.
  EXPECT_THAT(s.peer().column("SELECT account, group_concat(sending) FROM pending_move GROUP BY account ORDER BY account"),
              ElementsAre("a1|1,1,1,1,1,1", "a2|0"));
}

TEST(Outbox, ArrivalOrderTriesFailuresAndParking) {
  StoreFixture s;
  ASSERT_TRUE(store_save_account(*s, "a1", AccountConfig{.email = "a@x"}));
  const std::string bytes("From: a\r\n\r\n\0body", 16);
  const auto first = *store_outbox_add(*s, "a1", "Sent", bytes);
  const auto second = *store_outbox_add(*s, "a1", "Sent", "two");
  const auto third = *store_outbox_add(*s, "a1", "Other", "three");
  ASSERT_TRUE(store_outbox_add(*s, "a2", "Sent", "other account"));
  EXPECT_LT(first, second);
  EXPECT_THAT(*store_outbox(*s, "a1"), ElementsAre(OutboxItem{first, "Sent", bytes, 0, 0}, OutboxItem{second, "Sent", "two", 0, 0},
                                                   OutboxItem{third, "Other", "three", 0, 0}));
  EXPECT_EQ(*store_outbox_failure(*s, "a1"), std::nullopt);

  // The first fails once and waits behind the others; the third fails
  // and is parked: it is not offered, but is the failure to show.
  ASSERT_TRUE(store_outbox_tried(*s, first));
  ASSERT_TRUE(store_outbox_failed(*s, first, "The server refused: over quota", false));
  ASSERT_TRUE(store_outbox_tried(*s, third));
  ASSERT_TRUE(store_outbox_tried(*s, third));
  ASSERT_TRUE(store_outbox_failed(*s, third, "Folder is gone", true));
  EXPECT_THAT(*store_outbox(*s, "a1"),
              ElementsAre(OutboxItem{second, "Sent", "two", 0, 0}, OutboxItem{first, "Sent", bytes, 1, 1}));
  EXPECT_EQ(*store_outbox_failure(*s, "a1"), (OutboxFailure{"Other", "Folder is gone", 1, true}));
  ASSERT_TRUE(store_outbox_done(*s, third));
  EXPECT_EQ(*store_outbox_failure(*s, "a1"), (OutboxFailure{"Sent", "The server refused: over quota", 1, false}));
  s.peer().exec("UPDATE pending_sent SET error = NULL WHERE id = " + std::to_string(first));
  EXPECT_EQ(store_outbox_failure(*s, "a1")->value().error, "");

  // Reopening unparks with failures reset and tries kept, and drops the
  // entries of accounts that no longer exist.
  ASSERT_TRUE(store_outbox_failed(*s, first, "again", true));
  EXPECT_THAT(*store_outbox(*s, "a1"), ElementsAre(OutboxItem{second, "Sent", "two", 0, 0}));
  s.store.reset();
  s.store.emplace(std::move(*store_open(s.file())));
  EXPECT_THAT(*store_outbox(*s, "a1"), ElementsAre(OutboxItem{first, "Sent", bytes, 1, 0}, OutboxItem{second, "Sent", "two", 0, 0}));
  EXPECT_EQ(*store_outbox_failure(*s, "a1"), std::nullopt);
  EXPECT_THAT(*store_outbox(*s, "a2"), IsEmpty());
}

}  // namespace
}  // namespace pelgo
