/*
 * Checks how the store lists, changes, finds and counts messages. Tests write rows through the
 * store's own functions, or through a peer connection when a row must be damaged, queued to move,
 * or written behind the store's back; they then read back through the store or with plain SQL.
 * Most store calls return a result that may hold an error, and lookups nest an optional inside it,
 * so "failed" and "not there" are checked apart. The larger tests fill a store from a seeded
 * generator and compare two ways of getting the same answer, so both sides must see identical,
 * committed data. Within a test, later steps often build on the rows that earlier ones left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "store/store.h"
#include "store/store_testing.h"

namespace pelgo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::sample_message;
using testing::StoreFixture;

// Keeps just the subjects, in list order, so that one matcher checks both which messages are
// listed and how they are sorted.
std::vector<std::string> subjects(const std::vector<MessageSummary>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.subject);
  return out;
}

// A key is account:folder:uid, and the account may itself hold colons, so the two numbers have to
// be cut off from the right. In "a:b:7:42" the last colon gives UID 42, the one before it folder
// 7, and what is left, "a:b", is the account.
TEST(MessageId, ParsesFromTheRight) {
  struct Case {
    std::string_view text;
    std::optional<MessageKeyParts> want;
  };
  // The folder takes a signed 64-bit value and the UID an unsigned 32-bit one, and each range is
  // tried at its edge: 4294967295 passes as a UID and 4294967296 does not. A single plus is
  // accepted on either number, a minus just on the folder, so even "-0" is refused as a UID.
  // Spaces, hex and missing digits give no key, while an empty account is accepted.
  const Case cases[] = {
      {"a1:7:42", MessageKeyParts{"a1", 7, 42}},
      {"a:b:7:42", MessageKeyParts{"a:b", 7, 42}},
      {":7:42", MessageKeyParts{"", 7, 42}},
      {"a1:-7:42", MessageKeyParts{"a1", -7, 42}},
      {"a1:+7:+42", MessageKeyParts{"a1", 7, 42}},
      {"a1:007:0", MessageKeyParts{"a1", 7, 0}},
      {"a1:7:4294967295", MessageKeyParts{"a1", 7, 4294967295u}},
      {"a1:-9223372036854775808:1", MessageKeyParts{"a1", INT64_MIN, 1}},
      {"7:42", std::nullopt},
      {"42", std::nullopt},
      {"", std::nullopt},
      {"a1:7:", std::nullopt},
      {"a1::42", std::nullopt},
      {"a1:x:42", std::nullopt},
      {"a1:7:-1", std::nullopt},
      {"a1:7:-0", std::nullopt},
      {"a1:7:4294967296", std::nullopt},
      {"a1:9223372036854775808:1", std::nullopt},
      {"a1:7:+", std::nullopt},
      {"a1:+-7:1", std::nullopt},
      {"a1:7:++1", std::nullopt},
      {"a1:7: 42", std::nullopt},
      {"a1:7:42 ", std::nullopt},
      {"a1:7:0x2a", std::nullopt},
  };
  // The trace names the text under test, since one loop serves the whole table and a failure would
  // otherwise not show which row it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_message_key(c.text), c.want);
  }
  // Writing and parsing have to be inverses even for an account with a colon and a negative
  // folder, because ids are handed out as text and later parsed to find the row.
  EXPECT_EQ(make_message_key("a:b", -3, 4294967295u), "a:b:-3:4294967295");
  EXPECT_EQ(parse_message_key(make_message_key("a:b", -3, 9)), (MessageKeyParts{"a:b", -3, 9}));
}

// Two accounts: a1 with INBOX, Archive and Old, a2 with its own INBOX.
struct Mailbox : StoreFixture {
  Mailbox() {
    // The first star gives the Mailbox itself and the second is the fixture's own operator, which
    // yields the store. The returned ids are kept because messages are inserted by folder id,
    // while lists are filtered by path or role.
    inbox = *store_upsert_folder(**this, "a1", "INBOX", "Inbox", "inbox");
    archive = *store_upsert_folder(**this, "a1", "Archive", "Archive", "archive");
    // Old gets no role, which gives the tests a folder whose role reads back as empty.
    old = *store_upsert_folder(**this, "a1", "Old", "Old", std::nullopt);
    inbox2 = *store_upsert_folder(**this, "a2", "INBOX", "Inbox", "inbox");
  }
  // Stores the message with a size of 1000, a number that later checks on the size column expect.
  // The assertion returns from this helper alone: after a failed insert the calling test still
  // runs on, with the failure recorded.
  void add(std::int64_t folder, std::uint32_t uid, MessageSummary m) {
    auto s = store_insert_message(**this, folder, uid, m, 1000);
    ASSERT_TRUE(s) << s.error();
  }
  // An assertion that returns cannot be used in a function with a result, so a failed list is
  // recorded as a failure and handed on as an empty one. Tests that expect an error call
  // store_list_messages themselves.
  std::vector<MessageSummary> list(const Scope& scope, std::uint32_t limit = message_list_limit) {
    auto l = store_list_messages(**this, scope, limit);
    EXPECT_TRUE(l) << l.error();
    return l ? *l : std::vector<MessageSummary>{};
  }
  // The account is fixed to a1, so this does not give the id of a message in inbox2, which belongs
  // to a2.
  std::string id(std::int64_t folder, std::uint32_t uid) { return make_message_key("a1", folder, uid); }
  std::int64_t inbox = 0, archive = 0, old = 0, inbox2 = 0;
};

// The fields of a scope narrow the list together: a message must match each one that is set. Dates
// run against the order of insertion in places, so the expected order can come just from sorting
// by date.
TEST(MessageList, NewestFirstWithinTheScope) {
  Mailbox box;
  box.add(box.inbox, 1, sample_message("a1", "one", 100));
  box.add(box.inbox, 2, sample_message("a1", "three", 300));
  box.add(box.archive, 3, sample_message("a1", "two", 200));
  box.add(box.inbox2, 1, sample_message("a2", "four", 400));

  // An empty scope spans both accounts, and UID 1 exists in each inbox without clashing, since a
  // UID counts within its folder.
  EXPECT_THAT(subjects(box.list({})), ElementsAre("four", "three", "two", "one"));
  EXPECT_THAT(subjects(box.list({}, 2)), ElementsAre("four", "three"));
  EXPECT_THAT(subjects(box.list({.role = "inbox"})), ElementsAre("four", "three", "one"));
  EXPECT_THAT(subjects(box.list({.role = "inbox", .accounts = std::vector<std::string>{"a1"}})),
              ElementsAre("three", "one"));
  // INBOX exists in both accounts and the account filter leaves a2's. The unknown account "zz"
  // adds no rows and is no error.
  EXPECT_THAT(subjects(box.list({.folder = "INBOX", .accounts = std::vector<std::string>{"a2", "zz"}})),
              ElementsAre("four"));
  // No folder has both this role and this path, so the filters together match nothing.
  EXPECT_THAT(subjects(box.list({.role = "archive", .folder = "INBOX"})), IsEmpty());
  // An account list that is present but empty means no account at all, unlike an absent list,
  // which means every account.
  EXPECT_THAT(box.list({.accounts = std::vector<std::string>{}}), IsEmpty());
  EXPECT_THAT(subjects(box.list({.folder = "inbox"})), IsEmpty());  // paths compare exactly

  // One row is checked field by field, because the comparisons above would miss a wrong id,
  // folder, role or address.
  const auto rows = box.list({.folder = "Archive"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, box.id(box.archive, 3));
  EXPECT_EQ(rows[0].folder, "Archive");
  EXPECT_EQ(rows[0].role, "archive");
  EXPECT_EQ(rows[0].from, (Person{"Ann", "ann@example.org"}));
  EXPECT_THAT(rows[0].to, ElementsAre(Person{"", "bob@example.org"}));
  EXPECT_FALSE(rows[0].snoozed_until);
  EXPECT_THAT(box.list({.folder = "Old"}), IsEmpty());
}

// Rows another program wrote: the list fails only where the single
// newest-first query would, on a row it returns.
TEST(MessageList, DamagedRowsFailOnlyWhenListed) {
  Mailbox box;
  box.add(box.inbox, 1, sample_message("a1", "one", 100));
  box.add(box.inbox, 2, sample_message("a1", "two", 200));
  box.add(box.inbox2, 3, sample_message("a2", "three", 300));
  // The folder ids go into the SQL as text because the peer runs plain statements without
  // parameters.
  const std::string f = std::to_string(box.inbox), g = std::to_string(box.inbox2);
  // Older than all: a fractional date; and an account stored as a blob of
  // the same bytes as a text account.
  box.peer().exec("INSERT INTO message VALUES (" + f + ", 9, 'a1', NULL, '{}', '[]', '[]', 'frac', '', 50.5, "
                  "0, 0, 0, 0, 0, 0, '[]', 0, NULL)");
  // SQLite never treats a blob as equal to a text, even with the same bytes, so this row belongs
  // to neither "a1" nor "a2" when accounts are named. With no account filter it still counts, as
  // the oldest row at date 40.
  box.peer().exec("INSERT INTO message VALUES (" + g + ", 8, CAST('a2' AS BLOB), NULL, '{}', '[]', '[]', 'blob', '', "
                  "40, 0, 0, 0, 0, 0, 0, '[]', 0, NULL)");
  auto subjects = [](const std::vector<MessageSummary>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.subject);
    return out;
  };
  // Both scopes must fail alike here, since the fractional row belongs to the text account a1 and
  // is reached either way.
  for (const Scope& scope : {Scope{}, Scope{.accounts = std::vector<std::string>{"a1", "a2"}}}) {
    SCOPED_TRACE(scope.accounts ? "two accounts" : "every account");
    // The three good rows have dates 300, 200 and 100, so a limit of 3 is filled before the row at
    // 50.5 is returned. Reading ahead is allowed, but what it finds must not fail the list.
    EXPECT_THAT(subjects(box.list(scope, 3)), ElementsAre("three", "two", "one"));
    EXPECT_THAT(subjects(box.list(scope, 2)), ElementsAre("three", "two"));
    // A limit of 10 goes on to the fourth row, whose date 50.5 is no integer. The blob row at 40
    // lies beyond it, so the error names Real and not Blob.
    auto all = store_list_messages(*box, scope, 10);
    ASSERT_FALSE(all);
    EXPECT_THAT(all.error(), HasSubstr("Invalid column type Real"));
  }
  // Below the fractional row only the blob's: listed, it fails the list.
  box.peer().exec("DELETE FROM message WHERE uid = 9");
  auto every = store_list_messages(*box, {}, 10);
  ASSERT_FALSE(every);
  EXPECT_THAT(every.error(), HasSubstr("Invalid column type Blob"));
  // Named accounts are texts: the blob's row is none of theirs.
  EXPECT_THAT(subjects(box.list(Scope{.accounts = std::vector<std::string>{"a2", "a1"}}, 10)),
              ElementsAre("three", "two", "one"));
}

// A queued move changes where a message is shown but not its identity: the id keeps naming the
// folder that holds it until the move has been carried out.
TEST(MessageList, QueuedMoveShowsUnderItsDestinationWithItsOwnId) {
  Mailbox box;
  box.add(box.inbox, 42, sample_message("a1", "moving", 100));
  box.add(box.inbox, 43, sample_message("a1", "to nowhere", 200));
  box.add(box.inbox, 44, sample_message("a1", "staying", 300));
  // UID 42 is queued to a folder that exists and 43 to the path "Gone", which no folder of a1 has.
  // UID 44 has no queued move and serves as the control.
  box.peer().exec("INSERT INTO pending_move (folder, uid, account, dest) VALUES (" + std::to_string(box.inbox) +
                  ", 42, 'a1', 'Archive'), (" + std::to_string(box.inbox) + ", 43, 'a1', 'Gone')");

  const auto archived = box.list({.folder = "Archive"});
  ASSERT_EQ(archived.size(), 1u);
  // The id is built from the inbox and UID 42 although the row is shown under Archive. An id made
  // from the shown folder would not find the message.
  EXPECT_EQ(archived[0].id, box.id(box.inbox, 42));
  EXPECT_EQ(archived[0].folder, "Archive");
  EXPECT_EQ(archived[0].role, "archive");
  EXPECT_THAT(subjects(box.list({.role = "archive"})), ElementsAre("moving"));
  EXPECT_THAT(subjects(box.list({.folder = "INBOX"})), ElementsAre("staying"));
  // A move to a folder that is not stored hides the message from the list...
  EXPECT_THAT(subjects(box.list({.accounts = std::vector<std::string>{"a1"}})), ElementsAre("staying", "moving"));

  // Counts follow the shown folder too. Of the three messages in the inbox, 42 counts under
  // Archive and 44 under INBOX, while 43 counts nowhere, so the totals add up to two. Old is
  // listed with zeros and not left out.
  auto counts = store_folder_counts(*box, "a1");
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_THAT(*counts, ElementsAre(FolderSummary{"archive", "Archive", "Archive", 1, 1},
                                   FolderSummary{"inbox", "Inbox", "INBOX", 1, 1},
                                   FolderSummary{std::nullopt, "Old", "Old", 0, 0}));

  auto moved = store_message_by_id(*box, box.id(box.inbox, 42));
  // The first test asks whether the query ran, the second whether it found a row.
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->folder, "Archive");
  // ...but not from a lookup by id, which shows it where it lies.
  auto lost = store_message_by_id(*box, box.id(box.inbox, 43));
  ASSERT_TRUE(lost && *lost);
  EXPECT_EQ((*lost)->folder, "INBOX");
  EXPECT_EQ((*lost)->subject, "to nowhere");

  for (const char* id : {"a1:999:1", "nonsense", "a1:1:x"}) {
    // An id that names no row and an id that does not parse get the same answer, a successful call
    // with nothing in it, so a stale or mistyped id is not an error.
    auto r = store_message_by_id(*box, id);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << id;
  }
}

// A snooze is stored under an account and a key. The key is the Message-ID where the message has
// one, and otherwise the id made of account, folder and UID.
TEST(MessageList, SnoozeFoundByMessageIdOrById) {
  Mailbox box;
  box.add(box.inbox, 42, sample_message("a1", "no header", 100));
  box.add(box.inbox, 50, sample_message("a1", "copy in inbox", 200, "<x@y>"));
  box.add(box.archive, 51, sample_message("a1", "copy in archive", 300, "<x@y>"));
  box.add(box.inbox2, 52, sample_message("a2", "other account", 400, "<x@y>"));
  // The first snooze uses the store's id, as UID 42 has no Message-ID. The second uses <x@y>,
  // which three messages carry, two in a1 and one in a2.
  box.peer().exec("INSERT INTO snooze VALUES ('a1', '" + box.id(box.inbox, 42) + "', 1111), ('a1', '<x@y>', 2222)");

  std::map<std::string, std::optional<std::int64_t>> until;
  // The subjects are distinct, so they can serve as map keys without one message overwriting
  // another.
  for (const auto& m : box.list({})) until[m.subject] = m.snoozed_until;
  EXPECT_EQ(until["no header"], 1111);
  // One snooze row reaches both copies in a1, since it is found by Message-ID and not by place.
  // The copy in a2 has the same Message-ID but stays unsnoozed, because the account must match as
  // well.
  EXPECT_EQ(until["copy in inbox"], 2222);
  EXPECT_EQ(until["copy in archive"], 2222);
  EXPECT_EQ(until["other account"], std::nullopt);
  // The lookup by id has to find the snooze in the same way as the list, or a message would look
  // different when opened alone.
  auto one = store_message_by_id(*box, box.id(box.archive, 51));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->snoozed_until, 2222);
  EXPECT_EQ((*one)->message_id, "<x@y>");
}

// A second insert of the same folder and UID is an update of the flags and labels alone. What was
// stored about the content, including the source, has to survive it.
TEST(MessageRows, InsertTwiceKeepsTheRowAndTakesTheFlags) {
  Mailbox box;
  MessageSummary first = sample_message("a1", "first subject", 100, "<m@x>");
  first.attachments = 3;
  first.list = true;
  box.add(box.inbox, 7, first);
  // The length 9 is given because a plain literal would end at the zero byte and store just "raw".
  ASSERT_TRUE(store_set_raw(*box, box.inbox, 7, std::string("raw\0bytes", 9)));

  // Everything that must be ignored differs from the first message: subject, date, the missing
  // Message-ID, and the attachments and list mark left unset.
  MessageSummary second = sample_message("a1", "second subject", 999);
  second.seen = true;
  second.flagged = true;
  second.labels = {"$label1", "Work"};
  box.add(box.inbox, 7, second);

  auto m = store_message_by_id(*box, box.id(box.inbox, 7));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->subject, "first subject");
  EXPECT_EQ((*m)->date, 100);
  EXPECT_EQ((*m)->message_id, "<m@x>");
  EXPECT_EQ((*m)->attachments, 3u);
  EXPECT_TRUE((*m)->list);
  EXPECT_TRUE((*m)->seen);
  EXPECT_TRUE((*m)->flagged);
  EXPECT_THAT((*m)->labels, ElementsAre("$label1", "Work"));
  EXPECT_EQ(*store_raw(*box, box.inbox, 7), std::string("raw\0bytes", 9));
  // The peer joins the columns of a row with a bar, so this is one row: size, sender, recipients
  // and an empty cc array. It shows the JSON as stored, before any reading code has filled in
  // defaults.
  EXPECT_THAT(box.peer().column("SELECT size, from_json, to_json, cc_json FROM message"),
              ElementsAre(R"(1000|{"name":"Ann","address":"ann@example.org"}|)"
                          R"([{"name":"","address":"bob@example.org"}]|[])"));
}

TEST(MessageRows, StoredTextsThatDoNotReadNeverFailTheList) {
  Mailbox box;
  const std::string f = std::to_string(box.inbox);
  // The values follow the column order of the table. Sender, recipients and labels hold text that
  // is not the expected JSON, the subject holds the bytes 42 FF 43, which are not valid UTF-8, and
  // the flagged column holds 7.
  box.peer().exec("INSERT INTO message VALUES (" + f + ", 1, 'a1', NULL, 'not json', '{\"oops\":1}', "
                  "'[{\"address\":\"c@d\"}]', CAST(x'42FF43' AS TEXT), '', 10, 0, 7, 0, 0, 0, 0, 'null', 0, NULL)");
  auto list = store_list_messages(*box, {}, 10);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const MessageSummary& m = (*list)[0];
  // Text that cannot be read as the expected JSON becomes an empty person or an empty list, so one
  // bad field does not cost the user the whole list.
  EXPECT_EQ(m.from, Person{});
  EXPECT_THAT(m.to, IsEmpty());
  // A missing name reads as an empty one and the address is kept.
  EXPECT_THAT(m.cc, ElementsAre(Person{"", "c@d"}));
  // The byte FF comes back as the replacement character, EF BF BD, between B and C. The literal is
  // split because C is also a hex digit and would otherwise be taken into the escape before it.
  EXPECT_EQ(m.subject, "B\xEF\xBF\xBD" "C");
  EXPECT_TRUE(m.flagged);  // any non-zero integer
  EXPECT_THAT(m.labels, IsEmpty());
  auto flags = store_flags(*box, box.inbox, 1);
  ASSERT_TRUE(flags && *flags);
  // The flags read on their own must agree with the list: the 7 counts as flagged, and labels
  // stored as null count as none.
  EXPECT_EQ(**flags, (RemoteFlags{false, true, false, false, {}}));

  // A value of the wrong type is the engine's business: the whole list fails.
  box.peer().exec("INSERT INTO message VALUES (" + f + ", 2, 'a1', NULL, '{}', '[]', '[]', 's', '', 'soon', "
                  "0, 0, 0, 0, 0, 0, '[]', 0, NULL)");
  // The date "soon" is text where an integer is needed, and that is not replaced by a default.
  // SQLite sorts text above numbers, so in a newest-first list this row comes first.
  list = store_list_messages(*box, {}, 10);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error(), HasSubstr("Invalid column type Text"));
}

TEST(MessageRows, FlagsAndSource) {
  Mailbox box;
  box.add(box.inbox, 1, sample_message("a1", "a", 1));
  box.add(box.inbox, 2, sample_message("a1", "b", 2));
  box.add(box.archive, 3, sample_message("a1", "c", 3));
  // UID 2 is shown under Archive from here on, which lets the checks below tell the holding folder
  // from the shown one.
  box.peer().exec("INSERT INTO pending_move (folder, uid, account, dest) VALUES (" + std::to_string(box.inbox) +
                  ", 2, 'a1', 'Archive')");

  // One label has a space and one a letter outside ASCII, so labels have to be stored in a form
  // that keeps their boundaries and their bytes.
  const RemoteFlags set{true, false, true, true, {"x y", "ü"}};
  ASSERT_TRUE(store_set_flags(*box, box.inbox, 2, set));
  ASSERT_TRUE(store_set_flags(*box, box.inbox, 99, set));  // not stored: no error
  EXPECT_EQ(*store_flags(*box, box.inbox, 2), set);
  // No row gives an empty optional, which differs from a row whose flags are all unset.
  EXPECT_EQ(*store_flags(*box, box.inbox, 99), std::nullopt);

  // By the folder that holds the messages on the server, not the shown one.
  auto map = store_folder_flags(*box, box.inbox);
  ASSERT_TRUE(map) << map.error();
  // The inbox still has two entries despite the queued move, and the archive below has just its
  // own UID 3. Counting by shown folder would give one and two.
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at(2), set);
  EXPECT_EQ(map->at(1), RemoteFlags{});
  EXPECT_EQ(store_folder_flags(*box, box.archive)->size(), 1u);

  // A message stored without its source and a message that is not stored both read as empty, so a
  // caller cannot tell the two apart by this call.
  EXPECT_EQ(*store_raw(*box, box.inbox, 1), std::nullopt);
  EXPECT_EQ(*store_raw(*box, box.inbox, 99), std::nullopt);
  ASSERT_TRUE(store_set_raw(*box, box.inbox, 99, "x"));
  // A zero byte, a byte that is not valid UTF-8 and a line end test that the source is kept byte
  // for byte. The length 4 keeps the leading zero from ending the string.
  ASSERT_TRUE(store_set_raw(*box, box.inbox, 1, std::string("\0\xFF\r\n", 4)));
  EXPECT_EQ(*store_raw(*box, box.inbox, 1), std::string("\0\xFF\r\n", 4));
  // The type matters as well as the bytes: a source stored as text could be cut or altered when it
  // is read as text.
  EXPECT_THAT(box.peer().column("SELECT typeof(raw) FROM message WHERE uid = 1"), ElementsAre("blob"));
}

// The folder's flags are kept between reads while nothing is written:
// each way a row can change shows in the next read.
TEST(MessageRows, FolderFlagsFollowEveryWrite) {
  Mailbox box;
  box.add(box.inbox, 1, sample_message("a1", "a", 1));
  box.add(box.inbox, 2, sample_message("a1", "b", 2));
  // Turns the folder's flags into short words such as "1 seen" and "2", so a stale flag and a
  // missing or surplus UID both show in one comparison.
  const auto seen = [&](std::int64_t folder) {
    std::vector<std::string> out;
    auto map = store_folder_flags(*box, folder);
    EXPECT_TRUE(map) << map.error();
    if (map)
      for (const auto& [uid, f] : *map) out.push_back(std::to_string(uid) + (f.seen ? " seen" : ""));
    return out;
  };
  const RemoteFlags read{.seen = true};
  struct Case {
    const char* write;
    std::function<void()> run;
    std::vector<std::string> inbox;
  };
  // The cases run in order on the same rows, each starting from what the last one left: UID 1 is
  // seen, then both are, then UID 1 is gone, and UID 2 stays seen to the end. Moving or removing a
  // case changes what the later ones expect.
  const Case cases[] = {
      {"this connection's", [&] { ASSERT_TRUE(store_set_flags(*box, box.inbox, 1, read)); }, {"1 seen", "2"}},
      {"another connection's",
       [&] { box.peer().exec("UPDATE message SET seen = 1 WHERE uid = 2"); }, {"1 seen", "2 seen"}},
      {"another connection's removal",
       [&] { box.peer().exec("DELETE FROM message WHERE uid = 1"); }, {"2 seen"}},
      // Read while the change is in, then rolled back under the version
      // the read saw.
      {"one rolled back",
       [&] {
         // The transaction is never committed, so it rolls back when this function ends and t is
         // destroyed. The read inside sees UID 2 unseen; the reads after it must see "2 seen"
         // again and not what was read in between.
         auto t = sql::Transaction::begin(box.store->db());
         ASSERT_TRUE(t) << t.error();
         ASSERT_TRUE(store_set_flags(*box, box.inbox, 2, RemoteFlags{}));
         EXPECT_THAT(seen(box.inbox), ElementsAre("2"));
       },
       {"2 seen"}},
      {"none", [] {}, {"2 seen"}},
  };
  // This first read gives the store something to keep before the first case changes a row.
  EXPECT_THAT(seen(box.inbox), ElementsAre("1", "2"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    // Reading another folder in between checks that flags kept for one folder are not handed out
    // for the other.
    EXPECT_THAT(seen(box.archive), IsEmpty());
    c.run();
    EXPECT_EQ(seen(box.inbox), c.inbox);
    // The second read has no write before it, so it may be answered from what the first one kept
    // and must still say the same.
    EXPECT_EQ(seen(box.inbox), c.inbox);
  }
}

// Removing a message also takes what hangs on its folder and UID in three other tables, and a
// whole list of UIDs goes as one unit.
TEST(MessageRows, RemoveTakesQueuedChangesAndInvitationAllOrNothing) {
  Mailbox box;
  const std::string f = std::to_string(box.inbox);
  // Four messages get a row in each table, though just three are removed, so the fourth shows
  // whether a removal reaches too far.
  for (std::uint32_t uid : {1u, 2u, 3u, 4u}) {
    box.add(box.inbox, uid, sample_message("a1", "m" + std::to_string(uid), uid));
    box.peer().exec("INSERT INTO pending_flags VALUES (" + f + ", " + std::to_string(uid) + ", 'a1', '', '')");
    box.peer().exec("INSERT INTO pending_move VALUES (" + f + ", " + std::to_string(uid) + ", 'a1', 'Old', 0)");
    box.peer().exec("INSERT INTO invite VALUES (" + f + ", " + std::to_string(uid) + ", 'a1', 'BEGIN:VCALENDAR')");
  }
  box.peer().exec("INSERT INTO snooze VALUES ('a1', '" + box.id(box.inbox, 1) + "', 5)");
  const char* tables[] = {"message", "pending_flags", "pending_move", "invite"};
  // Gives the UIDs left in a table as one text such as "1,2,3,4". The inner query sorts them
  // first, so that the text does not depend on how the table is scanned.
  auto uids_in = [&](const char* table) {
    return box.peer().column(std::string("SELECT group_concat(uid) FROM (SELECT uid FROM ") + table +
                             " ORDER BY uid)")[0];
  };

  // The statement for UID 3 fails: 1 and 2 must come back too.
  box.peer().exec("CREATE TRIGGER refuse BEFORE DELETE ON invite WHEN old.uid = 3 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::uint32_t three[] = {1, 2, 3};
  // RAISE(ABORT) undoes just the statement that hit it and leaves earlier ones in place. The
  // deletes already done therefore come back only if the store wraps the whole list in a
  // transaction and rolls it back.
  auto r = store_remove_message(*box, box.inbox, three);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("refused"));
  for (const char* t : tables) EXPECT_EQ(uids_in(t), "1,2,3,4") << t;

  box.peer().exec("DROP TRIGGER refuse");
  ASSERT_TRUE(store_remove_message(*box, box.inbox, three));
  for (const char* t : tables) EXPECT_EQ(uids_in(t), "4") << t;
  // The snooze stays although its message is gone; removal covers the four tables above and not
  // this one.
  EXPECT_THAT(box.peer().column("SELECT until FROM snooze"), ElementsAre("5"));
  ASSERT_TRUE(store_remove_message(*box, box.inbox, three));  // gone already: no error
  // An empty list of UIDs succeeds and removes nothing.
  ASSERT_TRUE(store_remove_message(*box, box.inbox, {}));
}

// A set of changes for a folder has four kinds of work: removals, flags, new messages and
// invitations. They must be seen together or not at all, or a reader could find a message without
// its invitation.
TEST(MessageRows, FolderChangesApplyWholeOrNotAtAll) {
  Mailbox box;
  const std::string f = std::to_string(box.inbox);
  for (std::uint32_t uid : {1u, 2u}) box.add(box.inbox, uid, sample_message("a1", "m" + std::to_string(uid), uid));
  // UID 1 gets a queued flag change and an invitation, so its removal has something to take along
  // and a rollback has something to bring back.
  box.peer().exec("INSERT INTO pending_flags VALUES (" + f + ", 1, 'a1', '', '')");
  box.peer().exec("INSERT INTO invite VALUES (" + f + ", 1, 'a1', 'BEGIN:VCALENDAR old')");
  // Each part touches a different row except the last two: UID 8 is added and gets its invitation
  // in the same call, so the message has to be there when the invitation is written.
  FolderChanges changes{
      .removed = {1},
      .flags = {{2, RemoteFlags{.seen = true, .labels = {"b", "a"}}}},
      .added = {{7, sample_message("a1", "new", 7), 300}, {8, sample_message("a1", "invite", 8), 400}},
      .invitations = {{8, "BEGIN:VCALENDAR new"}},
  };
  const auto state = [&] {
    return box.peer().column("SELECT uid, subject, seen, labels, size FROM message ORDER BY uid");
  };
  const auto before = state();

  // The invitation is the last write; when it fails, nothing stays.
  box.peer().exec("CREATE TRIGGER refuse BEFORE INSERT ON invite BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = store_apply_folder_changes(*box, "a1", box.inbox, changes);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("refused"));
  // By now the removal, the flags and the two new messages had been written, so equality with the
  // earlier state proves a rollback and not an early stop.
  EXPECT_EQ(state(), before);
  EXPECT_THAT(box.peer().column("SELECT uid FROM pending_flags"), ElementsAre("1"));
  EXPECT_THAT(box.peer().column("SELECT uid, body FROM invite"), ElementsAre("1|BEGIN:VCALENDAR old"));

  box.peer().exec("DROP TRIGGER refuse");
  ASSERT_TRUE(store_apply_folder_changes(*box, "a1", box.inbox, changes));
  // UID 1 is gone, UID 2 is seen with its size of 1000 untouched, and 7 and 8 arrive with sizes
  // 300 and 400. The labels stay in the order given, "b" before "a", and are not sorted.
  EXPECT_THAT(state(), ElementsAre("2|m2|1|[\"b\",\"a\"]|1000", "7|new|0|[]|300", "8|invite|0|[]|400"));
  EXPECT_THAT(box.peer().column("SELECT uid FROM pending_flags"), IsEmpty());
  EXPECT_THAT(box.peer().column("SELECT uid, account, body FROM invite"), ElementsAre("8|a1|BEGIN:VCALENDAR new"));
}

// Several messages can share a Message-ID. The search takes one that lies in the folder and is not
// leaving it, then one queued to move there, and otherwise finds nothing.
TEST(MessageRows, FindByMessageIdPrefersWhatLiesInTheFolder) {
  Mailbox box;
  const std::string f = std::to_string(box.inbox);
  box.add(box.archive, 5, sample_message("a1", "in archive", 1, "<x@y>"));
  box.add(box.inbox, 8, sample_message("a1", "queued into archive", 2, "<x@y>"));
  box.add(box.inbox, 9, sample_message("a1", "unmoved", 3, "<x@y>"));
  box.add(box.inbox2, 10, sample_message("a2", "other account", 4, "<x@y>"));
  box.peer().exec("INSERT INTO pending_move VALUES (" + f + ", 8, 'a1', 'Archive', 0)");

  // Searches for the one Message-ID that all the test's messages share, so a result depends just
  // on the account and the folder.
  auto find = [&](std::string_view account, std::int64_t folder) {
    auto r = store_find_by_message_id(*box, account, "<x@y>", folder);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  };
  // UID 5 lies in the archive and 8 is merely on its way there, so 5 wins.
  EXPECT_EQ(find("a1", box.archive), (MessageKey{box.archive, 5}));
  EXPECT_EQ(find("a1", box.inbox), (MessageKey{box.inbox, 9}));  // 8 is on its way out
  EXPECT_EQ(find("a2", box.inbox2), (MessageKey{box.inbox2, 10}));
  // Old holds no copy and none is queued to it; a copy elsewhere in the account is not offered
  // instead.
  EXPECT_EQ(find("a1", box.old), std::nullopt);

  box.add(box.archive, 6, sample_message("a1", "second in archive", 1, "<x@y>"));
  // Two copies now lie in the archive with the same date, and the one with the higher UID is
  // taken.
  EXPECT_EQ(find("a1", box.archive), (MessageKey{box.archive, 6}));
  ASSERT_TRUE(store_remove_message(*box, box.archive, std::vector<std::uint32_t>{5, 6}));
  // With 5 and 6 gone the queued message is what remains. Its key names the inbox, because that is
  // where its row still is.
  EXPECT_EQ(find("a1", box.archive), (MessageKey{box.inbox, 8}));
}

TEST(MessageRows, RecentAddressesNewestFirstAsStored) {
  Mailbox box;
  box.add(box.inbox, 1, sample_message("a1", "a", 10));
  box.add(box.inbox2, 1, sample_message("a2", "b", 30));
  box.add(box.archive, 1, sample_message("a1", "c", 20));
  // The limit counts over accounts and folders together: of the dates 30, 20 and 10 the last one
  // falls away.
  auto rows = store_recent_addresses(*box, 2);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].date, 30);
  EXPECT_EQ((*rows)[1].date, 20);
  // The addresses come back as the stored JSON text, not as parsed persons, so reading them is
  // left to the caller.
  EXPECT_EQ((*rows)[0].from_json, R"({"name":"Ann","address":"ann@example.org"})");
  EXPECT_EQ((*rows)[0].cc_json, "[]");
}

// Values from outside reach the engine only as parameters: texts that
// would change a statement built by pasting stay plain data.
TEST(MessageRows, HostileTextsStayData) {
  StoreFixture s;
  // Pasted between quotes, this text would turn a condition on the account into one that is true
  // for each row.
  const std::string account = "a' OR '1'='1";
  // Besides quotes and a second statement, there are the percent sign and the underscore, which
  // are wildcards for LIKE. If paths were compared that way, "%" would match all five of them.
  const std::string paths[] = {"x'; DROP TABLE message; --", "%", "_", "\"quoted\"", "50%_off"};
  std::vector<std::int64_t> ids;
  for (const std::string& p : paths) {
    auto id = store_upsert_folder(*s, account, p, p, "it's");
    ASSERT_TRUE(id) << id.error();
    ids.push_back(*id);
    auto m = sample_message(account, "'; DROP TABLE folder; -- %_\"", 1, "<'%_@x>");
    ASSERT_TRUE(store_insert_message(*s, *id, 1, m, 1));
  }
  // The path is a single letter so that "_" would match it under LIKE. The lookup of "_" in a1
  // further down finds nothing only if paths are compared as plain text.
  auto plain = store_upsert_folder(*s, "a1", "a", "a", std::nullopt);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(store_insert_message(*s, *plain, 1, sample_message("a1", "plain", 2), 1));

  for (std::size_t i = 0; i < std::size(paths); ++i) {
    SCOPED_TRACE(paths[i]);
    auto l = store_list_messages(*s, {.folder = paths[i], .accounts = std::vector<std::string>{account}}, 10);
    ASSERT_TRUE(l) << l.error();
    // Exactly one message per path: more would mean that a text worked as a pattern or a
    // condition, and none that it was altered on the way in or out.
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].folder, paths[i]);
    EXPECT_EQ((*l)[0].subject, "'; DROP TABLE folder; -- %_\"");
    auto f = store_folder_by_path(*s, account, paths[i]);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->id, ids[i]);
  }
  // The role with a quote in it was given to each of the five folders, and each holds one message.
  EXPECT_EQ(store_list_messages(*s, {.role = "it's"}, 10)->size(), std::size(paths));
  // This differs from the stored account by a comment mark at the end. As data it is simply an
  // account nobody has.
  EXPECT_THAT(*store_list_messages(*s, {.accounts = std::vector<std::string>{"a' OR '1'='1' --"}}, 10), IsEmpty());
  EXPECT_EQ(*store_folder_by_path(*s, "a1", "_"), std::nullopt);
  EXPECT_EQ(*store_folder_by_role(*s, "%", "it's"), std::nullopt);
  EXPECT_EQ(store_folders(*s, account)->size(), std::size(paths));
  auto found = store_find_by_message_id(*s, account, "<'%_@x>", ids[0]);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (MessageKey{ids[0], 1}));
  // The ids passed are the folders to keep; the account's others go, and their messages with them.
  // Of six messages two remain, the one in the kept folder and the plain one in a1, which pruning
  // another account must not touch.
  ASSERT_TRUE(store_prune_folders(*s, account, std::vector<std::int64_t>{ids[0]}));
  EXPECT_EQ(store_folders(*s, account)->size(), 1u);
  EXPECT_THAT(s.peer().column("SELECT count(*) FROM message"), ElementsAre("2"));
}

// The Part's count: one query per folder. store_folder_counts answers the
// same with one grouped query; both run on the same varied data here.
std::vector<FolderSummary> counts_one_query_per_folder(testing::Peer& peer, Store& store, const std::string& account) {
  std::vector<FolderSummary> out;
  const auto folders = store_folders(store, account);
  for (const Folder& f : *folders) {
    // A message counts where it is shown: in its own folder without a queued move, otherwise in
    // the destination. If the destination is not stored, d.id is null and equals no folder, so the
    // message counts nowhere. Adding up 1 - seen counts the unseen, so seen values 1, 0, 0 give 2.
    // COALESCE turns the null sum of an empty folder into 0.
    const auto row = peer.column(
        "SELECT COUNT(*), COALESCE(SUM(1 - m.seen), 0) FROM message m "
        "LEFT JOIN pending_move pm ON pm.folder = m.folder AND pm.uid = m.uid "
        "LEFT JOIN folder d ON d.account = pm.account AND d.path = pm.dest "
        "WHERE (CASE WHEN pm.dest IS NULL THEN m.folder ELSE d.id END) = " + std::to_string(f.id));
    // The two numbers arrive joined by a bar and are cut apart there: "12|5" gives a total of 12
    // and 5 unseen.
    const auto bar = row.at(0).find('|');
    out.push_back({f.role, f.name, f.path, std::stoll(row[0].substr(0, bar)), std::stoll(row[0].substr(bar + 1))});
  }
  return out;
}

TEST(FolderCounts, GroupedQueryMatchesOneQueryPerFolder) {
  StoreFixture s;
  // A fixed seed makes the generator give the same numbers on each run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  const std::vector<std::string> accounts = {"a1", "a2", "a3"};
  std::vector<std::pair<std::string, std::int64_t>> folders;
  for (const auto& a : accounts)
    for (int i = 0; i < 6; ++i) {
      const std::string path = "F" + std::to_string(i);
      folders.emplace_back(a, *store_upsert_folder(*s, a, path, path, i == 0 ? std::optional<std::string>("inbox") : std::nullopt));
    }
  // "Gone" is a destination that no account has, so some moves hide their message.
  const std::string dests[] = {"F0", "F3", "F5", "Gone", "F1"};
  sqlite3* db = (*s).db().get();
  // One transaction around the 3000 inserts avoids a commit for each of them.
  auto tx = sql::Transaction::begin(db);
  ASSERT_TRUE(tx);
  for (std::uint32_t uid = 1; uid <= 3000; ++uid) {
    const auto& [account, folder] = folders[rng() % folders.size()];
    // Now and then a row whose account differs from its folder's.
    MessageSummary m = sample_message(rng() % 50 ? account : "a2", "s", rng() % 1000);
    m.seen = rng() % 3 == 0;
    ASSERT_TRUE(store_insert_message(*s, folder, uid, m, 1));
    // Three messages in ten get a queued move. One in ten takes a random account for it, so the
    // destination path may be looked up in another account than the folder's, where the same path
    // has a different id.
    const unsigned pick = rng() % 10;
    if (pick < 3) {
      ASSERT_TRUE(sql::run(db, "INSERT INTO pending_move VALUES (?1, ?2, ?3, ?4, ?5)", folder, uid,
                           pick == 0 ? accounts[rng() % 3] : account, dests[rng() % 5], rng() % 3));
    }
  }
  // The peer is another connection and sees just committed rows, and it could not write while this
  // transaction was open.
  ASSERT_TRUE(tx->commit());
  // Moves whose message is gone, and messages in a folder with no row.
  s.peer().exec("INSERT INTO pending_move VALUES (" + std::to_string(folders[0].second) + ", 99999, 'a1', 'F3', 0)");
  // Copies the 49 messages with UIDs below 50 into folder 424242, which has no folder row. No
  // stored folder matches them, so neither way of counting may include them.
  s.peer().exec("INSERT INTO message SELECT 424242, uid, account, message_id, from_json, to_json, cc_json, subject, "
                "preview, date, seen, flagged, answered, draft, list, attachments, labels, size, raw FROM message "
                "WHERE uid < 50");

  for (const auto& a : accounts) {
    SCOPED_TRACE(a);
    auto grouped = store_folder_counts(*s, a);
    ASSERT_TRUE(grouped) << grouped.error();
    EXPECT_EQ(*grouped, counts_one_query_per_folder(s.peer(), *s, a));
    std::int64_t total = 0;
    for (const auto& f : *grouped) total += f.total;
    // Two empty answers would also be equal. About a thousand messages fall to each account, so
    // more than 500 shows that real data was compared.
    EXPECT_GT(total, 500);
  }
  EXPECT_THAT(*store_folder_counts(*s, "nobody"), IsEmpty());
}

// The list merges one newest-first query per account. Here it runs beside
// the single query of all accounts, on the same varied data with distinct
// dates, for every kind of scope.
TEST(MessageList, PerAccountMergeMatchesOneQuery) {
  // The account "a:4" puts a colon into the ids that are compared, and some rows belong to an
  // account that has no folder of its own.
  StoreFixture s;
  std::mt19937 rng(11);
  sqlite3* db = (*s).db().get();
  const std::vector<std::string> accounts = {"a1", "a2", "a3", "a:4"};
  std::vector<std::pair<std::string, std::int64_t>> folders;
  for (const auto& a : accounts)
    for (const char* p : {"INBOX", "Archive", "Lists", "Trash"})
      folders.emplace_back(a, *store_upsert_folder(*s, a, p, p, std::string(p) == "Lists" ? std::optional<std::string>()
                                                                                           : std::string(p) == "INBOX" ? "inbox" : "archive"));
  std::vector<std::int64_t> dates(4000);
  // The dates run in steps of 7 from -9000 to 18993, so they are distinct and some lie before
  // zero. Without ties there is one right order, and the two lists can be compared line by line.
  for (std::size_t i = 0; i < dates.size(); ++i) dates[i] = static_cast<std::int64_t>(i) * 7 - 9000;
  // Shuffling keeps the order of insertion from matching the order by date, which could hide a
  // missing sort.
  std::shuffle(dates.begin(), dates.end(), rng);
  const std::string dests[] = {"INBOX", "Archive", "Lists", "Gone"};
  auto tx = sql::Transaction::begin(db);
  ASSERT_TRUE(tx);
  for (std::uint32_t uid = 1; uid <= dates.size(); ++uid) {
    const auto& [account, folder] = folders[rng() % folders.size()];
    const std::string owner = rng() % 40 ? account : "orphan";
    // Two thirds of the messages draw a Message-ID from just 900 values, so many share one and a
    // single snooze may apply to several.
    const std::optional<std::string> mid = rng() % 3 ? std::optional<std::string>("<" + std::to_string(rng() % 900) + ">")
                                                     : std::nullopt;
    // One message in sixty goes to folder 777, which the test never creates. It is listed nowhere,
    // and a move queued below for its intended folder then has no message.
    ASSERT_TRUE(store_insert_message(*s, rng() % 60 ? folder : 777, uid, sample_message(owner, "s", dates[uid - 1], mid), 1));
    if (rng() % 6 == 0) {
      ASSERT_TRUE(sql::run(db, "INSERT INTO pending_move VALUES (?1, ?2, ?3, ?4, 0)", folder, uid,
                           rng() % 10 ? account : accounts[rng() % 4], dests[rng() % 4]));
    }
    if (rng() % 8 == 0) {
      // Shared Message-IDs make the same account and key come up more than once; the later snooze
      // replaces the earlier one, where a plain insert could hit the row already there.
      ASSERT_TRUE(sql::run(db, "INSERT OR REPLACE INTO snooze VALUES (?1, ?2, ?3)", owner,
                           mid ? *mid : make_message_key(owner, folder, uid), uid));
    }
  }
  ASSERT_TRUE(tx->commit());

  // The single query, assembled from the same pieces in the same order.
  auto one_query = [&](const Scope& scope, std::uint32_t limit) {
    // The inner join drops a message whose shown folder is not stored, while the outer joins keep
    // one without a move or a snooze. The condition 1 = 1 is there so that each filter can simply
    // be added with AND.
    std::string text =
        "SELECT m.account, m.folder, m.uid, f.role, f.path, s.until FROM message m "
        "LEFT JOIN pending_move pm ON pm.folder = m.folder AND pm.uid = m.uid "
        "LEFT JOIN folder d ON d.account = pm.account AND d.path = pm.dest "
        "JOIN folder f ON f.id = (CASE WHEN pm.dest IS NULL THEN m.folder ELSE d.id END) "
        "LEFT JOIN snooze s ON s.account = m.account AND "
        "s.key = COALESCE(m.message_id, m.account || ':' || m.folder || ':' || m.uid) WHERE 1 = 1";
    std::vector<std::string> params;
    // The value is pushed first and the size taken after it, so the size is the parameter's
    // number. With a role, a path and two accounts the text uses ?1, ?2 and then ?3,?4.
    if (scope.role) params.push_back(*scope.role), text += " AND f.role = ?" + std::to_string(params.size());
    if (scope.folder) params.push_back(*scope.folder), text += " AND f.path = ?" + std::to_string(params.size());
    if (scope.accounts) {
      text += " AND m.account IN (";
      for (std::size_t i = 0; i < scope.accounts->size(); ++i) {
        params.push_back((*scope.accounts)[i]);
        text += (i ? ",?" : "?") + std::to_string(params.size());
      }
      text += ")";
    }
    text += " ORDER BY m.date DESC LIMIT " + std::to_string(limit);
    std::vector<std::string> out;
    auto q = sql::Statement::prepare(db, text);
    EXPECT_TRUE(q) << q.error();
    for (std::size_t i = 0; i < params.size(); ++i) EXPECT_TRUE(q->bind(static_cast<int>(i + 1), params[i]));
    while (*q->step()) {
      const auto until = *q->optional_integer(5);
      // Writes key, shown role, shown path and snooze as one line, with a dash for what is
      // missing. The merged list below must use the same form for the comparison to mean anything.
      out.push_back(make_message_key(*q->text(0), *q->integer(1), static_cast<std::uint32_t>(*q->integer(2))) + " " +
                    q->optional_text(3)->value_or("-") + " " + *q->text(4) + " " +
                    (until ? std::to_string(*until) : "-"));
    }
    return out;
  };
  auto merged = [&](const Scope& scope, std::uint32_t limit) {
    std::vector<std::string> out;
    auto l = store_list_messages(*s, scope, limit);
    EXPECT_TRUE(l) << l.error();
    for (const auto& m : *l)
      out.push_back(m.id + " " + m.role.value_or("-") + " " + m.folder + " " +
                    (m.snoozed_until ? std::to_string(*m.snoozed_until) : "-"));
    return out;
  };

  using Accounts = std::optional<std::vector<std::string>>;
  // The scopes cover each filter alone and in combination, an account named twice, one that has no
  // messages, and one that has messages but no folders. Naming an account twice must not list its
  // rows twice, just as IN does not.
  const Scope scopes[] = {
      {},
      {.role = "inbox"},
      {.role = "archive", .accounts = Accounts({"a2", "a:4"})},
      {.folder = "Lists"},
      {.folder = "Archive", .accounts = Accounts({"a1"})},
      {.role = "inbox", .folder = "INBOX", .accounts = Accounts({"a3", "a3", "nobody", "orphan"})},
      {.accounts = Accounts({"orphan"})},
      {.folder = "Gone"},
  };
  for (const Scope& scope : scopes) {
    // The limits try nothing, one row, a cut in the middle of the merge, and 5000, which is more
    // than the 4000 messages stored.
    for (std::uint32_t limit : {0u, 1u, 37u, 5000u}) {
      // The 99 marks a scope without an account list, as a list of size 0 would mean something
      // else.
      SCOPED_TRACE(::testing::Message() << scope.role.value_or("-") << " " << scope.folder.value_or("-") << " "
                                        << (scope.accounts ? scope.accounts->size() : 99) << " " << limit);
      const auto want = one_query(scope, limit);
      EXPECT_EQ(merged(scope, limit), want);
      // Makes sure that the scope has more than 37 rows, so that the limit of 37 really cuts
      // something off. "Gone" is left out because it matches nothing by design.
      if (limit == 5000 && scope.folder != "Gone") {
        EXPECT_GT(want.size(), 37u);
      }
    }
  }

  // The address rows for suggestions merge the same way, over every account.
  for (std::uint32_t limit : {0u, 1u, 37u, 5000u}) {
    SCOPED_TRACE(limit);
    // Dates are distinct here, so comparing them alone is enough to tell which rows came back and
    // in what order.
    std::vector<std::int64_t> want;
    // There is no join with folders, so messages in folder 777 and those of the orphan account
    // count as well.
    auto q = sql::Statement::prepare(db, "SELECT date FROM message ORDER BY date DESC LIMIT " + std::to_string(limit));
    ASSERT_TRUE(q) << q.error();
    while (*q->step()) want.push_back(*q->integer(0));
    auto rows = store_recent_addresses(*s, limit);
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::int64_t> got;
    for (const RecentAddressRow& row : *rows) got.push_back(row.date);
    EXPECT_EQ(got, want);
  }
}

// Read side by side, or joined in memory, the accounts' rows come out as
// the engine joins them read one after another: the same rows in the same
// order and places, with ties between accounts, queued moves, snoozes,
// values of unusual types and damaged rows, which fail the list only when
// it reaches them.
TEST(MessageList, SideBySideReadsAsOneRowAfterAnother) {
  StoreFixture s;
  // As on a machine with a processor for each reader, whatever this one has.
  (*s).db().processors = 8;
  std::mt19937 rng(5);
  sqlite3* db = (*s).db().get();
  const std::vector<std::string> accounts = {"a1", "a2", "a3", "a:4"};
  std::vector<std::pair<std::string, std::int64_t>> folders;
  for (const auto& a : accounts)
    for (const char* p : {"INBOX", "Archive"})
      folders.emplace_back(a, *store_upsert_folder(*s, a, p, p, std::string(p) == "INBOX" ? "inbox" : "archive"));
  auto tx = sql::Transaction::begin(db);
  ASSERT_TRUE(tx);
  for (std::uint32_t uid = 1; uid <= 3000; ++uid) {
    const auto& [account, folder] = folders[rng() % folders.size()];
    // Few dates, so that many rows of different accounts tie; some without
    // a Message-ID, snoozed then by their key in the store.
    const bool with_id = rng() % 3 != 0;
    // About 3000 messages share 300 dates, from 1000 to 1299, so around ten fall on each. The
    // subject carries the UID, which makes a swap between two tied rows visible.
    auto m = sample_message(account, "s" + std::to_string(uid), 1000 + rng() % 300,
                            with_id ? std::optional<std::string>("<" + std::to_string(uid) + "@x>") : std::nullopt);
    ASSERT_TRUE(store_insert_message(*s, folder, uid, m, 1));
    if (rng() % 7 == 0) {
      ASSERT_TRUE(sql::run(db, "INSERT INTO pending_move VALUES (?1, ?2, ?3, ?4, 0)", folder, uid, account,
                           rng() % 2 ? "Archive" : "Gone"));
    }
    if (rng() % 5 == 0) {
      const std::string key = with_id ? *m.message_id : make_message_key(account, folder, uid);
      ASSERT_TRUE(sql::run(db, "INSERT INTO snooze VALUES (?1, ?2, ?3)", account, key, 5000 + uid));
    }
  }
  ASSERT_TRUE(tx->commit());
  // Values of types the list never writes, which only the engine knows how
  // to compare, in rows it leaves out: a UID with a fraction in a folder
  // that is gone, a Message-ID stored as a blob on a message queued to move
  // to one.
  s.peer().exec("INSERT INTO message VALUES (999999, 7.5, 'a1', NULL, '{}', '[]', '[]', 'odd uid', '', 1100, 0, 0, "
                "0, 0, 0, 0, '[]', 0, NULL)");
  const std::string inbox = std::to_string(folders[0].second);
  // The date 1101 puts this row in the middle of the list, and the move to "Gone" queued next
  // keeps it out of the result. It has to be passed over without an error.
  s.peer().exec("INSERT INTO message VALUES (" + inbox +
                ", 9001, 'a1', X'3c78', '{}', '[]', '[]', 'blob id', '', 1101, 0, 0, 0, 0, 0, 0, '[]', 0, NULL)");
  s.peer().exec("INSERT INTO pending_move VALUES (" + inbox + ", 9001, 'a1', 'Gone', 0)");
  // Damaged rows, older than most: a flag stored as a text, in two accounts.
  for (const char* account : {"a2", "a3"}) {
    // Each account has two folders in a row, INBOX first, so index 2 is a2's inbox and index 4 is
    // a3's.
    const std::int64_t folder = folders[account == std::string("a2") ? 2 : 4].second;
    // At date 1005 the row sorts near the end of the dates 1000 to 1299, so short lists succeed
    // and long ones reach it and fail.
    s.peer().exec("INSERT INTO message VALUES (" + std::to_string(folder) + ", 9000, '" + account +
                  "', NULL, '{}', '[]', '[]', 'bad', '', 1005, 'yes', 0, 0, 0, 0, 0, '[]', 0, NULL)");
  }

  const auto caller = std::this_thread::get_id();
  // Several readers may write rows at the same time, so the count of rows written off the calling
  // thread has to be atomic.
  std::atomic<int> elsewhere{0};
  // Both ways of reading use this one writer, so a difference in the text comes from the rows or
  // their order and not from formatting. It touches just the text it is given and the atomic
  // count.
  const auto write = [&](const ListedMessage& m, std::string& out) {
    if (std::this_thread::get_id() != caller) ++elsewhere;
    out += std::string(m.account) + ":" + std::to_string(m.folder_id) + ":" + std::to_string(m.uid) + " " +
           std::string(m.role.value_or("-")) + " " + std::string(m.folder) + " " + std::string(m.subject) + " " +
           std::to_string(m.date) + " " + (m.snoozed_until ? std::to_string(*m.snoozed_until) : "-");
  };
  // Outcome and text, read side by side and one row after another.
  const auto side_by_side = [&](const Scope& scope, std::uint32_t limit) {
    // The text starts with a bracket, so the store must tell "no row yet" from "text already
    // there" when it places the commas. After an error the rows written so far are dropped and
    // just the message is compared.
    std::string text = "[";
    auto done = store_write_listed_messages(*s, scope, limit, write, ",", text);
    return done ? text : "error: " + done.error();
  };
  const auto in_turn = [&](const Scope& scope, std::uint32_t limit) {
    std::string text = "[";
    bool first = true;
    // This is the reference: rows come one at a time through a callback, and the commas are placed
    // by hand before each row but the first.
    auto done = store_each_listed_message(*s, scope, limit, [&](const ListedMessage& m) {
      if (!first) text += ",";
      first = false;
      write(m, text);
    });
    return done ? text : "error: " + done.error();
  };
  using Accounts = std::optional<std::vector<std::string>>;
  const Scope scopes[] = {
      {},
      {.role = "archive"},
      {.folder = "INBOX", .accounts = Accounts({"a3", "a1", "a1"})},
      {.accounts = Accounts({"a:4", "nobody"})},
      {.accounts = Accounts({"a1", "a:4"})},
  };
  bool failed = false, reached = false;
  for (const Scope& scope : scopes) {
    // Where the whole list fails, also just short of the damaged row: a
    // reader has read it by then, and the list stops before taking it.
    std::vector<std::uint32_t> limits = {0, 1, 200, 2000, 5000};
    std::uint32_t before_damage = 0;
    // The callback counts the rows delivered before the failure. If 2500 came through, a limit of
    // 2500 must succeed and 2501 must fail. A scope that never fails adds no limits.
    if (!store_each_listed_message(*s, scope, 5000, [&](const ListedMessage&) { ++before_damage; })) {
      limits.push_back(before_damage);
      limits.push_back(before_damage + 1);
    }
    for (std::uint32_t limit : limits) {
      SCOPED_TRACE(::testing::Message() << scope.role.value_or("-") << " " << scope.folder.value_or("-") << " "
                                        << (scope.accounts ? scope.accounts->size() : 99) << " " << limit);
      // The wanted outcome may itself be an error text, so both the success and the exact error
      // have to match.
      const std::string want = in_turn(scope, limit);
      EXPECT_EQ(side_by_side(scope, limit), want);
      // One thread, the joins in memory.
      (*s).db().processors = 1;
      // The number of processors decides how the store reads; it is set to one for this comparison
      // and back to eight for the next round. The result may not depend on it.
      EXPECT_EQ(side_by_side(scope, limit), want);
      (*s).db().processors = 8;
      // These two remember that at least one list failed and that at least one list of up to 2000
      // rows succeeded. Without them the comparisons could pass on data that tried just one kind
      // of outcome.
      failed = failed || want.starts_with("error: ");
      reached = reached || (!want.starts_with("error: ") && limit == 2000);
    }
  }
  // Both outcomes were met, and the rows were written on the readers'
  // threads.
  EXPECT_TRUE(failed);
  EXPECT_TRUE(reached);
  // Proves that rows were written on other threads; otherwise the test would have compared reading
  // in turn with itself.
  EXPECT_GT(elsewhere.load(), 0);

  // A folder's role stored as a number: the joins are left to the engine.
  s.peer().exec("UPDATE folder SET role = 7 WHERE path = 'Archive' AND account = 'a2'");
  // The changed folder belongs to a2 and the scope asks for a1 and a3, yet the answer must stay
  // equal to the one read in turn, with one processor and with eight.
  for (unsigned processors : {1u, 8u}) {
    (*s).db().processors = processors;
    EXPECT_EQ(side_by_side({.accounts = Accounts({"a1", "a3"})}, 2000),
              in_turn({.accounts = Accounts({"a1", "a3"})}, 2000));
  }

  // In an open transaction the rows are this connection's, written in line.
  auto open = sql::Transaction::begin(db);
  ASSERT_TRUE(open);
  // The date 99999 is far above the others, so a limit of 1 returns this row if it is visible at
  // all.
  ASSERT_TRUE(store_insert_message(*s, folders[0].second, 9999, sample_message("a1", "unsaved", 99999), 1));
  // The count still holds the rows of the comparisons above and has to start from zero to say
  // something about the next read.
  elsewhere = 0;
  EXPECT_THAT(side_by_side({}, 1), HasSubstr("unsaved"));
  // Another connection cannot see a row that is not committed, so finding "unsaved" with no row
  // written elsewhere shows that the reading stayed on this connection and thread. The transaction
  // was declared after the store, so it rolls back before the store closes.
  EXPECT_EQ(elsewhere.load(), 0);
}

}  // namespace
}  // namespace pelgo
