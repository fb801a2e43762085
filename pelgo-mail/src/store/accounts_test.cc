/*
 * Exercises accounts, settings and views through the public store functions, and uses the
 * fixture's peer to run SQL directly against the same data. The peer shows what was really
 * written, such as positions and JSON text, and plants rows that the store functions would not
 * write. Each test starts from its own StoreFixture, so rows do not carry over between tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/store_testing.h"

namespace pelgo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::sample_message;
using testing::StoreFixture;

AccountConfig account(std::string email) {
  AccountConfig a;
  a.email = std::move(email);
  a.backend = "imap";
  a.imap = {"imap.example.org", 993, "tls"};
  return a;
}

// Keeps the list's order, so that the tests can check sorting as well as membership.
std::vector<std::string> ids(const std::vector<StoredAccount>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) out.push_back(a.id);
  return out;
}

TEST(Accounts, PositionsGoAfterTheHighestAndStay) {
  struct Case {
    const char* removed;
    const char* positions;
  };
  // A removed row leaves a gap; a new one reuses a position only when the
  // highest was removed.
  for (const Case& c : {Case{"a2", "a1|1,a3|3,a4|4"}, Case{"a3", "a1|1,a2|2,a4|3"}}) {
    // The new position is the highest one left plus 1. Without a2 the highest is still 3, so a4
    // gets 4; without a3 it is 2, so a4 gets 3.
    SCOPED_TRACE(c.removed);
    StoreFixture s;
    for (const char* id : {"a1", "a2", "a3"}) ASSERT_TRUE(store_save_account(*s, id, account(std::string(id) + "@x")));
    ASSERT_TRUE(store_remove_account(*s, c.removed));
    ASSERT_TRUE(store_save_account(*s, "a4", account("a4@x")));
    // The inner query sorts by id so that the joined string comes out in the order the expected
    // text is written in.
    EXPECT_EQ(s.peer().column("SELECT group_concat(id || '|' || position) FROM (SELECT * FROM account ORDER BY id)")[0],
              c.positions);
  }

  // Saving an id that exists replaces its config but not its position: "b" was saved first and
  // stays ahead of "a" after the second save, although its id sorts later.
  StoreFixture s;
  ASSERT_TRUE(store_save_account(*s, "b", account("b@x")));
  ASSERT_TRUE(store_save_account(*s, "a", account("a@x")));
  AccountConfig changed = account("b@x");
  changed.label = "Work";
  // Set only to show that the password does not come back from the store: it must read as empty
  // below, while the label saved with it is kept.
  changed.password = "never stored";
  ASSERT_TRUE(store_save_account(*s, "b", changed));
  auto list = store_accounts(*s);
  ASSERT_TRUE(list) << list.error();
  EXPECT_THAT(ids(*list), ElementsAre("b", "a"));
  EXPECT_EQ((*list)[0].config.label, "Work");
  EXPECT_EQ((*list)[0].config.password, "");
  EXPECT_THAT(s.peer().column("SELECT position FROM account WHERE id = 'b'"), ElementsAre("1"));

  // Equal positions fall back to the id's bytes.
  s.peer().exec("UPDATE account SET position = 7");
  EXPECT_THAT(ids(*store_accounts(*s)), ElementsAre("a", "b"));
}

TEST(Accounts, ConfigsThatDoNotReadAreLeftOut) {
  StoreFixture s;
  // Three ways to be unreadable: a2 is not JSON, a3 has no email, and a4 has a port above 65535.
  // The good rows a1 and a5 stand at both ends, so the test also shows that a bad row does not end
  // the list.
  s.peer().exec(R"(INSERT INTO account VALUES ('a1', '{"email":"one@x"}', 1), ('a2', 'not json', 2),)"
                R"( ('a3', '{"name":"no email"}', 3), ('a4', '{"email":"e","imap":{"host":"h","port":70000}}', 4),)"
                R"( ('a5', '{"email":"five@x"}', 5))");
  auto list = store_accounts(*s);
  ASSERT_TRUE(list) << list.error();
  EXPECT_THAT(ids(*list), ElementsAre("a1", "a5"));
  EXPECT_EQ((*list)[1].config.email, "five@x");
}

TEST(Accounts, RemovalTakesEveryRowOfTheAccountOnly) {
  StoreFixture s;
  std::vector<std::string> statements;
  // Gives both accounts exactly one row in each table that removal touches, so that a forgotten
  // table or a missing account condition shows up as a wrong count.
  for (const char* a : {"a1", "a2"}) {
    ASSERT_TRUE(store_save_account(*s, a, account(std::string(a) + "@x")));
    const auto f = *store_upsert_folder(*s, a, "INBOX", "Inbox", "inbox");
    ASSERT_TRUE(store_insert_message(*s, f, 1, sample_message(a, "s", 1, "<m>"), 1));
    ASSERT_TRUE(store_queue_flags(*s, a, f, 1, {}, {.seen = true}));
    ASSERT_TRUE(store_queue_move(*s, a, f, 1, "INBOX", "Trash"));
    ASSERT_TRUE(store_outbox_add(*s, a, "Sent", "bytes"));
    ASSERT_TRUE(store_upsert_invite(*s, a, f, 1, "ICS"));
    ASSERT_TRUE(store_snooze(*s, sample_message(a, "s", 1, "<m>"), 5));
    // The key names the account, but it is an ordinary setting; the check further down expects it
    // to survive the removal.
    ASSERT_TRUE(store_set_setting(*s, std::string("copySent:") + a, "keep"));
  }
  const char* tables[] = {"account", "folder", "message", "pending_flags", "pending_move", "pending_sent", "invite", "snooze"};
  // Joins one row count per table, in the order of the array above, so "11111111" means one row in
  // each of the eight. The account table is matched by id, the others by their account column.
  auto left = [&](const char* a) {
    std::string out;
    for (const char* t : tables)
      out += s.peer().column(std::string("SELECT count(*) FROM ") + t + " WHERE " +
                             (std::string(t) == "account" ? "id" : "account") + " = '" + a + "'")[0];
    return out;
  };
  ASSERT_EQ(left("a1"), "11111111");

  // The statements run in the order that empties the queues before what
  // they point at, and the account row last.
  sqlite3_trace_v2(
      (*s).db().get(), SQLITE_TRACE_STMT,
      [](unsigned, void* out, void* stmt, void*) {
        // The expanded text has the bound values filled in, which lets the expected list name 'a1'
        // instead of ?1. SQLite allocates it, so it must go back through sqlite3_free, and it may
        // be null.
        char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
        static_cast<std::vector<std::string>*>(out)->push_back(text ? text : "");
        sqlite3_free(text);
        return 0;
      },
      &statements);
  ASSERT_TRUE(store_remove_account(*s, "a1"));
  // Tracing stops here, or the counts and the later removals would be added to the list being
  // compared.
  sqlite3_trace_v2((*s).db().get(), 0, nullptr, nullptr);
  EXPECT_THAT(statements,
              ElementsAre("BEGIN DEFERRED", "DELETE FROM pending_flags WHERE account = 'a1'",
                          "DELETE FROM pending_move WHERE account = 'a1'", "DELETE FROM pending_sent WHERE account = 'a1'",
                          "DELETE FROM invite WHERE account = 'a1'", "DELETE FROM message WHERE account = 'a1'",
                          "DELETE FROM folder WHERE account = 'a1'", "DELETE FROM snooze WHERE account = 'a1'",
                          "DELETE FROM account WHERE id = 'a1'", "COMMIT"));

  EXPECT_EQ(left("a1"), "00000000");
  EXPECT_EQ(left("a2"), "11111111");
  auto settings = store_settings(*s);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->at("copySent:a1"), "keep");
  // Removing an account twice, or one that never existed, succeeds: a DELETE that matches no row
  // is not an error.
  ASSERT_TRUE(store_remove_account(*s, "a1"));
  ASSERT_TRUE(store_remove_account(*s, "nobody"));
  EXPECT_EQ(left("a2"), "11111111");
}

TEST(Settings, StoredAsJsonAndListedButTheInternalOnes) {
  StoreFixture s;
  struct Case {
    const char* key;
    Json value;
    const char* stored;
  };
  // "a_b" and "%" guard the escape in the listing's LIKE pattern: unescaped, "_%" would match
  // every key that is not empty and hide them all. "nested" is written with z first and is
  // expected back with its keys sorted.
  const Case cases[] = {
      {"theme", "dark", R"("dark")"},
      {"remoteAlways", true, "true"},
      {"remoteSenders", Json::array({"a@x", "b@y"}), R"(["a@x","b@y"])"},
      {"nested", Json::parse(R"({"z":1,"a":{"y":null,"b":false}})"), R"({"a":{"b":false,"y":null},"z":1})"},
      {"off", false, "false"},
      {"nothing", nullptr, "null"},
      {"a_b", 1, "1"},
      {"%", "x", R"("x")"},
      {"_views_seeded", true, "true"},
      {"_other", 2, "2"},
  };
  for (const Case& c : cases) ASSERT_TRUE(store_set_setting(*s, c.key, c.value));
  ASSERT_TRUE(store_set_setting(*s, "theme", "light"));  // replaces
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_THAT(s.peer().column(std::string("SELECT value FROM setting WHERE key = '") + c.key + "'"),
                ElementsAre(std::string(c.key) == "theme" ? R"("light")" : c.stored));
    EXPECT_TRUE(*store_has_setting(*s, c.key));
  }
  EXPECT_FALSE(*store_has_setting(*s, "missing"));
  // Keys beginning with "_" are stored by now, but the lookup compares the whole key, so "_" alone
  // is not found.
  EXPECT_FALSE(*store_has_setting(*s, "_"));

  // A value that is not JSON keeps its key and is listed as null; it neither drops out nor fails
  // the whole listing.
  s.peer().exec("INSERT INTO setting VALUES ('broken', 'not json {')");
  auto all = store_settings(*s);
  ASSERT_TRUE(all) << all.error();
  Json want = Json::object();
  for (const Case& c : cases)
    if (c.key[0] != '_') want[c.key] = c.value;
  want["theme"] = "light";
  want["broken"] = nullptr;
  EXPECT_EQ(*all, want);
  // The object lists its keys in sorted order, and "%" sorts before the letters.
  EXPECT_EQ(json_compact(*all).substr(0, 9), R"({"%":"x",)");
}

TEST(Views, SavedInPlaceAndLeftOutWhenUnreadable) {
  StoreFixture s;
  const View news{"v-newsletters", "Newsletters", "newsletter", std::nullopt, "is:list"};
  const View work{"v-work", "Work", std::nullopt, "#f00", "from:boss"};
  ASSERT_TRUE(store_save_view(*s, news));
  ASSERT_TRUE(store_save_view(*s, work));
  View renamed = news;
  renamed.name = "Lists";
  // Same id as the first view, so the body is replaced while position 1 stays. The bodies below
  // also show that an unset icon or color is left out rather than written as null.
  ASSERT_TRUE(store_save_view(*s, renamed));
  EXPECT_THAT(s.peer().column("SELECT id, position, body FROM view ORDER BY position"),
              ElementsAre(R"(v-newsletters|1|{"id":"v-newsletters","name":"Lists","icon":"newsletter","query":"is:list"})",
                          R"(v-work|2|{"id":"v-work","name":"Work","color":"#f00","query":"from:boss"})"));

  // v-bad has no query and v-junk is not JSON, so both are skipped. v-a shares position 2 with
  // v-work and comes first by its id.
  s.peer().exec(R"(INSERT INTO view VALUES ('v-bad', '{"id":"v-bad","name":"no query"}', 3), ('v-junk', 'x', 4),)"
                R"( ('v-a', '{"id":"v-a","name":"A","query":"q"}', 2))");
  auto views = store_views(*s);
  ASSERT_TRUE(views) << views.error();
  std::vector<std::string> names;
  for (const auto& v : *views) names.push_back(v.id);
  EXPECT_THAT(names, ElementsAre("v-newsletters", "v-a", "v-work"));
  EXPECT_EQ((*views)[0], renamed);

  ASSERT_TRUE(store_delete_view(*s, "v-work"));
  ASSERT_TRUE(store_delete_view(*s, "v-work"));
  const View fresh{"v-new", "New", std::nullopt, std::nullopt, "is:unread"};
  ASSERT_TRUE(store_save_view(*s, fresh));
  // v-junk still holds position 4 although it is never listed, so the next view gets 5: unreadable
  // rows count towards the highest position.
  EXPECT_THAT(s.peer().column("SELECT position FROM view WHERE id = 'v-new'"), ElementsAre("5"));
  StoreFixture empty;
  EXPECT_THAT(*store_views(*empty), IsEmpty());
}

}  // namespace
}  // namespace pelgo
