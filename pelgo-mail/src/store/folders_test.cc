/*
 * Runs the store's folder functions against a database: upsert, lookup, prune, and the UIDVALIDITY
 * check that empties a folder when its UIDs start over. Each test builds its own StoreFixture,
 * hands *s to the store functions, and uses s.peer() for raw SQL that seeds rows, installs
 * triggers that refuse a delete, and reads back what was written. Folder ids come from
 * store_upsert_folder, so folders are upserted before messages and queued changes are put under
 * them. The tests of refused deletes compare rows before and after, since a failed call has to
 * undo its earlier steps too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/store_testing.h"

namespace pelgo {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::sample_message;
using testing::StoreFixture;

// Keeps the order of the input, so ElementsAre on the result also checks the order in which
// store_folders returned its rows.
std::vector<std::string> paths(const std::vector<Folder>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders) out.push_back(f.path);
  return out;
}

// Messages and queued changes refer to a folder by its id, so upserting a known account and path
// must return the id already given out.
TEST(Folders, UpsertKeepsTheIdAndTheUidState) {
  StoreFixture s;
  auto first = store_upsert_folder(*s, "a1", "INBOX", "Inbox", "inbox");
  auto second = store_upsert_folder(*s, "a1", "INBOX", "Inbox", "inbox");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // Gives the row 100 and 57, which the comparison with the whole Folder below would miss if the
  // next upsert cleared them.
  ASSERT_TRUE(store_check_uidvalidity(*s, *first, 100, 57));

  // The same account and path with a new name and no role: both are overwritten, so nullopt clears
  // the stored role instead of leaving it as it was.
  auto third = store_upsert_folder(*s, "a1", "INBOX", "Posteingang", std::nullopt);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *first);
  auto f = store_folder_by_id(*s, *first);
  // Two layers: the outer one is false on an error, the inner one when no row has the id. Both are
  // checked before **f.
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(**f, (Folder{*first, "a1", "INBOX", "Posteingang", std::nullopt, 100, 57}));

  // A path is unique within its account only, so a2's INBOX is a row of its own.
  auto other = store_upsert_folder(*s, "a2", "INBOX", "Inbox", "inbox");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  // An unknown id is an empty answer here and no error, unlike in the UIDVALIDITY check.
  EXPECT_EQ(*store_folder_by_id(*s, 12345), std::nullopt);
}

TEST(Folders, LookupsCompareExactlyAndListInByteOrder) {
  StoreFixture s;
  // Inserted in an order other than the expected one, so a listing by id would fail. INBOX gets
  // the role inbox; the other three share sent.
  for (const char* p : {"archive", "Sent", "INBOX", "Archive"})
    ASSERT_TRUE(store_upsert_folder(*s, "a1", p, p, std::string(p) == "INBOX" ? "inbox" : "sent"));
  ASSERT_TRUE(store_upsert_folder(*s, "a2", "Zed", "Zed", "inbox"));

  // By bytes, capitals come before small letters: 'A' is 65, 'I' 73, 'S' 83 and 'a' 97. An order
  // that ignored case would put archive next to Archive.
  EXPECT_THAT(paths(*store_folders(*s, "a1")), ElementsAre("Archive", "INBOX", "Sent", "archive"));
  EXPECT_THAT(*store_folders(*s, "nobody"), IsEmpty());
  auto by_path = store_folder_by_path(*s, "a1", "archive");
  ASSERT_TRUE(by_path && *by_path);
  EXPECT_EQ((*by_path)->path, "archive");
  EXPECT_EQ(*store_folder_by_path(*s, "a1", "ARCHIVE"), std::nullopt);
  // a1 has an INBOX but a2 does not: the account is part of the match.
  EXPECT_EQ(*store_folder_by_path(*s, "a2", "INBOX"), std::nullopt);

  // Three folders hold this role and the lookup promises none of them in particular, so each of
  // the three passes.
  auto sent = store_folder_by_role(*s, "a1", "sent");
  ASSERT_TRUE(sent && *sent);
  EXPECT_THAT((*sent)->path, AnyOf("archive", "Sent", "Archive"));
  EXPECT_EQ((*store_folder_by_role(*s, "a2", "inbox"))->path, "Zed");
  EXPECT_EQ(*store_folder_by_role(*s, "a2", "sent"), std::nullopt);
}

// a1 keeps INBOX and Sent; Old goes with everything that hangs on it.
struct PruneFixture : StoreFixture {
  PruneFixture() {
    inbox = *store_upsert_folder(**this, "a1", "INBOX", "Inbox", "inbox");
    sent = *store_upsert_folder(**this, "a1", "Sent", "Sent", "sent");
    old = *store_upsert_folder(**this, "a1", "Old", "Old", std::nullopt);
    older = *store_upsert_folder(**this, "a1", "Older", "Older", std::nullopt);
    // Has the path of a1's Old under another account, to catch a prune that goes by path alone.
    other = *store_upsert_folder(**this, "a2", "Old", "Old", std::nullopt);
    // Sent is left out and stays without messages. The other four folders get UIDs 1 and 2, and
    // for UID 1 an invitation, queued flags and a snooze.
    for (auto [folder, account] : {std::pair{inbox, "a1"}, {old, "a1"}, {older, "a1"}, {other, "a2"}}) {
      const std::string f = std::to_string(folder), a = account;
      for (std::uint32_t uid : {1u, 2u})
        EXPECT_TRUE(store_insert_message(**this, folder, uid, sample_message(a, "s", uid), 1));
      peer().exec("INSERT INTO invite VALUES (" + f + ", 1, '" + a + "', 'ICS')");
      peer().exec("INSERT INTO pending_flags VALUES (" + f + ", 1, '" + a + "', 'b', 'a')");
      // The key has the form used for a message without a Message-ID. The folder's id is only a
      // part of that text; no column of the snooze row refers to the folder.
      peer().exec("INSERT INTO snooze VALUES ('" + a + "', '" + make_message_key(a, folder, 1) + "', 9)");
    }
    // Of a1's moves, INBOX 1 goes into Old, Old 2 goes out of it, and INBOX 2 to Sent has nothing
    // to do with it. The two of a2 start in its own Old, and one also names the path Old as its
    // destination.
    const std::string i = std::to_string(inbox), o = std::to_string(old), x = std::to_string(other);
    peer().exec("INSERT INTO pending_move VALUES (" + i + ", 1, 'a1', 'Old', 0), (" + i + ", 2, 'a1', 'Sent', 0), (" +
                o + ", 2, 'a1', 'INBOX', 0), (" + x + ", 2, 'a2', 'Old', 0), (" + x + ", 1, 'a2', 'INBOX', 0)");
  }
  // Each query has a fixed order, so two dumps can be compared as they are. The first 40
  // characters of the query mark which table a row came from. Only the selected columns are
  // covered: a changed flag or body would not show.
  std::vector<std::string> dump() {
    std::vector<std::string> out;
    for (const char* q : {"SELECT id, account, path FROM folder ORDER BY id",
                          "SELECT folder, uid, account FROM message ORDER BY folder, uid",
                          "SELECT folder, uid FROM invite ORDER BY folder, uid",
                          "SELECT folder, uid FROM pending_flags ORDER BY folder, uid",
                          "SELECT folder, uid, dest FROM pending_move ORDER BY folder, uid",
                          "SELECT account, key FROM snooze ORDER BY account, key"})
      for (auto& row : peer().column(q)) out.push_back(std::string(q).substr(0, 40) + " " + row);
    return out;
  }
  std::int64_t inbox = 0, sent = 0, old = 0, older = 0, other = 0;
};

TEST(Folders, PruneDropsWhatHangsOnTheFolderAndNothingElse) {
  PruneFixture p;
  // UNION ALL needs equally many columns on both sides, so two NULLs bring the five of
  // pending_move up to the seven of folder. A column added to folder needs another NULL here and
  // in the comparison below.
  const std::string a2_before = ::testing::PrintToString(p.peer().column(
      "SELECT * FROM folder WHERE account = 'a2' UNION ALL SELECT folder, uid, account, dest, sending, NULL, NULL "
      "FROM pending_move WHERE account = 'a2'"));
  // The list names what stays; Old and Older are missing from it and are pruned.
  const std::int64_t keep[] = {p.inbox, p.sent};
  ASSERT_TRUE(store_prune_folders(*p, "a1", keep));

  EXPECT_THAT(paths(*store_folders(*p, "a1")), ElementsAre("INBOX", "Sent"));
  const std::string i = std::to_string(p.inbox), x = std::to_string(p.other);
  // Sent never had a message, so INBOX's two are what is left of a1.
  EXPECT_THAT(p.peer().column("SELECT folder, uid FROM message WHERE account = 'a1' ORDER BY uid"),
              ElementsAre(i + "|1", i + "|2"));
  // Expecting i before x relies on INBOX, the first folder upserted, having a lower id than a2's
  // Old, the last.
  EXPECT_THAT(p.peer().column("SELECT folder FROM invite ORDER BY folder"), ElementsAre(i, x));
  EXPECT_THAT(p.peer().column("SELECT folder FROM pending_flags ORDER BY folder"), ElementsAre(i, x));
  // Out of Old, and into Old within a1, are gone; a2's move into its own
  // Old stays.
  EXPECT_THAT(p.peer().column("SELECT folder, uid, dest FROM pending_move ORDER BY account, folder, uid"),
              ElementsAre(i + "|2|Sent", x + "|1|INBOX", x + "|2|Old"));
  // Snoozes are not pruned: all four from the fixture remain, including the two whose keys name
  // Old and Older.
  EXPECT_EQ(p.peer().column("SELECT count(*) FROM snooze")[0], "4");
  EXPECT_EQ(::testing::PrintToString(p.peer().column(
                "SELECT * FROM folder WHERE account = 'a2' UNION ALL SELECT folder, uid, account, dest, sending, "
                "NULL, NULL FROM pending_move WHERE account = 'a2'")),
            a2_before);

  // An empty list is no special case: nothing is kept, so every folder of a1 goes, while a2 still
  // has its one.
  ASSERT_TRUE(store_prune_folders(*p, "a1", {}));
  EXPECT_THAT(*store_folders(*p, "a1"), IsEmpty());
  EXPECT_EQ(store_folders(*p, "a2")->size(), 1u);
}

TEST(Folders, PruneIsAllOrNothing) {
  PruneFixture p;
  const auto before = p.dump();
  // Older's rows go after Old's; refusing Older's message undoes Old too.
  p.peer().exec("CREATE TRIGGER refuse BEFORE DELETE ON message WHEN old.folder = " + std::to_string(p.older) +
                " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Sent is to go this time as well. It holds no messages, so the trigger fires only for those in
  // Older.
  const std::int64_t keep[] = {p.inbox};
  auto r = store_prune_folders(*p, "a1", keep);
  ASSERT_FALSE(r);
  // The text given to RAISE has to reach the caller in the error.
  EXPECT_THAT(r.error(), HasSubstr("refused"));
  EXPECT_EQ(p.dump(), before);
}

// A server may name a folder in bytes that are not UTF-8 (a LIST literal);
// every key handed out must find its row again.
TEST(Folders, KeysThatAreNotUtf8RoundTripByteForByte) {
  StoreFixture s;
  // 0xE9 opens a three-byte sequence that the space breaks off, and 0xFF occurs in no UTF-8 text.
  // Code that repaired or refused such bytes would lose the folder.
  const std::string path = "Caf\xE9 \xFF";       // Latin-1, not UTF-8
  const std::string message_id = "<\xE9t\xE9@x>";
  const auto inbox = *store_upsert_folder(*s, "a1", "INBOX", "Inbox", "inbox");
  const auto odd = *store_upsert_folder(*s, "a1", path, "Caf?", std::nullopt);
  // Date 20 against 10 puts this message first in the list below, which is newest first.
  ASSERT_TRUE(store_insert_message(*s, odd, 1, sample_message("a1", "lies there", 20, message_id), 1));
  ASSERT_TRUE(store_insert_message(*s, inbox, 2, sample_message("a1", "moving in", 10), 1));
  // The destination is kept as a path, not an id, so the move finds its folder only while both
  // hold the same bytes.
  ASSERT_TRUE(*store_queue_move(*s, "a1", inbox, 2, "INBOX", path));

  auto folders = store_folders(*s, "a1");
  ASSERT_TRUE(folders) << folders.error();
  ASSERT_EQ(folders->size(), 2u);
  const std::string handed_out = (*folders)[0].path;  // "C" sorts before "I"
  EXPECT_EQ(handed_out, path);
  auto found = store_folder_by_path(*s, "a1", handed_out);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, odd);

  // Two messages match this scope: one lies in the folder, the other still lies in INBOX and is
  // shown here because of its queued move.
  Scope scope;
  scope.folder = handed_out;
  auto list = store_list_messages(*s, scope, 10);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].subject, "lies there");
  EXPECT_EQ((*list)[0].folder, path);
  EXPECT_EQ((*list)[0].message_id, message_id);
  EXPECT_EQ((*list)[1].folder, path);
  // The total of 2 is counted the same way: one message in the folder plus one queued to move into
  // it.
  auto counts = store_folder_counts(*s, "a1");
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)[0].path, path);
  EXPECT_EQ((*counts)[0].total, 2);

  // The stored Message-ID finds the message and carries its snooze.
  auto again = store_find_by_message_id(*s, "a1", *(*list)[0].message_id, odd);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, (MessageKey{odd, 1}));
  // The snooze is stored under the Message-ID taken from the list. The read below joins on the
  // stored column, so a single altered byte would leave snoozed_until empty.
  ASSERT_TRUE(store_snooze(*s, (*list)[0], 99));
  EXPECT_EQ((*store_message_by_id(*s, (*list)[0].id))->snoozed_until, 99);
  EXPECT_EQ(*store_move_dest(*s, inbox, 2), path);

  // The queued move lies under INBOX, which is kept, so the prune can tell that it belongs to the
  // dropped folder only by the destination's bytes. The message left over is INBOX's.
  const std::int64_t keep[] = {inbox};
  ASSERT_TRUE(store_prune_folders(*s, "a1", keep));
  EXPECT_EQ(s.peer().column("SELECT count(*) FROM pending_move")[0], "0");
  EXPECT_EQ(s.peer().column("SELECT count(*) FROM message")[0], "1");
}

// Checks one folder again and again, while a second one of the same account must keep its rows
// throughout.
TEST(Folders, UidvaliditySequence) {
  StoreFixture s;
  const auto f = *store_upsert_folder(*s, "a1", "INBOX", "Inbox", "inbox");
  const auto g = *store_upsert_folder(*s, "a1", "Other", "Other", std::nullopt);
  const std::string fs = std::to_string(f), gs = std::to_string(g);
  // Brings both folders back to one row per table. The message insert is an upsert and the rest
  // replace, so it works whether or not the step before emptied the folder.
  auto fill = [&] {
    for (auto folder : {f, g}) {
      const std::string x = std::to_string(folder);
      ASSERT_TRUE(store_insert_message(*s, folder, 1, sample_message("a1", "s", 1), 1));
      s.peer().exec("INSERT OR REPLACE INTO pending_flags VALUES (" + x + ", 1, 'a1', '', '')");
      s.peer().exec("INSERT OR REPLACE INTO pending_move VALUES (" + x + ", 1, 'a1', 'Elsewhere', 0)");
      s.peer().exec("INSERT OR REPLACE INTO invite VALUES (" + x + ", 1, 'a1', 'ICS')");
    }
    // This key names no folder, and the count must stay 1 through every reset.
    s.peer().exec("INSERT OR REPLACE INTO snooze VALUES ('a1', 'k', 1)");
  };
  // Counts come back as text in the order of the tables named here, so an untouched folder gives
  // four times "1" and a reset one four times "0".
  auto rows_of = [&](const std::string& folder) {
    std::vector<std::string> out;
    for (const char* t : {"message", "pending_flags", "pending_move", "invite"})
      out.push_back(s.peer().column(std::string("SELECT count(*) FROM ") + t + " WHERE folder = " + folder)[0]);
    return out;
  };
  // The two columns come back as one text, joined by '|', with NULL spelled out.
  auto stored = [&] { return s.peer().column("SELECT uidvalidity, uidnext FROM folder WHERE id = " + fs)[0]; };
  fill();

  // `reset` is both the answer expected from the check and whether the folder's rows should be
  // gone; `stored` is the row afterwards.
  struct Step {
    std::optional<std::uint32_t> validity, next;
    bool reset;
    const char* stored;
  };
  const Step steps[] = {
      {100, 57, false, "100|57"},         // first check: nothing to compare with
      {100, 60, false, "100|60"},         // same UIDVALIDITY
      {200, 1, true, "200|1"},            // UIDs start over
      {std::nullopt, 5, false, "NULL|5"}, // none given replaces the stored one
      {300, 2, false, "300|2"},           // nothing stored to compare with
      {4294967295u, 3, true, "4294967295|3"},
  };
  // Each step starts from what the one before it stored, so the order of the table matters: 200
  // resets because 100 is stored, 300 does not because the row then holds NULL, and 4294967295
  // does because it holds 300.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.stored);
    fill();
    auto r = store_check_uidvalidity(*s, f, step.validity, step.next);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, step.reset);
    EXPECT_EQ(stored(), step.stored);
    EXPECT_EQ(rows_of(fs), step.reset ? std::vector<std::string>(4, "0") : std::vector<std::string>(4, "1"));
    EXPECT_EQ(rows_of(gs), std::vector<std::string>(4, "1"));
    EXPECT_EQ(s.peer().column("SELECT count(*) FROM snooze")[0], "1");
  }
  auto folder = store_folder_by_id(*s, f);
  // The largest 32-bit value must come back unsigned, not as -1 or cut short.
  EXPECT_EQ((*folder)->uidvalidity, 4294967295u);

  // A check has a row to update, so a folder that does not exist is an error here.
  auto missing = store_check_uidvalidity(*s, 999, 1, 1);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("no rows"));

  // A failed reset changes nothing, the stored values included.
  fill();
  // 7 differs from the stored 4294967295, so the check wants a reset, and the trigger refuses its
  // delete from invite. Whatever had been deleted or written by then must be back.
  s.peer().exec("CREATE TRIGGER refuse BEFORE DELETE ON invite BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = store_check_uidvalidity(*s, f, 7, 7);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("refused"));
  EXPECT_EQ(stored(), "4294967295|3");
  EXPECT_EQ(rows_of(fs), std::vector<std::string>(4, "1"));
}

// Whatever the row holds, the state read ahead says "unchanged" exactly
// when the check would neither reset nor write.
TEST(Folders, UidStateUnchangedMatchesWhatTheCheckWrites) {
  StoreFixture s;
  auto f = store_upsert_folder(*s, "a1", "INBOX", "Inbox", "inbox");
  ASSERT_TRUE(f);
  struct Case {
    const char* stored;  // the row's two values, as SQL
    std::optional<std::uint32_t> validity, next;
    bool unchanged;
  };
  // 4294967397 is 2^32 + 101: cut to 32 bits it would read as 101 and pass for unchanged.
  const Case cases[] = {
      {"100, 57", 100, 57, true},
      {"100, 57", 100, 58, false},
      {"100, 57", 101, 57, false},
      {"NULL, NULL", std::nullopt, std::nullopt, true},
      {"NULL, NULL", 100, 57, false},
      {"100, 57", std::nullopt, 57, false},
      {"100, NULL", 100, std::nullopt, true},
      {"100, 'x'", 100, 57, false},                // another type is written over
      {"4294967397, 57", 101, 57, false},          // out of range: the check rewrites it
      {"4294967295, 4294967295", 4294967295u, 4294967295u, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // No WHERE is needed, as this test has a single folder. Pasting the values in as SQL allows a
    // text, or a number past 32 bits, which the parameters of the check could not carry.
    s.peer().exec(std::string("UPDATE folder SET (uidvalidity, uidnext) = (") + c.stored + ")");
    const auto row = [&] { return s.peer().column("SELECT uidvalidity, typeof(uidnext), uidnext FROM folder"); };
    // Read before the check runs, since the check may rewrite the row.
    auto state = store_folder_uid_state(*s, *f);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->unchanged(c.validity, c.next), c.unchanged);
    const auto before = row();
    auto reset = store_check_uidvalidity(*s, *f, c.validity, c.next);
    ASSERT_TRUE(reset) << reset.error();
    // Unchanged takes both halves: from 100, 57 to 100, 58 there is no reset, yet the row differs,
    // so the answer is false.
    EXPECT_EQ(!*reset && row() == before, c.unchanged);
  }
  auto missing = store_folder_uid_state(*s, 999);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("no rows"));
}

}  // namespace
}  // namespace pelgo
