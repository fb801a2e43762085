/*
 * Checks the ground the store stands on: opening and repairing its file, the thin SQL layer,
 * transactions, relaxed syncing and the version that tells of changes. Each test works on a real
 * database in a temporary folder. Writes go through the store or its connection, while a Peer, a
 * second connection to the same file, plants rows and reads back what was really committed. Peer
 * rows come as text with "|" between columns.
 */
#include "store/store.h"

#include <sqlite3.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/sqlite.h"
#include "store/store_testing.h"

namespace pelgo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::Peer;

TEST(StoreOpen, CreatesTheSchemaOnceAndKeepsRows) {
  testing::TempDir dir;
  const auto file = dir / "mail.sqlite3";
  {
    // The inner block closes the store before the peer looks, so what it finds is what the file
    // keeps.
    auto store = store_open(file);
    ASSERT_TRUE(store) << store.error();
  }
  Peer peer(file);
  // Sorted by name, not type, so the indexes stand among the tables. The filter leaves out the
  // engine's own objects, such as automatic indexes.
  EXPECT_THAT(peer.column("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
              ElementsAre("table|account", "table|folder", "table|invite", "table|message",
                          "index|message_by_date", "index|message_by_folder", "index|message_by_message_id",
                          "table|pending_flags", "table|pending_move",
                          "table|pending_sent", "table|setting", "table|snooze", "table|view"));
  // WAL mode is recorded in the file itself, so a second connection sees it without asking for it.
  EXPECT_THAT(peer.column("PRAGMA journal_mode"), ElementsAre("wal"));
  // Each column reads name:type:notnull:default:pk. So "tries:INTEGER:1:0:0" is a required integer
  // with default 0 outside the primary key, and "id:INTEGER:0::1" is the key, with no default.
  EXPECT_THAT(peer.column("SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || "
                          "coalesce(dflt_value,'') || ':' || pk, ',') FROM pragma_table_info('pending_sent')"),
              ElementsAre("id:INTEGER:0::1,account:TEXT:1::0,path:TEXT:1::0,bytes:BLOB:1::0,"
                          "tries:INTEGER:1:0:0,failures:INTEGER:1:0:0,parked:INTEGER:1:0:0,error:TEXT:0::0"));
  EXPECT_THAT(peer.column("SELECT group_concat(name, ',') FROM pragma_index_info('message_by_date')"),
              ElementsAre("account,date"));
  EXPECT_THAT(peer.column("SELECT group_concat(name, ',') FROM pragma_index_info('message_by_folder')"),
              ElementsAre("folder,seen"));
  EXPECT_THAT(peer.column("SELECT group_concat(name, ',') FROM pragma_index_info('message_by_message_id')"),
              ElementsAre("account,message_id"));

  // The insert leaves out position, so the "a1|0" expected below also shows the column's default.
  peer.exec("INSERT INTO account (id, config) VALUES ('a1', '{}')");
  peer.exec("INSERT INTO setting VALUES ('theme', '\"dark\"')");
  // Comparing the whole SQL text catches a second open that drops, adds or rewords any table or
  // index.
  const auto before = peer.column("SELECT sql FROM sqlite_master ORDER BY name");
  {
    auto again = store_open(file);
    ASSERT_TRUE(again) << again.error();
  }
  EXPECT_EQ(peer.column("SELECT sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_THAT(peer.column("SELECT id, position FROM account"), ElementsAre("a1|0"));
  EXPECT_THAT(peer.column("SELECT value FROM setting"), ElementsAre("\"dark\""));
}

// A file from before the Message-ID index gains it when opened, and keeps
// every row it had.
TEST(StoreOpen, AnOlderFileGainsTheMessageIdIndex) {
  testing::TempDir dir;
  const auto file = dir / "mail.sqlite3";
  std::int64_t inbox = 0;
  {
    auto store = store_open(file);
    ASSERT_TRUE(store) << store.error();
    inbox = store_upsert_folder(*store, "a1", "INBOX", "INBOX", "inbox").value();
    ASSERT_TRUE(store_insert_message(*store, inbox, 7, testing::sample_message("a1", "Kept", 1, "<kept@x>"), 1));
  }
  Peer peer(file);
  // Dropping the index by hand makes a file like the older ones; its message row stays.
  peer.exec("DROP INDEX message_by_message_id");
  const auto rows = peer.column("SELECT * FROM message");
  auto store = store_open(file);
  ASSERT_TRUE(store) << store.error();
  EXPECT_THAT(peer.column("SELECT group_concat(name, ',') FROM pragma_index_info('message_by_message_id')"),
              ElementsAre("account,message_id"));
  EXPECT_EQ(peer.column("SELECT * FROM message"), rows);
  // The new index has to cover the row that was there before it, not just later inserts.
  EXPECT_EQ(store_find_by_message_id(*store, "a1", "<kept@x>", inbox).value(), (MessageKey{inbox, 7}));
}

TEST(StoreOpen, FixUpsSettleWhatAStopLeftBehind) {
  testing::TempDir dir;
  const auto file = dir / "mail.sqlite3";
  // The returned store is a temporary and closes at the end of this statement, before the peer
  // plants its rows.
  ASSERT_TRUE(store_open(file));
  {
    Peer peer(file);
    // Only a1 gets an account row; the outbox entry for "gone" below belongs to no account.
    peer.exec("INSERT INTO account (id, config) VALUES ('a1', '{}')");
    peer.exec("INSERT INTO pending_move VALUES (1, 10, 'a1', 'Archive', 0), (1, 11, 'a1', 'Archive', 1),"
              " (1, 12, 'a1', 'Archive', 2)");
    peer.exec("INSERT INTO pending_sent (account, path, bytes, tries, failures, parked) VALUES"
              " ('a1', 'Sent', x'00', 7, 5, 1), ('a1', 'Sent', x'01', 3, 2, 0), ('gone', 'Sent', x'02', 0, 0, 0)");
  }
  ASSERT_TRUE(store_open(file));
  Peer peer(file);
  // A move found at 1 was being sent when the program stopped, so whether the server did it is
  // unknown: it becomes 2, sent but unconfirmed. Moves at 0 and 2 stay as they are.
  EXPECT_THAT(peer.column("SELECT uid, sending FROM pending_move ORDER BY uid"),
              ElementsAre("10|0", "11|2", "12|2"));
  // The parked copy is released with its failures back at 0 but keeps its 7 tries. The unparked
  // one keeps its 2 failures, and the entry without an account is dropped.
  EXPECT_THAT(peer.column("SELECT account, tries, failures, parked FROM pending_sent ORDER BY id"),
              ElementsAre("a1|7|0|0", "a1|3|2|0"));
}

TEST(StoreOpen, EngineErrorsWithNothingWritten) {
  testing::TempDir dir;

  const auto junk = dir / "junk.sqlite3";
  std::ofstream(junk) << "this is not a database, it only has a database's name\n";
  auto r = store_open(junk);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("file is not a database"));

  // The engine creates a missing file but not a missing folder, and opening must not create one
  // either.
  r = store_open(dir / "no-such-folder" / "mail.sqlite3");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("unable to open database file"));
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));

  // The explicit length, 13, keeps the NUL inside the name. Passed on as a C string it would end
  // there, and a file called "mail" would be opened instead.
  r = store_open(std::string("mail\0.sqlite3", 13));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("nul byte"));
}

