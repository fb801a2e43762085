/*
 * Drives ImapClient end to end in two ways: against a real Dovecot, where commands go through a
 * signed-in session, and against a scripted server that plays fixed lines to a client built on a
 * bare stream. Failures are followed on through the classifiers that sort them for the callers of
 * the remote code. Scripted tests must read the greeting before the first command, and their
 * scripts name the tags a1, a2 and so on, so adding or moving a command means renumbering the
 * script. Tests on the shared Dovecot take a user of their own, while the quota test starts a
 * server with its own configuration.
 */
#include "remote/imap_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/remote.h"
#include "remote/live_testing.h"
#include "support/dovecot.h"
#include "support/scripted_server.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using imap::ImapFailure;
using imap::Untagged;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace t = pelgo::testing;
namespace lt = pelgo::live_testing;

// Bounds how long a server that stops answering can hold a test up: three seconds to connect, five
// for the other steps.
const ImapTimeouts quick{.connect = 3000ms, .sign_in = 5000ms, .write = 5000ms, .command = 5000ms};

// The UIDs and message counts asserted below start from empty mailboxes, which is why tests on the
// shared server do not reuse a user.
std::string fresh_user(const std::string& name) { return lt::fresh_user(t::shared_dovecot(), name); }

// Takes the first match in arrival order, or null. The pointer goes into `c`, so the Completion
// has to outlive it.
const Untagged* find(const imap::Completion& c, Untagged::Kind kind) {
  for (const auto& u : c.untagged)
    if (u.kind == kind) return &u;
  return nullptr;
}

// Its three parts take three different branches of the body parser: text, basic (the PDF) and
// message, whose enclosed mail is HTML. Lines end in CRLF so that the size the server reports can
// be compared with size().
const std::string nested_message =
    "From: a@example.org\r\nTo: b@example.org\r\nSubject: With parts\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
    "--outer\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody text.\r\n"
    "--outer\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment; "
    "filename=\"r.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n"
    "--outer\r\nContent-Type: message/rfc822\r\n\r\n"
    "Subject: Inner one\r\nFrom: c@example.org\r\nContent-Type: text/html\r\n\r\n<p>inner</p>\r\n"
    "--outer--\r\n";

