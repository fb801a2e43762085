/*
 * Checks the message operations in three ways: the pure conversions of labels, flags and
 * Message-IDs on plain strings, the server operations against a real Dovecot once per capability
 * profile, and a lost connection or late refusal against a scripted server. The Dovecot tests
 * deliver mail from outside the session, run one or more operations on an ImapSession, then
 * compare both the commands the session sent and the mailbox as the server reports it. Command
 * lists depend on the folder the session already has selected, so the order of calls inside a test
 * matters. UIDs are written as plain numbers because each test starts with a new user whose
 * folders count from 1.
 */
#include "remote/message_ops.h"

#include <algorithm>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/ops_testing.h"
#include "support/scripted_server.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace t = pelgo::testing;
namespace o = pelgo::ops_testing;
using Profile = t::CapabilityProfile;
using K = RemoteFailure::Kind;

// Replacement works per character, not per byte: the two bytes of the accented letter in
// "Caf\xc3\xa9 list" give one "_" and the space gives the second, while the four bytes of the last
// label give a single "_".
TEST(MessageOpsFlags, KeywordsAndFlagsFromTheServer) {
  struct Keyword {
    std::string label, keyword;
  };
  for (const Keyword& k : {Keyword{"Work", "Work"}, Keyword{"to do", "to_do"}, Keyword{"Caf\xc3\xa9 list", "Caf__list"},
                           Keyword{"a-b_c.d$e", "a-b_c.d$e"}, Keyword{"x(y)\"z\\", "x_y__z_"},
                           Keyword{"\xf0\x9f\x93\x8e", "_"}}) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(imap_keyword(k.label), k.keyword);
  }
  // Only "Work" survives as a label: system flags without a field here are dropped, and so are the
  // junk markers and $Forwarded. "JUNK" shows that the comparison ignores case.
  EXPECT_EQ(remote_flags_from_imap({"\\Seen", "\\Deleted", "\\Answered", "$Forwarded", "JUNK", "NotJunk", "\\Recent",
                                    "\\*", "Work"}),
            (RemoteFlags{.seen = true, .answered = true, .labels = {"Work"}}));
  // Sorting by bytes puts "Alpha" before "beta" because upper-case letters have the lower codes.
  // The doubled "beta" stays doubled, so callers must not count on unique labels.
  EXPECT_EQ(remote_flags_from_imap({"\\Draft", "\\Flagged", "old", "nonjunk", "beta", "Alpha", "beta"}),
            (RemoteFlags{.flagged = true, .draft = true, .labels = {"Alpha", "beta", "beta"}}));
}

TEST(MessageOpsFlags, SearchableMessageIds) {
  // Trimming comes before the control character check; otherwise the line end at the back would
  // make this ID unusable.
  EXPECT_EQ(searchable_message_id("  <a@x>\r\n"), "<a@x>");
  // The lone byte e9 is not valid UTF-8 and becomes U+FFFD, the three bytes ef bf bd, so the
  // result can differ from the bytes stored on the server.
  EXPECT_EQ(searchable_message_id("<caf\xe9@x>"), "<caf\xef\xbf\xbd@x>");
  EXPECT_EQ(searchable_message_id(" \t "), std::nullopt);
  // A line break in the middle is not trimmed away, so the whole ID is given up rather than
  // shortened.
  EXPECT_EQ(searchable_message_id("<a\r\nb@x>"), std::nullopt);
  // The explicit length of 7 carries the NUL into the string; built from the literal alone it
  // would end after "<a".
  EXPECT_EQ(searchable_message_id(std::string("<a\0b@x>", 7)), std::nullopt);
}

// ---- Against Dovecot, every capability profile ----------------------------

