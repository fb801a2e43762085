/*
 * Runs fetch_new_mail against a Dovecot server, and against a scripted one for answers Dovecot
 * will not give on demand, and checks what each fetch leaves in an SQLite store. A test changes
 * mail through Remote, fetches into Local, and reads the outcome back through the store or through
 * Local's second connection to the same file. That connection also installs triggers that log
 * writes or refuse them. Where a test fetches more than once, the earlier fetch builds the stored
 * state the later one has to reconcile. The scripted tests fetch once, so they seed the store by
 * hand.
 */
#include "service/fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "remote/ops_testing.h"
#include "store/store_testing.h"
#include "support/scripted_server.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace t = pelgo::testing;
namespace o = pelgo::ops_testing;

// The local account id. It has nothing to do with the a1 in the scripts below, which is the tag of
// the first IMAP command.
constexpr std::string_view account = "a1";

// Throws because gtest's ASSERT macros need a function returning void, and this one returns the
// store from within a member initialiser.
Store open_store(const std::filesystem::path& file) {
  auto s = store_open(file);
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

// A plain text part followed by a text/calendar part. The subject also forms the Message-ID, while
// the summary appears only in the calendar text, so a test that finds it in the store knows that
// part was read.
std::string invitation(const std::string& subject, const std::string& summary) {
  return "From: ann@example.org\r\nTo: bob@example.org\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@x>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
         "--o\r\nContent-Type: text/plain\r\n\r\nYou are invited.\r\n"
         "--o\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n"
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:ev1\r\nSUMMARY:" +
         summary + "\r\nDTSTART:20270105T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--o--\r\n";
}

// A store with the folder INBOX of account a1, and a peer connection that
// sees what the fetch wrote.
struct Local {
  explicit Local(const std::string& path = "INBOX") : folder(add_folder(path)) {}

  // Members are initialised in this order, and the order matters: the directory has to exist
  // before the file is opened, and folder calls add_folder, which locks store. Destruction runs
  // the other way, so both connections are gone before the directory is.
  t::TempDir dir;
  Guarded<Store> store{open_store(dir / "mail.sqlite3")};
  t::Peer peer{dir / "mail.sqlite3"};
  // A copy of the row as it stood at construction. A fetch does not update it; reread() gives the
  // current row.
  Folder folder;

  Folder add_folder(const std::string& path) {
    auto db = store.lock();
    auto id = store_upsert_folder(*db, account, path, path, std::nullopt);
    if (!id) throw std::runtime_error(id.error());
    // The outer dereference takes the value out of the Result, the inner one the row out of the
    // optional. The row was written just above under the same lock, so it is there.
    return **store_folder_by_id(*db, *id);
  }
  Folder reread() {
    auto db = store.lock();
    return **store_folder_by_id(*db, folder.id);
  }
  std::map<std::uint32_t, RemoteFlags> flags() {
    auto db = store.lock();
    return *store_folder_flags(*db, folder.id);
  }
  // In ascending order, because flags() is a map keyed by UID; tests rely on this when they take
  // front() as the oldest and back() as the newest.
  std::vector<std::uint32_t> uids() {
    std::vector<std::uint32_t> out;
    for (const auto& [uid, f] : flags()) out.push_back(uid);
    return out;
  }
  std::vector<std::string> rows(const std::string& table) {
    return peer.column("SELECT uid FROM " + table + " ORDER BY uid");
  }
  // Queues the change and stores it under one lock, so a fetch on another thread cannot get in
  // between and see flags without their queue entry. The message must be stored already, since its
  // current flags are dereferenced unchecked to serve as the state before.
  void queue_flags(std::uint32_t uid, const RemoteFlags& after) {
    auto db = store.lock();
    const RemoteFlags before = **store_flags(*db, folder.id, uid);
    ASSERT_TRUE(store_queue_flags(*db, account, folder.id, uid, before, after));
    ASSERT_TRUE(store_set_flags(*db, folder.id, uid, after));
  }
  // Every later write to a message, queue or invitation row is logged.
  void log_writes() {
    // Four tables by three operations give twelve triggers; log_INSERT_message, for one, records
    // "INSERT message". The folder table is left out, so a fetch that only refreshes UIDVALIDITY
    // and UIDNEXT logs nothing.
    peer.exec("CREATE TABLE writes (what TEXT)");
    for (const char* table : {"message", "invite", "pending_flags", "pending_move"})
      for (const char* op : {"INSERT", "UPDATE", "DELETE"})
        peer.exec(std::string("CREATE TRIGGER log_") + op + "_" + table + " AFTER " + op + " ON " + table +
                  " BEGIN INSERT INTO writes VALUES ('" + op + " " + table + "'); END");
  }
};

// A user of its own on the harness's Dovecot, signed in.
struct Remote {
  // The user has to exist before the connection can sign in, hence the order of the members. A new
  // user's mailboxes start empty, which lets the tests count on UIDs from 1.
  t::Dovecot& server = o::bulk_dovecot();
  std::string user = o::fresh_user(server, "fetch");
  WorkerConnection connection = o::sign_in(server, user);

  void deliver(const std::string& subject, const std::string& mailbox = "INBOX") {
    server.deliver(user, mailbox, t::test_message(subject));
  }
  std::uint32_t uid_validity(const std::string& mailbox) {
    std::string out;
    server.doveadm({"-f", "flow", "mailbox", "status", "-u", user, "uidvalidity", mailbox}, &out);
    // The flow format prints key=value, so an output of "uidvalidity=1712" gives 1712; stoul stops
    // at whatever follows the digits.
    return static_cast<std::uint32_t>(std::stoul(out.substr(out.find('=') + 1)));
  }
};

// Passes the folder as Local read it at construction, so a second fetch does not learn from this
// argument what UIDVALIDITY the first one stored.
Result<bool> fetch(Remote& remote, Local& local) {
  return fetch_new_mail(remote.connection, std::string(account), local.store, local.folder);
}

TEST(FetchNewMail, NewThenUnchangedFolder) {
  Remote remote;
  Local local;
  for (const char* s : {"one", "two", "three"}) remote.deliver(s);
  auto first = fetch(remote, local);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_THAT(local.uids(), ElementsAre(1, 2, 3));
  EXPECT_THAT(local.peer.column("SELECT subject FROM message ORDER BY uid"), ElementsAre("one", "two", "three"));

  local.log_writes();
  // Cleared so that the second fetch has something to put back: it must fill in both values, touch
  // no message row and still answer that nothing changed.
  local.peer.exec("UPDATE folder SET uidvalidity = NULL, uidnext = NULL");
  auto second = fetch(remote, local);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  EXPECT_THAT(local.peer.column("SELECT what FROM writes"), IsEmpty());
  const Folder stored = local.reread();
  EXPECT_EQ(stored.uidvalidity, remote.uid_validity("INBOX"));
  // The three messages took UIDs 1 to 3, so the next one is 4.
  EXPECT_EQ(stored.uidnext, 4u);
}

// Multipart parts inside each other `levels` deep, an attachment and a
// text at the bottom.
std::string nested(const std::string& subject, int levels) {
  // Needs at least one level, since the last two parts are separated by the boundary numbered
  // levels - 1. With two levels the text opens b0, then b1 inside it, puts the text and the
  // attachment into b1, and closes b1 before b0.
  std::string open = "Subject: " + subject + "\r\nMIME-Version: 1.0\r\n";
  std::string close;
  for (int i = 0; i < levels; ++i) {
    const std::string b = "b" + std::to_string(i);
    open += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
    // Put in front of what is there, so that the innermost part is closed first.
    close = "\r\n--" + b + "--\r\n" + close;
  }
  return open + "Content-Type: text/plain\r\n\r\nAt the bottom.\r\n--b" + std::to_string(levels - 1) +
         "\r\nContent-Type: application/pdf; name=a.pdf\r\n\r\nPDF" + close;
}

TEST(FetchNewMail, AMessageNestedPastTheReadersLimitKeepsItsChunkAndFolder) {
  Remote remote;
  Local local;
  remote.deliver("before");
  // 45 levels go past the limit and 38 stay within it. Plain messages on both sides show that the
  // deep one does not take its neighbours down with it.
  remote.server.deliver(remote.user, "INBOX", nested("Deep", 45));
  remote.server.deliver(remote.user, "INBOX", nested("Shallow", 38));
  remote.deliver("after");
  auto first = fetch(remote, local);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  // The deep one from its headers alone: no preview, no attachment count.
  EXPECT_THAT(local.peer.column("SELECT subject || '|' || preview || '|' || attachments FROM message ORDER BY uid"),
              ElementsAre("before|Hello.|0", "Deep||0", "Shallow|At the bottom.|1", "after|Hello.|0"));
  // The deep message must not hold the folder up either: a later fetch still brings in message 5.
  remote.deliver("later");
  auto second = fetch(remote, local);
  ASSERT_TRUE(second) << second.error();
  EXPECT_THAT(local.uids(), ElementsAre(1, 2, 3, 4, 5));
}

TEST(FetchNewMail, ServerFlagsWinUnlessAChangeIsQueued) {
  Remote remote;
  Local local;
  // Each message is one case: 1 gains a flag on the server, 2 differs only in the order of its
  // labels, 3 has a change queued here, and 4 loses a flag on the server.
  for (const char* s : {"read on server", "labels", "queued", "cleared"}) remote.deliver(s);
  remote.server.add_flags(remote.user, "INBOX", 4, "\\Flagged");
  ASSERT_TRUE(fetch(remote, local));
  ASSERT_TRUE(local.flags().at(4).flagged);

  // What the server reports for message 2 is its keywords in its order;
  // the store holds the same labels the other way round.
  remote.server.add_flags(remote.user, "INBOX", 2, "Alpha Beta");
  ASSERT_TRUE(fetch(remote, local));
  const std::vector<std::string> server_order = local.flags().at(2).labels;
  ASSERT_EQ(server_order.size(), 2u);
  {
    auto db = local.store.lock();
    // Written straight to the store without a queue entry, so nothing shields this order and the
    // fetch puts the server's back.
    ASSERT_TRUE(store_set_flags(*db, local.folder.id, 2, {.labels = {server_order[1], server_order[0]}}));
  }

  remote.server.add_flags(remote.user, "INBOX", 1, "\\Seen");
  remote.server.add_flags(remote.user, "INBOX", 3, "\\Seen");
  // The two sides now disagree about message 3: the server says read, the queue says flagged.
  local.queue_flags(3, {.flagged = true});
  ASSERT_EQ(remote.server.doveadm({"flags", "remove", "-u", remote.user, "\\Flagged", "mailbox", "INBOX", "uid", "4"}),
            0);
  auto r = fetch(remote, local);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  const auto flags = local.flags();
  EXPECT_EQ(flags.at(1), RemoteFlags{.seen = true});
  EXPECT_EQ(flags.at(2).labels, server_order);
  EXPECT_EQ(flags.at(3), RemoteFlags{.flagged = true});  // the queued change, not the server's \Seen
  EXPECT_EQ(flags.at(4), RemoteFlags{});
}

TEST(FetchNewMail, KeepsTheNewestFiveHundred) {
  Remote remote;
  Local local;
  std::vector<std::string> many;
  for (int i = 1; i <= 600; ++i) many.push_back(t::test_message("m" + std::to_string(i)));
  o::fill_mailbox(remote.server.imap_port(), remote.user, "INBOX", many);
  ASSERT_TRUE(fetch(remote, local));
  auto uids = local.uids();
  ASSERT_EQ(uids.size(), 500u);
  // Of 600 messages the newest 500 start at 600 - 500 + 1 = 101.
  EXPECT_EQ(uids.front(), 101u);
  EXPECT_EQ(uids.back(), 600u);

  for (int i = 1; i <= 10; ++i) remote.deliver("late " + std::to_string(i));
  auto r = fetch(remote, local);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  uids = local.uids();
  // Ten more messages move the start of the window to 610 - 500 + 1 = 111.
  ASSERT_EQ(uids.size(), 500u);
  EXPECT_EQ(uids.front(), 111u) << "the ten oldest are gone";
  EXPECT_EQ(uids.back(), 610u);

  // An expunged message goes with its queued changes and its invitation;
  // the window, by position, takes in 110 again.
  local.queue_flags(300, {.seen = true});
  {
    auto db = local.store.lock();
    // With the flag change above, message 300 now has one row in each of the three tables, and the
    // check at the end expects its removal to empty them all.
    ASSERT_TRUE(store_queue_move(*db, account, local.folder.id, 300, "INBOX", "Archive"));
    ASSERT_TRUE(store_upsert_invite(*db, account, local.folder.id, 300, "BEGIN:VCALENDAR"));
  }
  remote.server.expunge(remote.user, "INBOX", 300);
  r = fetch(remote, local);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  uids = local.uids();
  ASSERT_EQ(uids.size(), 500u);
  // 609 messages are left, so the window starts at position 609 - 500 + 1 = 110. That is still UID
  // 110, because the gap at 300 lies behind it.
  EXPECT_EQ(uids.front(), 110u);
  EXPECT_FALSE(std::count(uids.begin(), uids.end(), 300u));
  for (const char* table : {"pending_flags", "pending_move", "invite"}) EXPECT_THAT(local.rows(table), IsEmpty());
}

TEST(FetchNewMail, ANewUidValidityStartsTheFolderAfresh) {
  Remote remote;
  remote.server.create_mailbox(remote.user, "Work");
  Local local("Work");
  for (const char* s : {"old one", "old two"}) remote.deliver(s, "Work");
  ASSERT_TRUE(fetch(remote, local));
  // These rows hang on the old UIDs 1 and 2. If they outlived the reset, they would apply to the
  // new messages with the same numbers.
  local.queue_flags(1, {.seen = true});
  {
    auto db = local.store.lock();
    ASSERT_TRUE(store_queue_move(*db, account, local.folder.id, 2, "Work", "Archive"));
    ASSERT_TRUE(store_upsert_invite(*db, account, local.folder.id, 2, "BEGIN:VCALENDAR"));
  }
  const std::uint32_t old_validity = remote.uid_validity("Work");

  // Made again, the folder numbers its messages from 1 once more: without
  // the reset, the new 1 and 2 would pass for the old ones.
  ASSERT_EQ(remote.server.doveadm({"mailbox", "delete", "-u", remote.user, "Work"}), 0);
  remote.server.create_mailbox(remote.user, "Work");
  for (const char* s : {"new one", "new two", "new three"}) remote.deliver(s, "Work");
  // Checks the setup itself: with an equal UIDVALIDITY the fetch could not tell the new mailbox
  // from the old one.
  ASSERT_NE(remote.uid_validity("Work"), old_validity);

  auto r = fetch(remote, local);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_THAT(local.peer.column("SELECT subject FROM message ORDER BY uid"),
              ElementsAre("new one", "new two", "new three"));
  for (const char* table : {"pending_flags", "pending_move", "invite"}) EXPECT_THAT(local.rows(table), IsEmpty());
  EXPECT_EQ(local.reread().uidvalidity, remote.uid_validity("Work"));
}

TEST(FetchNewMail, InvitationsAreKeptAndReplaced) {
  Remote remote;
  Local local;
  remote.server.deliver(remote.user, "INBOX", invitation("invite", "Planning"));
  remote.deliver("plain");
  ASSERT_TRUE(fetch(remote, local));
  // The selected values come joined by "|", which the prefix checked below relies on.
  auto rows = local.peer.column("SELECT uid, account, body FROM invite");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0], ::testing::StartsWith("1|a1|BEGIN:VCALENDAR"));
  EXPECT_THAT(rows[0], ::testing::HasSubstr("SUMMARY:Planning"));

  // Fetched again as new (its row gone), the message's invitation text is
  // replaced, not doubled.
  local.peer.exec("UPDATE invite SET body = 'stale'");
  // Had the invitation row merely been left alone, its body would still read "stale"; finding
  // Planning again proves it was written anew.
  local.peer.exec("DELETE FROM message WHERE uid = 1");
  ASSERT_TRUE(fetch(remote, local));
  rows = local.peer.column("SELECT uid, body FROM invite");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0], ::testing::HasSubstr("SUMMARY:Planning"));
}

