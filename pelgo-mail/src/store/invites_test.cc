/*
 * Tests which invitations store_invites gives out and under which key a snooze is kept. Both tests
 * fill a fresh store through its own functions, then compare what those return with the raw rows
 * read through s.peer().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/store_testing.h"

namespace pelgo {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::sample_message;
using testing::StoreFixture;

TEST(Invites, OneEntryPerMessageAndNoneFromTrashOrJunk) {
  StoreFixture s;
  std::map<std::string, std::int64_t> folder;
  for (const char* role : {"inbox", "archive", "trash", "junk"})
    folder[role] = *store_upsert_folder(*s, "a1", role, role, std::string(role));
  folder["plain"] = *store_upsert_folder(*s, "a1", "Plain", "Plain", std::nullopt);
  std::int64_t date = 100;
  // The map runs in name order, so the dates are archive 100, inbox 101, junk 102, plain 103 and
  // trash 104.
  for (const auto& [name, id] : folder) {
    ASSERT_TRUE(store_insert_message(*s, id, 1, sample_message("a1", name, date++), 1));
    ASSERT_TRUE(store_upsert_invite(*s, "a1", id, 1, "BEGIN:VCALENDAR " + name));
  }
  // Replaces the body stored in the loop, so the inbox still has one entry for UID 1.
  ASSERT_TRUE(store_upsert_invite(*s, "a1", folder["inbox"], 1, "BEGIN:VCALENDAR newer"));
  ASSERT_TRUE(store_upsert_invite(*s, "a1", folder["inbox"], 2, "no message row"));
  ASSERT_TRUE(store_upsert_invite(*s, "a1", 999, 1, "no folder row"));
  // Queued to move into the trash, but still in the inbox on the server.
  ASSERT_TRUE(store_queue_move(*s, "a1", folder["inbox"], 1, "inbox", "trash"));

  auto invites = store_invites(*s);
  ASSERT_TRUE(invites) << invites.error();
  auto id = [&](const char* name) { return make_message_key("a1", folder[name], 1); };
  EXPECT_THAT(*invites, UnorderedElementsAre(StoredInvite{id("inbox"), "a1", "BEGIN:VCALENDAR newer", 101},
                                             StoredInvite{id("archive"), "a1", "BEGIN:VCALENDAR archive", 100},
                                             StoredInvite{id("plain"), "a1", "BEGIN:VCALENDAR plain", 103}));
  // Five from the loop and the two without a message or folder row: store_invites passes over rows
  // but deletes none.
  EXPECT_EQ(s.peer().column("SELECT count(*) FROM invite")[0], "7");
}

TEST(Snoozes, KeyedByMessageIdOrByTheMessagesId) {
  StoreFixture s;
  const auto inbox = *store_upsert_folder(*s, "a1", "INBOX", "Inbox", "inbox");
  ASSERT_TRUE(store_upsert_folder(*s, "a1", "Later", "Later", std::nullopt));
  ASSERT_TRUE(store_insert_message(*s, inbox, 1, sample_message("a1", "with header", 2, "<x@y>"), 1));
  ASSERT_TRUE(store_insert_message(*s, inbox, 2, sample_message("a1", "without", 1), 1));

  // Labels each message with the folder it is shown in, so one comparison covers both the queued
  // move and the snooze.
  auto listed = [&] {
    std::map<std::string, std::optional<std::int64_t>> out;
    const auto rows = store_list_messages(*s, {}, 10);
    for (const auto& m : *rows) out[m.subject + " in " + m.folder] = m.snoozed_until;
    return out;
  };
  // These copies are used to the end of the test, so the later calls snooze by summaries taken
  // before the moves. Date 2 puts the message with a header first.
  const auto list = *store_list_messages(*s, {}, 10);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(snooze_key(list[0]), "<x@y>");
  EXPECT_EQ(snooze_key(list[1]), make_message_key("a1", inbox, 2));
  for (const auto& m : list) ASSERT_TRUE(store_snooze(*s, m, 1000));
  ASSERT_TRUE(store_snooze(*s, list[0], 2000));  // a later call replaces the time
  // '<' sorts before 'a', so the Message-ID's row comes first.
  EXPECT_THAT(s.peer().column("SELECT key || '=' || until FROM snooze ORDER BY key"),
              ::testing::ElementsAre("<x@y>=2000", "a1:" + std::to_string(inbox) + ":2=1000"));

  // Moved to another folder, the message keeps a snooze by Message-ID.
  ASSERT_TRUE(store_queue_move(*s, "a1", inbox, 1, "INBOX", "Later"));
  // The one without a Message-ID keeps its snooze too: a queued move leaves the message row's
  // folder and UID, and so its key, as they were.
  ASSERT_TRUE(store_queue_move(*s, "a1", inbox, 2, "INBOX", "Later"));
  EXPECT_EQ(listed(), (std::map<std::string, std::optional<std::int64_t>>{{"with header in Later", 2000},
                                                                          {"without in Later", 1000}}));

  ASSERT_TRUE(store_snooze(*s, list[0], std::nullopt));
  ASSERT_TRUE(store_snooze(*s, list[0], std::nullopt));  // none left: still fine
  ASSERT_TRUE(store_snooze(*s, list[1], std::nullopt));
  EXPECT_THAT(s.peer().column("SELECT * FROM snooze"), IsEmpty());
}

}  // namespace
}  // namespace pelgo