class MessageOps : public ::testing::TestWithParam<Profile> {
 protected:
  // The Dovecot of a profile is shared by all tests of the binary, so a separate user is what
  // keeps their mailboxes and quota apart.
  void SetUp() override {
    user_ = o::fresh_user(server(), "ops");
  }
  t::Dovecot& server() { return o::profile_dovecot(GetParam()); }
  ImapSession session() { return o::sign_in(server(), user_); }
  // Only the MOVE capability counts here: no_idle still offers it, and both no_move profiles must
  // take the path of copy, mark and expunge.
  bool can_move() const { return GetParam() == Profile::full || GetParam() == Profile::no_idle; }
  bool has_uidplus() const { return GetParam() != Profile::no_move_no_uidplus; }
  void deliver(const std::string& mailbox, const std::string& raw) { server().deliver(user_, mailbox, raw); }
  std::vector<std::uint32_t> uids(const std::string& mailbox) { return server().uids(user_, mailbox); }
  // The flags of one message as another client sees them.
  RemoteFlags flags_of(const std::string& mailbox, std::uint32_t uid, bool* deleted = nullptr) {
    std::string out;
    // The flow format answers with key=value, so the flags are the words after the first "=".
    server().doveadm({"-f", "flow", "fetch", "-u", user_, "flags", "mailbox", mailbox, "uid", std::to_string(uid)},
                     &out);
    std::vector<std::string> flags;
    std::istringstream in(out.substr(out.find('=') + 1));
    for (std::string f; in >> f;) flags.push_back(f);
    // The caller gets \Deleted through a pointer because remote_flags_from_imap drops that flag.
    if (deleted) *deleted = std::find(flags.begin(), flags.end(), "\\Deleted") != flags.end();
    return remote_flags_from_imap(flags);
  }
  // The commands that take marked messages out of the origin.
  std::vector<std::string> expunge_commands(const std::string& set) const {
    // UID EXPUNGE removes only the messages named. A plain EXPUNGE removes whatever is marked
    // \Deleted in the folder, so the search has to come first and show that nothing but our own
    // messages is marked.
    if (has_uidplus()) return {"UID EXPUNGE " + set};
    return {"UID SEARCH DELETED", "EXPUNGE"};
  }

  std::string user_;
};

// An empty id leaves the header out altogether, which gives a message that cannot be looked up by
// Message-ID.
std::string with_id(const std::string& subject, const std::string& id) {
  return "From: a@example.org\r\nSubject: " + subject + "\r\n" + (id.empty() ? "" : "Message-ID: " + id + "\r\n") +
         "\r\nBody of " + subject + ".\r\n";
}

TEST_P(MessageOps, FlagPushesAddThenRemove) {
  deliver("INBOX", with_id("one", "<1@x>"));
  deliver("INBOX", with_id("two", "<2@x>"));
  // The server holds the keyword form, Old_One, while the push below is given the label as "Old
  // One"; the removal works only if both go through imap_keyword.
  for (std::uint32_t uid : {1u, 2u}) server().add_flags(user_, "INBOX", uid, "\\Flagged Old_One");
  ImapSession s = session();
  o::SentCommands wire(s);
  // The label difference is taken between the wanted list and labels_before: "Work" is added and
  // "Old One" removed. Each joins the flag edits of its direction, so the whole change takes two
  // STORE commands.
  const FlagChange change{.seen = FlagEdit::set, .flagged = FlagEdit::clear, .labels = {{"Work"}}};
  ASSERT_TRUE(push_remote_flags(s, "INBOX", {1, 2}, change, {"Old One"}));
  // The folder is selected now; a label swapped for one of the same
  // keyword changes nothing on the server.
  const FlagChange same{.labels = {{"to_do"}}};
  ASSERT_TRUE(push_remote_flags(s, "INBOX", {2}, same, {"to do"}));
  // This examines INBOX and leaves the session with no selected folder, so the next push must send
  // SELECT again although the path is the same.
  ASSERT_TRUE(find_by_message_id(s, "INBOX", "<1@x>"));
  ASSERT_TRUE(push_remote_flags(s, "INBOX", {1}, {.answered = FlagEdit::set}, {}));
  // The {5} is the length of "<1@x>", which travels as a literal. The second push leaves no trace
  // in this list, since "to do" and "to_do" are one keyword.
  EXPECT_THAT(wire.take(), ElementsAre("SELECT INBOX", "UID STORE 1,2 +FLAGS.SILENT (\\Seen Work)",
                                       "UID STORE 1,2 -FLAGS.SILENT (\\Flagged Old_One)", "EXAMINE INBOX",
                                       "UID SEARCH HEADER Message-ID {5}", "SELECT INBOX",
                                       "UID STORE 1 +FLAGS.SILENT (\\Answered)"));
  EXPECT_EQ(flags_of("INBOX", 1), (RemoteFlags{.seen = true, .answered = true, .labels = {"Work"}}));
  EXPECT_EQ(flags_of("INBOX", 2), (RemoteFlags{.seen = true, .labels = {"Work"}}));
}