TEST(StoreOpen, ALockedDatabaseIsBusyAndUnchanged) {
  testing::TempDir dir;
  const auto file = dir / "mail.sqlite3";
  ASSERT_TRUE(store_open(file));
  Peer holder(file);
  // A move at 1 gives the start-up fix-ups something to change, so finding it still at 1
  // afterwards proves that the failed open wrote nothing.
  holder.exec("INSERT INTO pending_move VALUES (1, 1, 'a1', 'Trash', 1)");
  // IMMEDIATE takes the write lock at once, without waiting for a first write.
  holder.exec("BEGIN IMMEDIATE");
  // A short timeout, as the open blocks for all of it before giving up; the default would hold the
  // test for five seconds.
  auto r = store_open(file, std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("database is locked"));
  holder.exec("COMMIT");
  EXPECT_THAT(holder.column("SELECT sending FROM pending_move"), ElementsAre("1"));
}

TEST(StoreSql, ColumnReadersAreStrictButRepairText) {
  testing::TempDir dir;
  auto store = store_open(dir / "mail.sqlite3");
  ASSERT_TRUE(store) << store.error();
  sqlite3* db = store->db().get();
  // One column for each case: null, plain text, text with the invalid byte FF, and an integer.
  auto s = sql::Statement::prepare(db, "SELECT NULL, 'x', CAST(x'42FF43' AS TEXT), 5");
  ASSERT_TRUE(s);
  ASSERT_TRUE(*s->step());
  EXPECT_THAT(s->text(0).error(), HasSubstr("Invalid column type Null at index: 0"));
  EXPECT_FALSE(s->integer(1));
  // text() turns the byte FF into U+FFFD, EF BF BD in UTF-8, while key() hands over the stored
  // bytes, since a repaired key would no longer match its row. The literals are split because a
  // hex escape would otherwise take the C as another digit.
  EXPECT_EQ(*s->text(2), "B\xEF\xBF\xBD" "C");
  EXPECT_EQ(*s->key(2), "B\xFF" "C");
  EXPECT_THAT(s->key(3).error(), HasSubstr("Invalid column type Integer"));
  EXPECT_EQ(*s->optional_key(0), std::nullopt);
  EXPECT_EQ(*s->integer(3), 5);
  EXPECT_EQ(*s->optional_text(0), std::nullopt);
}