// What Dovecot really answers, through the client and the parser.
TEST(ImapClientDovecot, RealAnswersParseIntoTheirValues) {
  t::Dovecot& server = t::shared_dovecot();
  const std::string user = fresh_user("transcript");
  // Delivery order fixes the numbers used below: this message becomes UID 1, the next one UID 2.
  server.deliver(user, "INBOX", nested_message);
  server.deliver(user, "INBOX", t::test_message("second"));
  ImapSession s = lt::fresh_user_session(server, user, quick);
  auto& c = s.client;

  // The pattern goes as an atom so that the wildcard is written as it is.
  auto list = c.command("LIST", {imap::str(""), imap::atom("*")});
  ASSERT_TRUE(list) << imap_error_text(list.error());
  std::map<std::string, std::vector<std::string>> attrs;
  for (const auto& u : list->untagged)
    if (u.kind == Untagged::Kind::list) attrs[u.list.name] = u.list.attributes;
  // Attributes keep their backslash, as flags do.
  EXPECT_THAT(attrs["Sent"], ::testing::Contains("\\Sent"));
  EXPECT_THAT(attrs["Archive"], ::testing::Contains("\\Archive"));
  EXPECT_TRUE(attrs.contains("INBOX"));

  auto select = c.command("SELECT", {imap::str("INBOX")});
  ASSERT_TRUE(select);
  EXPECT_EQ(find(*select, Untagged::Kind::exists)->number, 2u);
  // The three codes arrive in separate untagged OK responses, so the flags are gathered across the
  // loop. With UIDs 1 and 2 in use, UIDNEXT has to be 3.
  bool permanent = false, validity = false, next = false;
  for (const auto& u : select->untagged) {
    if (!u.status.code) continue;
    permanent |= u.status.code->name == "PERMANENTFLAGS" && !u.status.code->list.empty();
    validity |= u.status.code->name == "UIDVALIDITY" && u.status.code->number.value_or(0) > 0;
    next |= u.status.code->name == "UIDNEXT" && u.status.code->number == 3u;
  }
  EXPECT_TRUE(permanent && validity && next);
  // READ-WRITE comes with the tagged OK, which is kept in `status` and not among the untagged
  // responses.
  EXPECT_EQ(select->status.code->name, "READ-WRITE");

  // BODY.PEEK leaves \Seen unset. The server answers it under the name BODY[HEADER], which is why
  // section("HEADER") finds it below.
  auto fetched = c.command("UID FETCH", {imap::atom("1:2"), imap::atom("(UID FLAGS INTERNALDATE RFC822.SIZE "
                                                                        "BODYSTRUCTURE BODY.PEEK[HEADER])")});
  ASSERT_TRUE(fetched) << imap_error_text(fetched.error());
  std::vector<const imap::FetchData*> answers;
  for (const auto& u : fetched->untagged)
    if (u.kind == Untagged::Kind::fetch) answers.push_back(u.fetch.get());
  // Asserted, not expected, because the lines below index into `answers`.
  ASSERT_EQ(answers.size(), 2u);
  const imap::FetchData& first = *answers[0];
  EXPECT_EQ(first.uid.value(), 1u);
  EXPECT_EQ(first.rfc822_size.value(), nested_message.size());
  EXPECT_TRUE(imap::internal_date_ms(first.internal_date.value()));
  EXPECT_THAT(*first.section("HEADER"), HasSubstr("Subject: With parts\r\n"));
  const imap::BodyStructure& b = first.body_structure.value();
  ASSERT_EQ(b.parts.size(), 3u);
  EXPECT_EQ(b.param("boundary").value(), "outer");
  EXPECT_EQ(b.parts[1].disposition.value().type, "attachment");
  EXPECT_EQ(b.parts[1].param("name").value(), "r.pdf");
  EXPECT_EQ(b.parts[2].kind, imap::BodyStructure::Kind::message);
  EXPECT_EQ(b.parts[2].envelope->subject.value(), "Inner one");
  // A message part holds the body of its enclosed mail as a single child, hence parts.at(0).
  EXPECT_EQ(b.parts[2].parts.at(0).subtype, "html");

  // UID 1 is the first mail to reach Archive, so its new UID is 1 as well and both COPYUID sets
  // read "1".
  auto moved = c.command("UID MOVE", {imap::atom("1"), imap::str("Archive")});
  ASSERT_TRUE(moved);
  const Untagged* copyuid = nullptr;
  for (const auto& u : moved->untagged)
    if (u.status.code && u.status.code->name == "COPYUID") copyuid = &u;
  ASSERT_NE(copyuid, nullptr);
  EXPECT_EQ(copyuid->status.code->set, "1");
  EXPECT_EQ(copyuid->status.code->set2, "1");
  // EXPUNGE carries a sequence number, not a UID; here the two happen to agree.
  EXPECT_EQ(find(*moved, Untagged::Kind::expunge)->number, 1u);

  auto appended = c.append("Sent", {"\\Seen"}, t::test_message("sent copy"));
  ASSERT_TRUE(appended) << imap_error_text(appended.error());
  EXPECT_EQ(appended->status.code->name, "APPENDUID");
  EXPECT_EQ(appended->status.code->set, "1");

  // UID 2 is still in INBOX after the move, so the missing target folder is what makes this fail.
  auto copy_missing = c.command("UID COPY", {imap::atom("2"), imap::str("Nowhere")});
  ASSERT_FALSE(copy_missing);
  EXPECT_EQ(copy_missing.error().code.value().name, "TRYCREATE");
  auto missing = c.command("SELECT", {imap::str("No such folder")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ImapFailure::Kind::no);
  EXPECT_THAT(imap_error_text(missing.error()), HasSubstr("The server said: Mailbox doesn't exist: No such folder"));
  EXPECT_EQ(classify_imap_failure(copy_missing.error()).kind, RemoteFailure::Kind::refused);
}

TEST(ImapClientDovecot, OverQuotaIsLater) {
  // A limit of one message per user would upset the other tests, so this one does not use the
  // shared server.
  t::Dovecot server({.extra_config = "mail_plugins = $mail_plugins quota\n"
                                     "plugin {\n  quota = count:User quota\n  quota_rule = *:messages=1\n"
                                     "  quota_vsizes = yes\n}\n"});
  ImapSession s = lt::session_at(lt::loopback(server.imap_port()), "alice", Password{"alice-pass"}, quick);
  ASSERT_TRUE(s.client.append("INBOX", {}, t::test_message("fits")));
  // Dovecot refuses an APPEND over quota before it asks for the message.
  auto append = s.client.append("INBOX", {}, t::test_message("too many"));
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().kind, ImapFailure::Kind::append_not_taken);
  // OVERQUOTA is not a code the parser reads into a ResponseCode, so it stays at the front of the
  // text, brackets included.
  EXPECT_THAT(append.error().detail, ::testing::StartsWith("[OVERQUOTA] "));
  EXPECT_EQ(classify_append_failure(append.error()).kind, AppendFailure::Kind::not_taken);
  // A copy over quota is a NO after the command, with the code in its text.
  ASSERT_TRUE(s.client.command("SELECT", {imap::str("INBOX")}));
  auto over = s.client.command("UID COPY", {imap::atom("1"), imap::str("Archive")});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ImapFailure::Kind::no);
  EXPECT_THAT(over.error().text, ::testing::StartsWith("[OVERQUOTA] "));
  // Unlike the refused APPEND above, this failure has kind `no`, and both classifiers put it under
  // `later`.
  EXPECT_EQ(classify_imap_failure(over.error()).kind, RemoteFailure::Kind::later);
  EXPECT_EQ(classify_append_failure(over.error()).kind, AppendFailure::Kind::later);
}

