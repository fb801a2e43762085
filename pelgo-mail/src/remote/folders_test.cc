/*
 * Checks folder listing, name decoding, folder selection and IDLE waits. Dovecot stands for a live
 * mail store, while a scripted server fixes each line of the exchange, so that one command too
 * many or too few shifts the tags the script waits for. Signing in uses up tags a1 and a2, and the
 * steps a scripted test adds begin at a3. The listing rules are also tried with no server at all:
 * LIST lines go through the parser and on to remote_folders_from_list in one batch.
 */
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/imap_parser.h"
#include "remote/remote.h"
#include "remote/live_testing.h"
#include "support/dovecot.h"
#include "support/scripted_server.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace t = pelgo::testing;
namespace lt = pelgo::live_testing;

// Short limits, so that a server that stops answering fails a test within seconds. The IDLE tests
// also compare the stream's read timeout with .command, because a wait must not leave its own
// limit behind.
const ImapTimeouts quick{.connect = 3000ms, .sign_in = 3000ms, .write = 3000ms, .command = 3000ms};


// Puts the sign-in exchange in front of a test's own steps. LOGIN takes tag a1 and CAPABILITY a2,
// so `then` has to count its commands from a3.
std::vector<t::ScriptStep> signed_in_script(std::vector<t::ScriptStep> then) {
  std::vector<t::ScriptStep> s{t::say("* OK hi"), t::expect("a1 LOGIN"), t::say("a1 OK"),
                               t::expect("a2 CAPABILITY"), t::say("* CAPABILITY IMAP4rev1 IDLE"), t::say("a2 OK")};
  s.insert(s.end(), then.begin(), then.end());
  return s;
}

ImapSession scripted_session(const t::ScriptedServer& server) { return lt::scripted_session(server, quick); }

// LIST lines as a server sends them, through the parser.
std::vector<RemoteFolder> folders_of(const std::vector<std::string>& lines) {
  std::vector<imap::ListEntry> entries;
  for (const auto& line : lines) {
    // The lines are written without an ending; the parser gets the CRLF that closes a response on
    // the wire.
    auto r = imap::parse_response(line + "\r\n");
    EXPECT_TRUE(r) << line;
    // std::get throws on a tagged line or a continuation, so `lines` may hold untagged responses
    // only.
    entries.push_back(std::get<imap::Untagged>(*r).list);
  }
  // The entries go in together because a folder's role depends on its neighbours: \All gives
  // "archive" alone, but "all" beside an \Archive folder.
  return remote_folders_from_list(entries);
}

// What one folder must look like after listing; an empty role means the folder must have none, not
// that the role is left unchecked.
struct Expected {
  std::string path, name;
  std::optional<std::string> role;
};

// Compares in order, so the rows in `want` must follow the order of the LIST lines.
void expect_folders(const std::vector<RemoteFolder>& got, const std::vector<Expected>& want) {
  // The size check returns from this helper only, which keeps the loop from indexing past the end
  // of `got`; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].role, want[i].role);
  }
}