TEST_P(MessageOps, MoveByWhatTheServerOffers) {
  for (const char* subject : {"one", "two", "three"}) deliver("INBOX", with_id(subject, ""));
  ImapSession s = session();
  o::SentCommands wire(s);
  // UIDs 1 and 3 leave a gap on purpose: the message between them must stay in INBOX.
  ASSERT_TRUE(move_remote_messages(s, "INBOX", {1, 3}, "Archive", false));
  std::vector<std::string> expected{"SELECT INBOX"};
  if (can_move()) {
    expected.push_back("UID MOVE 1,3 Archive");
  } else {
    expected.push_back("UID COPY 1,3 Archive");
    expected.push_back("UID STORE 1,3 +FLAGS.SILENT (\\Deleted)");
    // Without UIDPLUS the plain EXPUNGE is allowed here, because the search finds just the two
    // messages marked a moment before.
    for (auto& c : expunge_commands("1,3")) expected.push_back(c);
  }
  EXPECT_THAT(wire.take(), ElementsAreArray(expected));
  EXPECT_THAT(uids("INBOX"), ElementsAre(2));
  EXPECT_EQ(uids("Archive").size(), 2u);
  EXPECT_EQ(s.selected, "INBOX");
}

// Another client marked a message \Deleted and has not expunged it yet.
TEST_P(MessageOps, NeverExpungesAnotherClientsDeletedMessage) {
  // UID 1 is moved and UID 3 deleted while UID 2 carries the foreign mark, so both operations meet
  // the same guard.
  for (const char* subject : {"mine", "theirs", "also mine"}) deliver("INBOX", with_id(subject, ""));
  server().add_flags(user_, "INBOX", 2, "\\Deleted");
  ImapSession s = session();
  o::SentCommands wire(s);
  ASSERT_TRUE(move_remote_messages(s, "INBOX", {1}, "Archive", false));
  // Success is reported even where the guard holds back the EXPUNGE; a caller cannot take it as
  // proof that the message has left the folder.
  ASSERT_TRUE(delete_remote_messages(s, "INBOX", {3}));
  const auto commands = wire.take();
  EXPECT_EQ(uids("Archive").size(), 1u);
  bool deleted = false;
  flags_of("INBOX", 2, &deleted);
  EXPECT_TRUE(deleted);
  if (!has_uidplus()) {
    // The guard forbids EXPUNGE: ours stay, marked, for a later pass.
    EXPECT_THAT(uids("INBOX"), ElementsAre(1, 2, 3));
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "EXPUNGE"), 0);
    // One search for each operation: the move finds 1 and 2 marked, the delete finds 1, 2 and 3,
    // and UID 2 blocks both.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "UID SEARCH DELETED"), 2);
    flags_of("INBOX", 3, &deleted);
    EXPECT_TRUE(deleted);
  } else {
    EXPECT_THAT(uids("INBOX"), ElementsAre(2));
    EXPECT_THAT(commands, ::testing::Contains("UID EXPUNGE 3"));
  }
}