TEST(ImapClientDovecot, OddStringsGoAsLiterals) {
  t::Dovecot& server = t::shared_dovecot();
  const std::string user = fresh_user("literal");
  ImapSession s = lt::fresh_user_session(server, user, quick);
  // Quotes, backslashes, 8-bit bytes and a line break: none may break the
  // command line. Dovecot takes the first, and answers the others with a
  // NO of its own, which shows it read the whole command.
  struct Case {
    std::string name;
    bool taken;
  };
  // The first name can be sent quoted with escapes; 8-bit bytes and line breaks need a literal.
  const Case cases[] = {{"Quote \"and\" back\\slash", true}, {"Caf\xc3\xa9", false}, {"Two\r\nLines", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = s.client.command("CREATE", {imap::str(c.name)});
    EXPECT_EQ(created.has_value(), c.taken);
    if (!created) {
      EXPECT_EQ(created.error().kind, ImapFailure::Kind::no) << imap_error_text(created.error());
    }
  }
  EXPECT_TRUE(s.client.command("SELECT", {imap::str(cases[0].name)}));
  server.deliver(user, "INBOX", t::test_message("Caf\xc3\xa9 au lait"));
  ASSERT_TRUE(s.client.command("SELECT", {imap::str("INBOX")}));
  // The search key holds UTF-8 bytes, so the command has to name the charset before it.
  auto found = s.client.command("UID SEARCH", {imap::atom("CHARSET UTF-8 SUBJECT"), imap::str("Caf\xc3\xa9")});
  ASSERT_TRUE(found) << imap_error_text(found.error());
  EXPECT_THAT(find(*found, Untagged::Kind::search)->search, ElementsAre(1));
  // The explicit length keeps the NUL and what follows it; without it the string would end after
  // "a".
  auto nul = s.client.command("SELECT", {imap::str(std::string("a\0b", 3))});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, ImapFailure::Kind::invalid_argument);
  EXPECT_EQ(imap_error_text(nul.error()),
            "Invalid character \\0 in argument 'a" + std::string(1, '\0') + "b' of command 'SELECT'");
  // The argument is refused for the same reason as above, but a secret's text must not appear in
  // the sentence.
  auto secret = s.client.command("LOGIN", {imap::str("x"), imap::secret(std::string("pa\0ss", 5))});
  EXPECT_THAT(imap_error_text(secret.error()), Not(HasSubstr("pa")));
  // The session still works after the refused arguments.
  EXPECT_TRUE(s.client.command("NOOP"));
}