TEST(FolderList, DovecotWithAndWithoutSpecialUse) {
  t::Dovecot& server = t::shared_dovecot();
  // The Dovecot server is shared between tests, so a user of its own keeps folders made elsewhere
  // out of this listing.
  const std::string user = lt::fresh_user(t::shared_dovecot(), "lister");
  server.create_mailbox(user, "Projects/2026");
  ImapSession s = lt::fresh_user_session(server, user, quick);
  // An invented value: listing folders selects nothing, so it must come back unchanged.
  s.selected = "kept";
  auto folders = list_remote_folders(s);
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(s.selected, "kept");
  // Keyed by path, since the order in which Dovecot lists folders is not what is being tested.
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> by_path;
  for (const auto& f : *folders) by_path[f.path] = {f.name, f.role};
  using P = std::pair<std::string, std::optional<std::string>>;
  // operator[] creates an empty entry for a path that was not listed, so a missing folder shows up
  // as a mismatch with an empty name.
  EXPECT_EQ(by_path["INBOX"], P("Inbox", "inbox"));
  EXPECT_EQ(by_path["Sent"], P("Sent", "sent"));
  EXPECT_EQ(by_path["Drafts"], P("Drafts", "drafts"));
  EXPECT_EQ(by_path["Trash"], P("Trash", "trash"));
  EXPECT_EQ(by_path["Junk"], P("Junk", "junk"));
  EXPECT_EQ(by_path["Archive"], P("Archive", "archive"));
  // The name is the last part of the path, "2026", and an ordinary folder carries no role.
  EXPECT_EQ(by_path["Projects/2026"], P("2026", std::nullopt));

  // A server without special-use: roles come from the names.
  t::Dovecot plain({.special_use = {}});
  // "Archives/2025" sits below a folder whose name gives a role, to show that the role does not
  // pass down to the child.
  for (const char* name : {"Sent Items", "Deleted Messages", "Spam", "Archives", "Archives/2025"})
    plain.create_mailbox("alice", name);
  ImapSession p = lt::session_at(lt::loopback(plain.imap_port()), "alice", Password{"alice-pass"}, quick);
  auto named = list_remote_folders(p);
  ASSERT_TRUE(named) << named.error();
  // Entries from the first server must not answer for folders the second one failed to list.
  by_path.clear();
  for (const auto& f : *named) by_path[f.path] = {f.name, f.role};
  EXPECT_EQ(by_path["Sent Items"], P("Sent Items", "sent"));
  EXPECT_EQ(by_path["Deleted Messages"], P("Deleted Messages", "trash"));
  EXPECT_EQ(by_path["Spam"], P("Spam", "junk"));
  EXPECT_EQ(by_path["Archives"], P("Archives", "archive"));
  EXPECT_EQ(by_path["Archives/2025"], P("2025", std::nullopt));
}

// Each pair of lists shows which LIST lines become folders and who gets a role. A \Noselect entry
// is dropped, \Flagged gives no role, and a role goes to one folder at most. The path stays as the
// server sent it, while the name is the decoded last part.
TEST(FolderList, RolesNamesAndUniqueness) {
  // Gmail's shape: a \Noselect parent, \All without \Archive.
  expect_folders(folders_of({"* LIST (\\HasNoChildren) \"/\" \"INBOX\"",
                             "* LIST (\\HasChildren \\Noselect) \"/\" \"[Gmail]\"",
                             "* LIST (\\All \\HasNoChildren) \"/\" \"[Gmail]/All Mail\"",
                             "* LIST (\\HasNoChildren \\Sent) \"/\" \"[Gmail]/Sent Mail\"",
                             "* LIST (\\Flagged \\HasNoChildren) \"/\" \"[Gmail]/Starred\""}),
                 {{"INBOX", "Inbox", "inbox"},
                  {"[Gmail]/All Mail", "All Mail", "archive"},
                  {"[Gmail]/Sent Mail", "Sent Mail", "sent"},
                  {"[Gmail]/Starred", "Starred", std::nullopt}});
  // With an \Archive folder as well, the all-mail folder keeps "all".
  expect_folders(folders_of({"* LIST (\\All) \"/\" \"All\"", "* LIST (\\Archive) \"/\" \"Old\""}),
                 {{"All", "All", "all"}, {"Old", "Old", "archive"}});
  // Two \Sent folders, and a plain "Sent" listed before a marked one.
  expect_folders(folders_of({"* LIST (\\Sent) \"/\" \"Sent\"", "* LIST (\\Sent) \"/\" \"Sent Too\""}),
                 {{"Sent", "Sent", "sent"}, {"Sent Too", "Sent Too", std::nullopt}});
  // Here the plain "Sent" comes first and takes the role by its name. "Outbox" carries the \Sent
  // mark but finds the role gone and gets none.
  expect_folders(folders_of({"* LIST () \"/\" \"Sent\"", "* LIST (\\Sent) \"/\" \"Outbox\""}),
                 {{"Sent", "Sent", "sent"}, {"Outbox", "Outbox", std::nullopt}});
  // "." as delimiter, a year below an archive, inbox in any case, an inbox
  // below another folder, no delimiter at all.
  expect_folders(folders_of({"* LIST () \".\" \"INBOX.Sent Items\"", "* LIST () \".\" \"INBOX.Archive.2024\"",
                             "* LIST () \".\" \"inBox\"", "* LIST () \"/\" \"Team/Inbox\"",
                             "* LIST () NIL \"a/b.c\""}),
                 {{"INBOX.Sent Items", "Sent Items", "sent"},
                  {"INBOX.Archive.2024", "2024", std::nullopt},
                  {"inBox", "Inbox", "inbox"},
                  {"Team/Inbox", "Inbox", std::nullopt},
                  {"a/b.c", "b.c", std::nullopt}});
  // Names are decoded; roles by name read the path as sent.
  expect_folders(folders_of({"* LIST () \"/\" \"Projekte/&AMQ-nderungen\""}),
                 {{"Projekte/&AMQ-nderungen", "\xc3\x84nderungen", std::nullopt}});
}