TEST(StoreSql, TransactionRollsBackUnlessCommitted) {
  testing::TempDir dir;
  auto store = store_open(dir / "mail.sqlite3");
  ASSERT_TRUE(store);
  sqlite3* db = store->db().get();
  {
    // Leaving the block without commit() must undo the insert through the destructor alone.
    auto t = sql::Transaction::begin(db);
    ASSERT_TRUE(t);
    ASSERT_TRUE(sql::exec(db, "INSERT INTO setting VALUES ('a', '1')"));
  }
  {
    auto t = sql::Transaction::begin(db);
    ASSERT_TRUE(t);
    ASSERT_TRUE(sql::exec(db, "INSERT INTO setting VALUES ('b', '2')"));
    ASSERT_TRUE(t->commit());
  }
  auto s = sql::Statement::prepare(db, "SELECT group_concat(key) FROM setting");
  ASSERT_TRUE(s && *s->step());
  // "a,b" here would mean the first insert outlived its transaction.
  EXPECT_EQ(*s->text(0), "b");
}

// What the body wrote goes when it fails partway, also when the failure is
// the engine's own, and stays when it succeeds.
TEST(StoreSql, InTransactionKeepsAllOrNothing) {
  testing::TempDir dir;
  auto store = store_open(dir / "mail.sqlite3");
  ASSERT_TRUE(store);
  const std::int64_t inbox = store_upsert_folder(*store, "a1", "INBOX", "INBOX", "inbox").value();
  for (std::uint32_t uid = 1; uid <= 3; ++uid)
    ASSERT_TRUE(store_insert_message(*store, inbox, uid, testing::sample_message("a1", "m", uid), 1));
  Peer peer(dir / "mail.sqlite3");
  // Only UID 3 is refused, so five writes have succeeded by then: three queued changes and two
  // flag updates. ABORT undoes just the failing statement and leaves the transaction open, so
  // undoing those five is up to store_in_transaction.
  peer.exec("CREATE TRIGGER refuse BEFORE UPDATE ON message WHEN new.uid = 3 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto mark_all = [&]() -> Status {
    for (std::uint32_t uid = 1; uid <= 3; ++uid) {
      if (auto q = store_queue_flags(*store, "a1", inbox, uid, {}, {.seen = true}); !q) return q;
      if (auto f = store_set_flags(*store, inbox, uid, {.seen = true}); !f) return f;
    }
    return {};
  };
  auto failed = store_in_transaction(*store, mark_all);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused");
  EXPECT_THAT(peer.column("SELECT count(*) FROM message WHERE seen = 1"), ElementsAre("0"));
  EXPECT_THAT(peer.column("SELECT count(*) FROM pending_flags"), ElementsAre("0"));

  // The same body now passes, which shows that the failed run left no transaction open on the
  // connection.
  peer.exec("DROP TRIGGER refuse");
  ASSERT_TRUE(store_in_transaction(*store, mark_all));
  EXPECT_THAT(peer.column("SELECT count(*) FROM message WHERE seen = 1"), ElementsAre("3"));
  EXPECT_THAT(peer.column("SELECT count(*) FROM pending_flags"), ElementsAre("3"));
}