TEST_P(MessageOps, MoveChecksMessageIdsWhenAnEarlierTryMayHaveLanded) {
  // The accent forces CHARSET UTF-8 on the search, and the quotes and backslash must reach the
  // server unescaped, which the literal allows. The literal length counts bytes, 16 here.
  const std::string odd = "<caf\xc3\xa9 \"q\" \\b@x>";
  deliver("INBOX", with_id("landed", "<landed@x>"));
  deliver("INBOX", with_id("no id", ""));
  deliver("INBOX", with_id("odd id", odd));
  deliver("INBOX", with_id("other", "<other@x>"));
  deliver("Archive", with_id("landed", "<landed@x>"));
  ImapSession s = session();
  o::SentCommands wire(s);
  // On the copy path, UID 1 is found in Archive and skipped, UID 2 has no ID to search for and is
  // copied, and UID 3 is searched for, not found and copied. All three are then marked in the
  // origin, whether copied or not.
  ASSERT_TRUE(move_remote_messages(s, "INBOX", {1, 2, 3}, "Archive", true));
  // Everything already there: nothing copied, the origin still cleared.
  deliver("Archive", with_id("other", "<other@x>"));
  ASSERT_TRUE(move_remote_messages(s, "INBOX", {4}, "Archive", true));
  const auto commands = wire.take();
  std::vector<std::string> expected;
  if (can_move()) {
    expected = {"SELECT INBOX", "UID MOVE 1,2,3 Archive", "UID MOVE 4 Archive"};
  } else {
    // The IDs are read while INBOX is selected, the searches need Archive, and the copy needs
    // INBOX again, hence the second SELECT.
    expected = {"SELECT INBOX", "UID FETCH 1,2,3 (UID ENVELOPE)", "EXAMINE Archive",
                "UID SEARCH HEADER Message-ID {10}",
                "UID SEARCH CHARSET UTF-8 HEADER Message-ID {" + std::to_string(odd.size()) + "}", "SELECT INBOX",
                "UID COPY 2,3 Archive", "UID STORE 1,2,3 +FLAGS.SILENT (\\Deleted)"};
    for (auto& c : expunge_commands("1,2,3")) expected.push_back(c);
    // No SELECT comes before this FETCH because the first move left INBOX selected. No COPY
    // follows either, since the only message is already in Archive.
    for (const char* c : {"UID FETCH 4 (UID ENVELOPE)", "EXAMINE Archive", "UID SEARCH HEADER Message-ID {9}",
                          "SELECT INBOX", "UID STORE 4 +FLAGS.SILENT (\\Deleted)"})
      expected.push_back(c);
    for (auto& c : expunge_commands("4")) expected.push_back(c);
  }
  EXPECT_THAT(commands, ElementsAreArray(expected));
  EXPECT_TRUE(uids("INBOX").empty());
  // With MOVE the check is the server's business: a second copy is made.
  EXPECT_EQ(uids("Archive").size(), can_move() ? 6u : 4u);
}

TEST_P(MessageOps, FindByMessageId) {
  const std::string odd = "<odd \"quoted\" \\ id@x>";
  deliver("Sent", with_id("sent", odd));
  ImapSession s = session();
  // Selecting a folder first gives the check below something to clear; on a new session `selected`
  // would be none anyway.
  ASSERT_TRUE(select_for_change(s, "INBOX"));
  EXPECT_EQ(find_by_message_id(s, "Sent", odd), true);
  EXPECT_EQ(s.selected, std::nullopt);
  EXPECT_EQ(find_by_message_id(s, "Sent", "<odd@x>"), false);
  o::SentCommands wire(s);
  // An ID that is not fit to search for counts as not found and sends nothing, so false does not
  // prove that the server was asked.
  EXPECT_EQ(find_by_message_id(s, "Sent", "<a\r\nb@x>"), false);
  EXPECT_TRUE(wire.take().empty());
  auto missing = find_by_message_id(s, "Nowhere", "<a@x>");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, K::refused);
}

// Dovecot's own words for a missing folder (its timing follows them).
const std::string nowhere = "Could not open Nowhere: The server said: Mailbox doesn't exist: Nowhere";