TEST(ImapClientScripted, UnsolicitedResponsesInsideAnyCommand) {
  // Steps run in order. In the second exchange "A\r\nB" is 4 bytes, hence {4}; the client waits
  // for the "+" line, sends those bytes, and the empty expect() then reads the end of the command
  // line.
  t::ScriptedServer server({
      t::say("* OK hi"),
      t::expect("a1 NOOP"),
      t::say("* 4 EXISTS"),
      t::say("* 2 EXPUNGE"),
      t::say("* 3 FETCH (FLAGS (\\Seen))"),
      t::say("a1 OK done"),
      t::expect("a2 SELECT {4}"),
      t::say("* 1 RECENT"),
      t::say("+ go on"),
      t::read_bytes(4),
      t::expect(""),
      t::say("* OK [UIDVALIDITY 7] ok"),
      t::say("a2 OK [READ-WRITE] selected"),
      t::expect("a3 NOOP"),
      t::say("a9 OK not yours"),
      t::expect("a4 NOOP"),
      t::say("* BYE going away"),
      t::drop(),
  });
  auto stream = net::Stream::connect("127.0.0.1", server.port(), {.read = 3000ms});
  ASSERT_TRUE(stream);
  imap::ImapClient c(net::BufferedStream(std::move(*stream)));
  ASSERT_TRUE(c.read_greeting());
  auto noop = c.command("NOOP");
  ASSERT_TRUE(noop);
  // EXISTS, EXPUNGE and FETCH were not asked for by NOOP, yet the default Keep holds on to them.
  ASSERT_EQ(noop->untagged.size(), 3u);
  EXPECT_EQ(noop->untagged[2].fetch->flags.value().at(0), "\\Seen");
  auto sel = c.command("SELECT", {imap::str("A\r\nB")});
  ASSERT_TRUE(sel) << imap_error_text(sel.error());
  EXPECT_EQ(sel->untagged.size(), 2u);  // RECENT before the continuation is kept
  // Entries 0 and 1 are the two command lines; the literal's bytes come next.
  EXPECT_EQ(server.received().at(2), "A\r\nB");
  // The script answers a3 with tag a9. The failed command has used up its tag, so the next one
  // goes out as a4.
  auto mismatch = c.command("NOOP");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, ImapFailure::Kind::tag_mismatch);
  EXPECT_EQ(classify_imap_failure(mismatch.error()).kind, RemoteFailure::Kind::failed);
  auto bye = c.command("NOOP");
  ASSERT_FALSE(bye);
  EXPECT_EQ(imap_error_text(bye.error()), "Bye Response: going away");
}

TEST(ImapClientScripted, AppendNotContinued) {
  // The script never sends a "+" line, so the message itself is not asked for; the tagged NO comes
  // in its place.
  t::ScriptedServer server({t::say("* OK hi"), t::expect("a1 APPEND Sent (\\Seen) {"),
                            t::say("a1 NO [TRYCREATE] Mailbox doesn't exist: Sent")});
  auto stream = net::Stream::connect("127.0.0.1", server.port(), {.read = 3000ms});
  ASSERT_TRUE(stream);
  imap::ImapClient c(net::BufferedStream(std::move(*stream)));
  ASSERT_TRUE(c.read_greeting());
  auto r = c.append("Sent", {"\\Seen"}, "Subject: x\r\n\r\nbody\r\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ImapFailure::Kind::append_not_taken);
  // The sentence is a fixed one and leaves out the server's own words.
  EXPECT_EQ(imap_error_text(r.error()), "Could not append mail to mailbox");
  EXPECT_EQ(classify_append_failure(r.error()).kind, AppendFailure::Kind::not_taken);
}

}  // namespace
}  // namespace pelgo