TEST(FetchNewMail, AStoreErrorKeepsNothingOfTheWrites) {
  Remote remote;
  Local local;
  remote.deliver("one");
  remote.deliver("two");
  ASSERT_TRUE(fetch(remote, local));
  // One update, one removal and one insertion for the same fetch. Only the insertion will be
  // refused, so the other two staying undone shows that all three share a transaction.
  remote.server.add_flags(remote.user, "INBOX", 1, "\\Seen");
  remote.server.expunge(remote.user, "INBOX", 2);
  remote.deliver("three");
  local.peer.exec("CREATE TRIGGER refuse BEFORE INSERT ON message BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto r = fetch(remote, local);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "A change to the local copy of your mail could not be saved: disk says no.");
  EXPECT_THAT(local.uids(), ElementsAre(1, 2));
  EXPECT_FALSE(local.flags().at(1).seen);

  local.peer.exec("DROP TRIGGER refuse");
  // The failed fetch left nothing half done, so the same fetch now makes all three changes: 1 is
  // read, 2 goes and 3 comes in.
  auto again = fetch(remote, local);
  ASSERT_TRUE(again) << again.error();
  EXPECT_THAT(local.uids(), ElementsAre(1, 3));
  EXPECT_TRUE(local.flags().at(1).seen);
}

TEST(FetchNewMail, ABridgeConnectionWritesNothing) {
  Local local;
  local.log_writes();
  // WorkerConnection can also hold a BridgeConnection, which a fetch cannot use yet: it has to
  // fail with a message and leave the logged tables alone.
  WorkerConnection bridge = BridgeConnection{.account_id = "tb1"};
  auto r = fetch_new_mail(bridge, std::string(account), local.store, local.folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connecting through Thunderbird is not available on this system yet.");
  EXPECT_THAT(local.peer.column("SELECT what FROM writes"), IsEmpty());
}

// ---- What Dovecot will not do on demand --------------------------------------

std::vector<t::ScriptStep> signed_in_script() {
  // Signing in uses up the tags a1 and a2, so the steps a test adds go on from a3. One more
  // command at sign-in would shift every tag in the scripts below.
  return {t::say("* OK ready"), t::expect("a1 LOGIN"), t::say("a1 OK signed in"), t::expect("a2 CAPABILITY"),
          t::say("* CAPABILITY IMAP4rev1 UIDPLUS MOVE"), t::say("a2 OK done")};
}

// Plays through the steps of signed_in_script, without encryption on the loopback address. It
// throws on failure because it returns a value.
WorkerConnection scripted_connection(const t::ScriptedServer& server) {
  auto s = imap_connect({.host = "127.0.0.1", .port = server.port(), .security = "none"}, "u", Password{"p"},
                        o::quick);
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

// Local holds messages 1 and 2 of INBOX, UIDVALIDITY 7, UIDNEXT 3.
void seed(Local& local) {
  auto db = local.store.lock();
  for (std::uint32_t uid : {1u, 2u})
    ASSERT_TRUE(store_insert_message(*db, local.folder.id, uid, t::sample_message("a1", "s", uid), 10));
  // The folder had no UIDVALIDITY until now, and taking on a first one is not a reset: the two
  // rows just inserted stay.
  ASSERT_TRUE(store_check_uidvalidity(*db, local.folder.id, 7, 3));
}

TEST(FetchNewMailScripted, NoUidValidityNeverResets) {
  std::vector<t::ScriptStep> script = signed_in_script();
  // The answer to SELECT names no UIDVALIDITY, so nothing tells the fetch that the UIDs have
  // changed their meaning. Two messages are fewer than the window of 500, hence the whole range
  // 1:*.
  for (auto step : {t::expect("a3 SELECT INBOX"), t::say("* 2 EXISTS"), t::say("a3 OK selected"),
                    t::expect("a4 FETCH 1:* (UID FLAGS)"), t::say("* 1 FETCH (UID 1 FLAGS ())"),
                    t::say("* 2 FETCH (UID 2 FLAGS ())"), t::say("a4 OK done")})
    script.push_back(step);
  t::ScriptedServer server(script);
  Local local;
  seed(local);
  WorkerConnection connection = scripted_connection(server);
  auto r = fetch_new_mail(connection, std::string(account), local.store, local.folder);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_THAT(local.uids(), ElementsAre(1, 2));
  const Folder stored = local.reread();
  // The seeded 7 and 3 are not kept: the row takes over that the server named neither.
  EXPECT_EQ(stored.uidvalidity, std::nullopt);
  EXPECT_EQ(stored.uidnext, std::nullopt);
}

TEST(FetchNewMailScripted, ALostConnectionWritesNothing) {
  std::vector<t::ScriptStep> script = signed_in_script();
  // Two changes are known when the line drops: UIDVALIDITY 9 against the stored 7, and \Seen on
  // message 1. As a4 never completes, neither may reach the store.
  for (auto step : {t::expect("a3 SELECT INBOX"), t::say("* 3 EXISTS"), t::say("* OK [UIDVALIDITY 9] new"),
                    t::say("a3 OK selected"), t::expect("a4 FETCH 1:* (UID FLAGS)"),
                    t::say("* 1 FETCH (UID 1 FLAGS (\\Seen))"), t::drop()})
    script.push_back(step);
  t::ScriptedServer server(script);
  Local local;
  seed(local);
  local.log_writes();
  WorkerConnection connection = scripted_connection(server);
  auto r = fetch_new_mail(connection, std::string(account), local.store, local.folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The connection to the server was lost. Mail will try again.");
  EXPECT_THAT(local.peer.column("SELECT what FROM writes"), IsEmpty());
  // Checked by itself, because the write log does not cover the folder table.
  EXPECT_EQ(local.reread().uidvalidity, 7u);
}

// The window says message 1 is read; while that answer is on its way, the
// user marks it flagged. The queued change must survive the fetch.
TEST(FetchNewMailScripted, AChangeQueuedDuringTheFetchWins) {
  std::vector<t::ScriptStep> script = signed_in_script();
  // The pause comes after the server has received a4 and before it answers, which leaves the test
  // 1.5 seconds to queue its change in the middle of the fetch.
  for (auto step : {t::expect("a3 SELECT INBOX"), t::say("* 2 EXISTS"), t::say("* OK [UIDVALIDITY 7] same"),
                    t::say("a3 OK selected"), t::expect("a4 FETCH 1:* (UID FLAGS)"), t::wait(1500ms),
                    t::say("* 1 FETCH (UID 1 FLAGS (\\Seen))"), t::say("* 2 FETCH (UID 2 FLAGS (\\Seen))"),
                    t::say("a4 OK done")})
    script.push_back(step);
  t::ScriptedServer server(script);
  Local local;
  seed(local);
  WorkerConnection connection = scripted_connection(server);
  // The fetch blocks, so it needs a thread of its own. If an assertion ends the test early, the
  // future's destructor still waits for that thread before the connection and the store it refers
  // to are destroyed.
  auto running = std::async(std::launch::async, [&] {
    return fetch_new_mail(connection, std::string(account), local.store, local.folder);
  });
  const auto asked = [&] {
    for (const std::string& line : server.received())
      if (line.starts_with("a4 FETCH")) return true;
    return false;
  };
  // A limit, so that a fetch which never sends the command fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!asked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(asked());
  // This gets the store lock only because the fetch does not hold it while waiting for the server.
  local.queue_flags(1, {.flagged = true});
  auto r = running.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(local.flags().at(1), RemoteFlags{.flagged = true});
  // Message 2 had nothing queued, so the same answer from the server does take effect there.
  EXPECT_EQ(local.flags().at(2), RemoteFlags{.seen = true});
}

}  // namespace
}  // namespace pelgo