TEST_P(MessageOps, FetchAppendDeleteAndCreate) {
  const std::string raw = with_id("whole", "<w@x>");
  deliver("INBOX", raw);
  ImapSession s = session();
  auto body = fetch_full_message(s, "INBOX", 1);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, raw);
  // Reading the source must not mark the message as read.
  EXPECT_FALSE(flags_of("INBOX", 1).seen);
  EXPECT_EQ(fetch_full_message(s, "INBOX", 99), std::unexpected(std::string(message_gone_sentence)));
  EXPECT_THAT(fetch_full_message(s, "Nowhere", 1).error(), StartsWith(nowhere));

  ASSERT_TRUE(append_message(s, "Drafts", with_id("draft", ""), true, true));
  ASSERT_TRUE(append_message(s, "Drafts", with_id("plain", ""), false, false));
  EXPECT_EQ(flags_of("Drafts", 1), (RemoteFlags{.seen = true, .draft = true}));
  EXPECT_EQ(flags_of("Drafts", 2), RemoteFlags{});
  // append_message gives this fixed sentence and not the server's words, unlike the failures that
  // come from opening a folder.
  EXPECT_EQ(append_message(s, "Nowhere", raw, false, false),
            std::unexpected(std::string("Could not append mail to mailbox")));
  ASSERT_TRUE(append_sent_copy(s, "Sent", raw));
  EXPECT_TRUE(flags_of("Sent", 1).seen);
  auto refused = append_sent_copy(s, "Nowhere", raw);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AppendFailure::Kind::not_taken);
  EXPECT_EQ(refused.error().sentence, "The server did not take the copy.");

  ASSERT_TRUE(delete_remote_messages(s, "Drafts", {1, 2}));
  EXPECT_TRUE(uids("Drafts").empty());
  EXPECT_THAT(delete_remote_messages(s, "Nowhere", {1}).error(), StartsWith(nowhere));

  o::SentCommands wire(s);
  EXPECT_TRUE(create_remote_folder(s, "Projects/2027"));
  EXPECT_TRUE(create_remote_folder(s, "Projects/2027"));
  // Both calls send CREATE without looking for the folder first; success on the second comes from
  // how its refusal is read.
  EXPECT_THAT(wire.take(), ElementsAre("CREATE Projects/2027", "CREATE Projects/2027"));
  auto again = s.client.command("CREATE", {imap::str("Projects/2027")});
  ASSERT_FALSE(again);  // what the second one was answered
  EXPECT_THAT(again.error().text, StartsWith("[ALREADYEXISTS] "));
  std::string listed;
  server().doveadm({"mailbox", "list", "-u", user_}, &listed);
  EXPECT_THAT(listed, HasSubstr("Projects/2027"));
  // An empty part in the path is refused as well, which shows that only the "already exists"
  // answer is turned into success.
  auto bad = create_remote_folder(s, "Projects//x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, K::refused);
}

TEST_P(MessageOps, RefusalsAreClassified) {
  deliver("INBOX", with_id("one", "<1@x>"));
  ImapSession s = session();
  auto missing = select_for_change(s, "Nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, K::refused);
  EXPECT_THAT(missing.error().sentence, StartsWith("The server said: Mailbox doesn't exist: Nowhere"));
  // A failed SELECT must not leave a folder name behind, or the next operation would skip its own
  // SELECT.
  EXPECT_EQ(s.selected, std::nullopt);
  auto flags = push_remote_flags(s, "Nowhere", {1}, {.seen = FlagEdit::set}, {});
  EXPECT_EQ(flags.error().kind, K::refused);

  // TRYCREATE: the destination is missing.
  auto moved = move_remote_messages(s, "INBOX", {1}, "Nowhere", false);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, K::refused);
  EXPECT_THAT(moved.error().sentence, StartsWith("The server said: Mailbox doesn't exist: Nowhere"));
  // The refusal has to end the move before anything is marked or expunged, so the message is still
  // in the origin.
  EXPECT_THAT(uids("INBOX"), ElementsAre(1));

  // Over quota: the user is full, so a copy does not fit.
  std::vector<std::string> more;
  // The message delivered above plus 39 fillers make 40, exactly the quota; copying two more would
  // need 42.
  for (int i = 1; i < o::quota_messages; ++i) more.push_back(with_id("filler " + std::to_string(i), ""));
  o::fill_mailbox(server().imap_port(), user_, "INBOX", more);
  auto copied = move_remote_messages(s, "INBOX", {1, 2}, "Archive", false);
  if (can_move()) {
    // A move within one user's quota needs no room; the server makes it.
    ASSERT_TRUE(copied) << copied.error().sentence;
  } else {
    ASSERT_FALSE(copied);
    // The quota code makes this refusal one to try again, whereas the missing destination above is
    // final.
    EXPECT_EQ(copied.error().kind, K::later);
    EXPECT_THAT(copied.error().sentence, HasSubstr("The server said: [OVERQUOTA] "));
  }
  auto sent = append_sent_copy(s, "Sent", with_id("sent", ""));
  ASSERT_FALSE(sent);
  // Dovecot refuses before it asks for the message.
  EXPECT_EQ(sent.error().kind, AppendFailure::Kind::not_taken);
}