// An encoded run either becomes UTF-8 or, where it is malformed, stays as sent, so that a folder
// with an odd name can still be shown. A lone surrogate is the exception and turns into U+FFFD.
TEST(FolderList, ModifiedUtf7) {
  struct Case {
    std::string in, out;
  };
  // Six bits come from each letter and 16 make a unit. "AOk" gives 00000000 11101001 and two spare
  // zero bits, so U+00E9, or C3 A9 in UTF-8. "AOm" gives the same unit with spare bits 10, which
  // no proper encoder produces, and is left alone. "2D3eAA" gives D83D DE00, the pair for U+1F600.
  const Case cases[] = {
      {"~peter/mail/&U,BTFw-/&ZeVnLIqe-", "~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"Caf&AOk-s", "Caf\xc3\xa9s"},
      {"Tom &- Jerry", "Tom & Jerry"},
      {"a&b", "a&b"},                  // no "-" later: as sent
      {"x&a*b-y", "x&a*b-y"},          // not base64: as sent
      {"&2D3eAA-", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {"&2D0-", "\xef\xbf\xbd"},       // an unpaired surrogate
      {"&AOm-", "&AOm-"},              // left-over bits that are not zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_mailbox_name(c.in), c.out);
  }
}

// A session remembers its selected folder to save a SELECT, and must forget it as soon as a SELECT
// fails.
TEST(FolderSelection, SelectsOnceAndForgetsOnFailure) {
  // The tags prove what was sent. If the second request for INBOX reached the server, it would
  // take a4, where the script waits for "SELECT inbox".
  t::ScriptedServer server(signed_in_script({
      t::expect("a3 SELECT INBOX"), t::say("* 3 EXISTS"), t::say("* 1 RECENT"),
      t::say("* OK [UNSEEN 2] first unseen"), t::say("* OK [UIDVALIDITY 42] ok"), t::say("* OK [UIDNEXT 9] ok"),
      t::say("* FLAGS (\\Seen \\Deleted)"), t::say("* OK [PERMANENTFLAGS (\\Seen \\*)] ok"),
      t::say("a3 OK [READ-WRITE] done"),
      t::expect("a4 SELECT inbox"), t::say("a4 OK"),
      t::expect("a5 SELECT Nope"), t::say("a5 NO [NONEXISTENT] Mailbox doesn't exist"),
      t::expect("a6 SELECT inbox"), t::say("a6 OK"),
  }));
  ImapSession s = scripted_session(server);
  auto state = open_remote_folder(s, "INBOX");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->exists, 3u);
  EXPECT_EQ(state->recent, 1u);
  // UNSEEN in a SELECT answer is the sequence number of the first unseen message, not a count of
  // unseen ones.
  EXPECT_EQ(state->unseen, 2u);
  EXPECT_EQ(state->uid_validity, 42u);
  EXPECT_EQ(state->uid_next, 9u);
  // The two flag lists have separate sources, the FLAGS line and the PERMANENTFLAGS code, and must
  // not overwrite each other.
  EXPECT_THAT(state->flags, ElementsAre("\\Seen", "\\Deleted"));
  EXPECT_THAT(state->permanent_flags, ElementsAre("\\Seen", "\\*"));
  EXPECT_TRUE(select_folder(s, "INBOX"));  // already selected: nothing sent
  EXPECT_TRUE(select_folder(s, "inbox"));  // another case is another name
  EXPECT_EQ(select_folder(s, "Nope").error(), "Could not open Nope: The server said: [NONEXISTENT] Mailbox doesn't exist");
  EXPECT_FALSE(s.selected);
  // After the failed SELECT the server has nothing selected; neither do we.
  EXPECT_TRUE(select_folder(s, "inbox"));
  // The failures are read after the script has ended, so that a mismatch in its last steps is not
  // missed.
  EXPECT_TRUE(server.wait_done());
  EXPECT_TRUE(server.failures().empty());
}

TEST(Idle, NewMailEndsTheWait) {
  t::Dovecot& server = t::shared_dovecot();
  const std::string user = lt::fresh_user(t::shared_dovecot(), "idler");
  ImapSession s = lt::fresh_user_session(server, user, quick);
  ASSERT_TRUE(select_folder(s, "INBOX"));
  // Deliveries repeat until the wait ends: whichever lands first, before
  // or during the IDLE, is news for it.
  std::atomic<bool> done{false};
  // The thread uses `server`, `user` and `done` by reference, so it has to be joined before any of
  // them goes away.
  std::thread deliverer([&] {
    int n = 0;
    while (!done) {
      server.deliver(user, "INBOX", t::test_message("news " + std::to_string(++n)));
      // Pauses up to 200 ms between deliveries but stops early once `done` is set, which keeps the
      // join short.
      t::wait_until([&] { return done.load(); }, 200ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto woken = idle_once(s, "INBOX", 20s);
  // Stopping and joining come before the first ASSERT below: an ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  done = true;
  deliverer.join();
  ASSERT_TRUE(woken) << woken.error();
  EXPECT_TRUE(*woken);
  // Half of the 20 s limit, so a wait that merely ran out of time cannot pass for one ended by
  // mail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(s.selected, "INBOX");
  EXPECT_EQ(s.client.stream().read_timeout(), quick.command);
  EXPECT_TRUE(s.client.command("NOOP")) << "the session is out of IDLE";

  // A quiet folder: Dovecot's keep-alive lines ("* OK Still here" every
  // second here) neither wake the wait nor stretch it.
  server.create_mailbox(user, "Quiet");
  const auto quiet_start = std::chrono::steady_clock::now();
  // The session still has INBOX selected, so this call has to change folders before it waits.
  auto quiet = idle_once(s, "Quiet", 2500ms);
  ASSERT_TRUE(quiet) << quiet.error();
  // Running out of time is an ordinary result, false, and not an error.
  EXPECT_FALSE(*quiet);
  EXPECT_LT(std::chrono::steady_clock::now() - quiet_start, 6s);
  EXPECT_EQ(s.client.stream().read_timeout(), quick.command);
  EXPECT_TRUE(s.client.command("NOOP"));
}

TEST(Idle, WhatCountsAsNews) {
  // The "1 EXISTS" here belongs to the SELECT answer. The quiet case would fail if it were counted
  // as news.
  const std::vector<t::ScriptStep> select = {t::say("* 1 EXISTS"), t::say("a3 OK [READ-WRITE] ok")};
  struct Case {
    const char* what;
    std::vector<t::ScriptStep> during;  // after "+ idling"
    bool woken;
  };
  // In the first case RECENT and OK come before the FETCH, so only the flag change can be what
  // ends the wait.
  const Case cases[] = {
      {"flag change", {t::say("* 1 RECENT"), t::say("* OK still here"), t::say("* 1 FETCH (FLAGS (\\Seen))")}, true},
      {"expunge", {t::say("* 1 EXPUNGE")}, true},
      {"vanished", {t::say("* VANISHED 4")}, true},
      {"quiet", {t::say("* 2 RECENT"), t::say("* OK [ALERT] hello"), t::say("* FLAGS (\\Seen)"),
                 t::say("* STATUS x (MESSAGES 1)")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<t::ScriptStep> script{t::expect("a3 SELECT INBOX")};
    script.insert(script.end(), select.begin(), select.end());
    script.push_back(t::expect("a4 IDLE"));
    script.push_back(t::say("+ idling"));
    script.insert(script.end(), c.during.begin(), c.during.end());
    // DONE is due in each case, whether news or the time limit ended the wait.
    script.push_back(t::expect("DONE"));
    script.push_back(t::say("a4 OK IDLE done"));
    // The NOOP gets its own answer only if the tagged a4 line was read before it; left behind,
    // that line would be taken for a tag mismatch.
    script.push_back(t::expect("a5 NOOP"));
    script.push_back(t::say("a5 OK"));
    t::ScriptedServer server(signed_in_script(script));
    ImapSession s = scripted_session(server);
    // With this value select_folder would send nothing, yet the script insists on a3 SELECT.
    s.selected = "INBOX";  // IDLE selects anyway
    auto woken = idle_once(s, "INBOX", 400ms);
    ASSERT_TRUE(woken) << woken.error();
    EXPECT_EQ(*woken, c.woken);
    EXPECT_TRUE(s.client.command("NOOP"));
    EXPECT_TRUE(server.wait_done());
  }
}

TEST(Idle, Failures) {
  const std::vector<t::ScriptStep> selected = {t::expect("a3 SELECT INBOX"), t::say("a3 OK"),
                                               t::expect("a4 IDLE")};
  // Copies the common opening each time, so the servers below all reach IDLE as command a4 and
  // differ only in what follows.
  auto with = [&](std::vector<t::ScriptStep> rest) {
    std::vector<t::ScriptStep> s = selected;
    s.insert(s.end(), rest.begin(), rest.end());
    return signed_in_script(s);
  };
  // Refused: no DONE follows, the next command goes straight on.
  t::ScriptedServer refused(with({t::say("a4 BAD IDLE not allowed"), t::expect("a5 NOOP"), t::say("a5 OK")}));
  ImapSession a = scripted_session(refused);
  EXPECT_EQ(idle_once(a, "INBOX", 1s).error(), "The server said: IDLE not allowed");
  EXPECT_TRUE(a.client.command("NOOP"));

  t::ScriptedServer empty(with({t::say("a4 NO")}));
  ImapSession b = scripted_session(empty);
  // A refusal without any text has nothing to quote, so a fixed sentence takes its place.
  EXPECT_EQ(idle_once(b, "INBOX", 1s).error(), "The server refused the request.");

  t::ScriptedServer lost(with({t::say("+ idling"), t::drop()}));
  ImapSession c = scripted_session(lost);
  EXPECT_EQ(idle_once(c, "INBOX", 5s).error(), "The connection to the server was lost. Mail will try again.");

  // The FETCH list is never closed and the line announces no literal, so it is complete on the
  // wire but cannot be parsed.
  t::ScriptedServer garbled(with({t::say("+ idling"), t::say("* 1 FETCH (FLAGS"), t::expect("DONE"),
                                  t::say("a4 OK")}));
  ImapSession d = scripted_session(garbled);
  auto g = idle_once(d, "INBOX", 5s);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "The server sent an answer Mail could not read. Mail will try again.");

  // The SELECT fails, so IDLE is never sent and the error names the folder.
  t::ScriptedServer no_folder(signed_in_script({t::expect("a3 SELECT Gone"), t::say("a3 NO No such folder")}));
  ImapSession e = scripted_session(no_folder);
  EXPECT_EQ(idle_once(e, "Gone", 1s).error(), "Could not open Gone: The server said: No such folder");
}

}  // namespace
}  // namespace pelgo