// A statement kept for the next call comes back as if new: its bindings
// cleared, its rows read again, no read left open; and the same text runs
// twice at once.
TEST(StoreSql, KeptStatementsComeBackAsNew) {
  testing::TempDir dir;
  auto store = store_open(dir / "mail.sqlite3");
  ASSERT_TRUE(store);
  Store::Db& db = store->db();
  const auto busy = [&] {
    int n = 0;
    // Walks every statement the connection holds, kept ones included, and counts those stepped but
    // neither finished nor reset.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) n += sqlite3_stmt_busy(s);
    return n;
  };
  constexpr std::string_view is_null = "SELECT ?1 IS NULL";
  // The unbound pass sits between two bound ones: were the 7 still bound from the first, it would
  // answer 0 instead of 1.
  for (const auto& [bound, expected] : {std::pair{true, 0}, std::pair{false, 1}, std::pair{true, 0}}) {
    auto s = bound ? sql::query(db, is_null, std::int64_t{7}) : sql::Statement::prepare(db, is_null);
    ASSERT_TRUE(s && *s->step());
    EXPECT_EQ(*s->integer(0), expected) << "bound " << bound;
  }
  ASSERT_TRUE(sql::exec(db, "INSERT INTO setting VALUES ('a', '1'), ('b', '2'), ('c', '3')"));
  constexpr std::string_view keys = "SELECT key FROM setting ORDER BY key";
  {
    auto outer = sql::Statement::prepare(db, keys);
    ASSERT_TRUE(outer && *outer->step());
    // The outer statement is still in use, so the same text needs a second one. Sharing it would
    // move the outer row from "a" when the inner one steps on to "b".
    auto inner = sql::Statement::prepare(db, keys);
    ASSERT_TRUE(inner && *inner->step() && *inner->step());
    EXPECT_EQ(*outer->key(0), "a");
    EXPECT_EQ(*inner->key(0), "b");
  }
  EXPECT_EQ(busy(), 0) << "a statement put back half read still holds a read";
  auto again = sql::Statement::prepare(db, keys);
  // Starts at "a" again rather than going on from where a half-read statement stopped.
  ASSERT_TRUE(again && *again->step());
  EXPECT_EQ(*again->key(0), "a");
  auto broken = sql::Statement::prepare(db, "SELECT x FROM nowhere");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), HasSubstr("no such table: nowhere"));
}

// Only writes made inside the scope skip the disk's wait; everything after
// it, queued changes included, waits again, and what was written stays.
TEST(StoreSql, RefetchableWritesRelaxTheSyncOnlyWhileTheyLive) {
  testing::TempDir dir;
  const auto file = dir / "mail.sqlite3";
  auto store = store_open(file);
  ASSERT_TRUE(store);
  sqlite3* db = store->db().get();
  // SQLite's levels are 1 for NORMAL, 2 for FULL and 3 for EXTRA; -1 stands for a value that could
  // not be read.
  auto level = [&] {
    auto s = sql::Statement::prepare(db, "PRAGMA synchronous");
    EXPECT_TRUE(s && *s->step());
    return s ? s->integer(0).value_or(-1) : -1;
  };
  const std::int64_t before = level();
  // The store must start at FULL or above, or the scope would have nothing to lower and the checks
  // below would prove nothing.
  ASSERT_GE(before, 2);
  {
    RefetchableWrites refetchable(*store);
    EXPECT_EQ(level(), 1);
    ASSERT_TRUE(store_upsert_folder(*store, "a1", "INBOX", "Inbox", "inbox"));
  }
  EXPECT_EQ(level(), before);
  ASSERT_TRUE(sql::exec(db, "PRAGMA synchronous = NORMAL"));
  {
    RefetchableWrites refetchable(*store);
  }
  // A connection already at NORMAL or lower is left as it was.
  EXPECT_EQ(level(), 1);
  // The folder written under the relaxed level was committed all the same, as another connection
  // can read it.
  EXPECT_THAT(Peer(file).column("SELECT path FROM folder"), ElementsAre("INBOX"));
}

// Anything that may change a row moves the version, whoever writes it;
// reading does not.
TEST(StoreVersion, MovesWithEveryWriteAndOnlyThen) {
  testing::StoreFixture s;
  sqlite3* db = (*s).db().get();
  ASSERT_TRUE(store_insert_message(*s, 1, 2, testing::sample_message("a1", "w", 4), 1));
  auto version = [&] {
    auto v = store_version(*s);
    EXPECT_TRUE(v) << v.error();
    return v.value_or(StoreVersion{});
  };
  StoreVersion last = version();
  // Each call compares with the answer before it and then takes the new one as its base, so every
  // check covers just the steps since the last.
  auto moved = [&] {
    const StoreVersion now = version();
    const bool differs = now != last;
    last = now;
    return differs;
  };
  ASSERT_TRUE(store_list_messages(*s, Scope{}, 10));
  EXPECT_FALSE(moved());
  ASSERT_TRUE(store_insert_message(*s, 1, 1, testing::sample_message("a1", "x", 5), 1));
  EXPECT_TRUE(moved());
  // This commit comes from another connection, so it has to show in others_commits; the inserts
  // and the delete show in own_changes.
  s.peer().exec("UPDATE message SET subject = 'z'");
  EXPECT_TRUE(moved());
  // SQLite can empty a table without visiting its rows when a DELETE has no WHERE; the version
  // must move then too.
  ASSERT_TRUE(sql::exec(db, "DELETE FROM message"));
  EXPECT_TRUE(moved());
  // A read by another connection commits nothing, so neither count moves.
  s.peer().exec("SELECT count(*) FROM message");
  EXPECT_FALSE(moved());
}

}  // namespace
}  // namespace pelgo