// The profile name becomes the last part of each test's name, so a failure tells which set of
// capabilities it needs.
INSTANTIATE_TEST_SUITE_P(Profiles, MessageOps, ::testing::ValuesIn(o::all_profiles),
                         [](const auto& info) { return std::string(o::profile_name(info.param)); });

// ---- What a real server will not do on demand -----------------------------

std::vector<t::ScriptStep> signed_in(const std::string& capabilities) {
  // Signing in and selecting INBOX use the tags a1 to a3, so scripts built on this continue with
  // a4. Another command during sign-in would shift the tags in each of them.
  return {t::say("* OK ready"),       t::expect("a1 LOGIN"),       t::say("a1 OK signed in"),
          t::expect("a2 CAPABILITY"), t::say("* CAPABILITY " + capabilities), t::say("a2 OK done"),
          t::expect("a3 SELECT INBOX"), t::say("* 2 EXISTS"),      t::say("a3 OK [READ-WRITE] selected")};
}

ImapSession scripted_session(const t::ScriptedServer& server) {
  return live_testing::scripted_session(server, o::quick);
}

TEST(MessageOpsScripted, DropAfterTheCopyBeforeItsAnswer) {
  struct Case {
    const char* capabilities;
    const char* command;
  };
  // The four cases follow the capability profiles: MOVE decides between UID MOVE and UID COPY, and
  // leaving out UIDPLUS or IDLE does not change the command.
  for (const Case& c : {Case{"IMAP4rev1 IDLE UIDPLUS MOVE", "a4 UID MOVE 1,2 Archive"},
                        Case{"IMAP4rev1 IDLE UIDPLUS", "a4 UID COPY 1,2 Archive"},
                        Case{"IMAP4rev1 IDLE", "a4 UID COPY 1,2 Archive"},
                        Case{"IMAP4rev1 UIDPLUS MOVE", "a4 UID MOVE 1,2 Archive"}}) {
    SCOPED_TRACE(c.capabilities);
    auto script = signed_in(c.capabilities);
    script.push_back(t::expect(c.command));
    // The untagged answer says that the copy was made, but the tagged a4 answer never arrives.
    script.push_back(t::say("* OK [COPYUID 7 1:2 5:6] copied"));
    script.push_back(t::drop());
    t::ScriptedServer server(script);
    ImapSession s = scripted_session(server);
    auto r = move_remote_messages(s, "INBOX", {1, 2}, "Archive", false);
    ASSERT_FALSE(r);
    // The outcome counts as failed although the messages may be in Archive already. A retry of
    // such a move is the case that the `check` argument is for.
    EXPECT_EQ(r.error().kind, K::failed);
    EXPECT_EQ(r.error().sentence, "The connection to the server was lost. Mail will try again.");
    EXPECT_TRUE(server.failures().empty());
  }
}

TEST(MessageOpsScripted, OverQuotaAfterTheCopyWasSent) {
  const std::string copy = "Subject: sent\r\n\r\nx\r\n";
  // The server asks for the 20 bytes with "+ go ahead" before it refuses. The empty line expected
  // after them is the line end that closes the APPEND command. No SELECT is sent, so the APPEND
  // carries tag a3.
  t::ScriptedServer server({t::say("* OK ready"), t::expect("a1 LOGIN"), t::say("a1 OK signed in"),
                            t::expect("a2 CAPABILITY"), t::say("* CAPABILITY IMAP4rev1"), t::say("a2 OK done"),
                            t::expect("a3 APPEND Sent (\\Seen) {" + std::to_string(copy.size()) + "}"),
                            t::say("+ go ahead"), t::read_bytes(copy.size()), t::expect(""),
                            t::say("a3 NO [OVERQUOTA] Quota exceeded (mailbox for user is full)")});
  ImapSession s = scripted_session(server);
  auto r = append_sent_copy(s, "Sent", copy);
  ASSERT_FALSE(r);
  // The same quota refusal is not_taken when it comes in place of the go-ahead and later when it
  // follows the message, so the kind depends on when the server answers as well as on its code.
  EXPECT_EQ(r.error().kind, AppendFailure::Kind::later);
  EXPECT_EQ(r.error().sentence, "The server said: [OVERQUOTA] Quota exceeded (mailbox for user is full)");
}

}  // namespace
}  // namespace pelgo
