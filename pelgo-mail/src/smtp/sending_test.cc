/*
 * Checks mail sending at three depths. Some tests build a message, send it through a real Postfix
 * and read the delivered copy back from Dovecot, parsed with GMime; others run the client against
 * a scripted server that plays one fixed conversation; the rest check settings and payload text
 * with no connection. The real servers are shared, so a delivered message is found by its
 * Message-ID and not by its place in an inbox. Scripted tests make a transport first, usually
 * change its time-out, and then hand it to smtp_send or smtp_test. Most failures are compared with
 * the exact sentence the user would read, so rewording one in the client means changing it here
 * too.
 */
#include <gmime/gmime.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "smtp/client.h"
#include "smtp/smtp.h"
#include "support/postfix.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "util/codec.h"

namespace pelgo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::MailServers;
using testing::ScriptedServer;
using testing::expect;
using testing::read_line;
using testing::say;
using testing::silence;

// A server that answers gets seconds (the machine may be busy); a silent
// one is given up on quickly.
constexpr auto patient = std::chrono::milliseconds(5000);
// Used where the time-out is itself the expected result, so such a test lasts about this long
// instead of the full patient wait.
constexpr auto hasty = std::chrono::milliseconds(300);

// Every TLS client here trusts the CA the test servers' certificates come
// from, and nothing else changes.
const bool trusted = (testing::shared_test_ca().trust(), true);

// The user "alice" differs from the email address on purpose: a test can tell which of the two was
// used to sign in. Host and security are stored exactly as passed, blanks and letter case
// included, because several cases depend on how smtp_transport reads them.
AccountConfig account_for(std::uint16_t port, std::string security, std::string host = "localhost") {
  AccountConfig a;
  a.email = "alice@example.org";
  a.name = "Alice Example";
  a.user = "alice";
  a.smtp = {.host = std::move(host), .port = port, .security = std::move(security)};
  return a;
}

// The same secret is the default in plain_session, whose script compares the encoded sign-in;
// change both together.
const Credential alice_password = Password{"alice-pass"};

// One set of servers serves the whole run, so inboxes keep the messages of earlier tests.
MailServers& servers() { return testing::shared_mail_servers(); }

// Returns the text after "name: " up to the line end, so a folded header yields its first line
// only. The name goes into the pattern unescaped and is matched with its letter case, so it must
// hold no regex characters. The search takes the first match and gives "" when there is none.
std::string header_value(const std::string& bytes, const std::string& name) {
  std::smatch m;
  if (std::regex_search(bytes, m, std::regex("(^|\r?\n)" + name + ": ([^\r\n]*)"))) return m[2].str();
  return "";
}

// The delivered copy of a message in a user's inbox, found by its
// Message-ID; empty when it does not arrive within the deadline.
std::string delivered(const std::string& user, const std::string& message_id) {
  const auto& dovecot = servers().dovecot;
  std::string uid;
  // The result of the wait is not looked at: uid stays empty unless a look succeeded, and that is
  // what decides below.
  testing::wait_until(
      [&] {
        std::string out;
        // The flow format prints fields as key=value, which is what the "uid=" pattern relies on.
        // Searching by Message-ID keeps messages from other tests out of the result.
        dovecot.doveadm({"-f", "flow", "fetch", "-u", user, "uid", "mailbox", "INBOX", "header", "Message-ID",
                         message_id},
                        &out);
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("uid=(\\d+)"))) {
          // Each look is a doveadm run; a few a second are plenty.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return false;
        }
        uid = m[1].str();
        return true;
      },
      std::chrono::seconds(20));
  if (uid.empty()) return "";
  std::string out;
  // The uid found above picks exactly one message, and "text" asks for its headers and body
  // together.
  dovecot.doveadm({"fetch", "-u", user, "text", "mailbox", "INBOX", "uid", uid}, &out);
  // doveadm prints the label "text:" on a line of its own before the message. Skipping 6
  // characters (five for the label, one for the line feed) leaves the message; without the label
  // the whole output is returned, which helps when a check fails.
  const auto start = out.find("text:\n");
  return start == std::string::npos ? out : out.substr(start + 6);
}

// unique_ptr does not call its deleter for a null pointer, so a message that could not be parsed
// needs no special handling.
struct Unref {
  void operator()(void* p) const { g_object_unref(p); }
};
using MessagePtr = std::unique_ptr<GMimeMessage, Unref>;

// The parser and the message hold their own references to what they need, so the two unrefs drop
// just the ones taken here. The result is null when no message could be made, and callers must
// test it before use.
MessagePtr parse(const std::string& bytes) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  MessagePtr m(g_mime_parser_construct_message(parser, nullptr));
  g_object_unref(parser);
  g_object_unref(stream);
  return m;
}

// Gives a part's content with its transfer encoding undone, so base64 comes back as the original
// bytes. The object must be a leaf part, not a multipart. The wrapper is borrowed from the part
// and must not be released here.
std::string part_bytes(GMimeObject* object) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(wrapper, out);
  GByteArray* b = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  // The byte array belongs to the stream, so it is copied before the stream is released. Passing
  // the length keeps zero bytes, which the attachment test contains.
  std::string s(reinterpret_cast<const char*>(b->data), b->len);
  g_object_unref(out);
  return s;
}

// Lists the bare addresses of one header in the order written, without display names. The list
// belongs to the message and is not released. Each entry is taken as a single mailbox, so a
// message with an address group does not suit this helper.
std::vector<std::string> addresses(GMimeMessage* m, GMimeAddressType kind) {
  std::vector<std::string> out;
  InternetAddressList* list = g_mime_message_get_addresses(m, kind);
  for (int i = 0; i < internet_address_list_length(list); ++i)
    out.push_back(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(internet_address_list_get_address(list, i))));
  return out;
}

// Each field brings a difficulty: the subject has letters outside ASCII, the text has a line
// starting with a dot and a line that is only a dot, the HTML adds a second body, and the Bcc
// recipient must stay out of what the others read.
Draft lunch_draft() {
  Draft d;
  d.to = {{"Bob", "bob@example.org"}};
  d.cc = {{"", "carol@example.org"}};
  d.bcc = {{"", "dave@example.org"}};
  d.subject = "Lunch – Grüße";
  d.text = "See you at noon.\n.hidden line\n.\nlast line\n";
  d.html = "<p>See you at <b>noon</b>.</p>";
  return d;
}

TEST(RealSmtp, SentMessageArrivesAndReadsBackWhole) {
  auto& s = servers();
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // 7 and 256 share no factor, so the values run through all 256 bytes before repeating, and 3000
  // of them cover the set more than eleven times. Zero bytes, bare CR and LF and dots are
  // therefore all in the attachment.
  for (int i = 0; i < 3000; ++i) png += static_cast<char>(i * 7 % 256);
  auto message = build_message_to_send(account_for(s.postfix.submission_port(), "starttls"), lunch_draft(),
                                       {{"dot.png", "image/png", png}}, std::nullopt);
  ASSERT_TRUE(message) << message.error();
  // Read from the bytes before sending, since this is the key by which the three delivered copies
  // are found.
  const std::string id = header_value(message->bytes, "Message-ID");
  ASSERT_TRUE(send_mail(account_for(s.postfix.submission_port(), "starttls"), alice_password, *message)) << s.postfix.log_tail();

  // Each of To, Cc and Bcc gets it; none sees a Bcc header.
  for (const std::string user : {"bob", "carol", "dave"}) {
    SCOPED_TRACE(user);
    const std::string raw = delivered(user, id);
    ASSERT_FALSE(raw.empty()) << s.postfix.log_tail();
    // Looks through the entire raw copy, so a trace header naming the Bcc recipient would fail
    // too, and dave's own copy is held to the same rule.
    EXPECT_THAT(raw, Not(HasSubstr("dave@")));
    EXPECT_THAT(raw, Not(::testing::ContainsRegex("(^|\n)Bcc:")));
    EXPECT_THAT(raw, HasSubstr("with ESMTPSA id"));  // signed in, over TLS
    auto m = parse(raw);
    ASSERT_TRUE(m);
    EXPECT_STREQ(g_mime_message_get_subject(m.get()), "Lunch – Grüße");
    EXPECT_THAT(addresses(m.get(), GMIME_ADDRESS_TYPE_FROM), ElementsAre("alice@example.org"));
    EXPECT_THAT(addresses(m.get(), GMIME_ADDRESS_TYPE_TO), ElementsAre("bob@example.org"));
    EXPECT_THAT(addresses(m.get(), GMIME_ADDRESS_TYPE_CC), ElementsAre("carol@example.org"));
    // The expected nesting is an outer multipart whose part 0 is another multipart with the text
    // and HTML bodies, and whose part 1 is the attachment. Checking the type before each cast
    // stops the test before a wrong cast is used.
    GMimeObject* mixed = g_mime_message_get_mime_part(m.get());
    ASSERT_TRUE(GMIME_IS_MULTIPART(mixed));
    GMimeObject* alt = g_mime_multipart_get_part(GMIME_MULTIPART(mixed), 0);
    ASSERT_TRUE(GMIME_IS_MULTIPART(alt));
    // Lines that begin with a dot survive the dot-stuffing both ways.
    std::string text = part_bytes(g_mime_multipart_get_part(GMIME_MULTIPART(alt), 0));
    // The text travels with CR LF line ends while the draft was written with LF, so they are
    // brought back to LF before comparing.
    text = std::regex_replace(text, std::regex("\r\n"), "\n");
    EXPECT_EQ(text, "See you at noon.\n.hidden line\n.\nlast line\n");
    GMimeObject* file = g_mime_multipart_get_part(GMIME_MULTIPART(mixed), 1);
    EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(file)), "dot.png");
    // Compares the decoded bytes with the original, so a single byte altered on the way fails
    // here.
    EXPECT_EQ(part_bytes(file), png);
  }
}

// Sends one message per setting and reads from the Received header how Postfix saw the session. In
// that header ESMTPSA means signed in over TLS and ESMTPA signed in without it, so the check rests
// on the server's record and not on the client's claim.
TEST(RealSmtp, EachSecurityReachesTheServerItNames) {
  auto& s = servers();
  struct Case {
    std::uint16_t port;
    std::string security, host, received;  // how Postfix recorded the session
  };
  // The second case reaches the server by IP address, so the certificate must be valid for that
  // too. The third has blanks around the host, which have to be trimmed before connecting.
  const Case cases[] = {
      {s.postfix.smtps_port(), "tls", "localhost", "ESMTPSA"},
      {s.postfix.smtps_port(), "", "127.0.0.1", "ESMTPSA"},  // not 25/143/587: TLS from the start
      {s.postfix.submission_port(), "starttls", " localhost ", "ESMTPSA"},
      // Plain text to the machine itself, never upgraded though offered.
      {s.postfix.plain_port(), "none", "localhost", "ESMTPA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.security + " " + std::to_string(c.port));
    const AccountConfig a = account_for(c.port, c.security, c.host);
    Draft d;
    d.to = {{"", "bob@example.org"}};
    d.subject = "security " + c.security;
    auto m = build_message_to_send(a, d, {}, std::nullopt);
    ASSERT_TRUE(m);
    ASSERT_TRUE(send_mail(a, alice_password, *m)) << s.postfix.log_tail();
    const std::string raw = delivered("bob", header_value(m->bytes, "Message-ID"));
    // An undelivered message gives an empty string, which fails here as well. The words around the
    // protocol name make the whole name match, not a part of it.
    EXPECT_THAT(raw, HasSubstr("with " + c.received + " id"));
    // The connection test must agree with a real send: the same account and password have just
    // delivered a message.
    EXPECT_TRUE(test_smtp(a, alice_password));
  }
}

TEST(RealSmtp, WrongPasswordIsTheServersOwn535) {
  auto& s = servers();
  const AccountConfig a = account_for(s.postfix.submission_port(), "starttls");
  Draft d;
  d.to = {{"", "bob@example.org"}};
  auto m = build_message_to_send(a, d, {}, std::nullopt);
  ASSERT_TRUE(m);
  const Credential wrong = Password{"not-alices"};
  const auto sent = send_mail(a, wrong, *m);
  ASSERT_FALSE(sent);
  // The sentence before the code is the client's; from 535 on it is Postfix's own reply. The next
  // check looks for the reply's wording apart from the mechanism details that may stand before it.
  EXPECT_THAT(sent.error(), StartsWith("localhost refused the user name or password for sending. 535 5.7.8 "));
  EXPECT_THAT(sent.error(), HasSubstr("authentication failed"));
  const auto tested = test_smtp(a, wrong);
  ASSERT_FALSE(tested);
  EXPECT_THAT(tested.error(), StartsWith("localhost refused the user name or password for sending. 535"));

  // LOGIN, the second choice, against the same real server.
  for (const auto& [credential, ok] : {std::pair<Credential, bool>{alice_password, true}, {wrong, false}}) {
    auto t = smtp_transport(a, credential);
    ASSERT_TRUE(t);
    // Replacing the list forces LOGIN. With the usual PLAIN, LOGIN order PLAIN would be tried
    // first against a server offering both.
    t->mechanisms = {"LOGIN"};
    const auto r = smtp_test(*t);
    EXPECT_EQ(r.has_value(), ok);
    // error() may be read only when the result holds no value, hence the guard.
    if (!ok) {
      EXPECT_THAT(r.error(), StartsWith("localhost refused the user name or password for sending. 535"));
    }
  }
}

TEST(ScriptedSmtp, CertificateIsCheckedForTheName) {
  testing::ScriptedServerOptions options;
  options.implicit_tls = true;
  // Issued by the CA the clients trust but for another name, so the name is the one thing wrong
  // with it. A failure then shows that the host is compared, not merely the issuer.
  options.cert = testing::shared_test_ca().issue("elsewhere", {"DNS:mail.elsewhere.example"});
  ScriptedServer server({say("220 scripted"), silence()}, options);
  auto t = smtp_transport(account_for(server.port(), "tls"), alice_password);
  ASSERT_TRUE(t);
  t->timeout = patient;
  const auto tested = smtp_test(*t);
  ASSERT_FALSE(tested);
  // Only the start is compared, because the remainder describes the TLS failure in words this test
  // does not fix.
  EXPECT_THAT(tested.error(), StartsWith("Could not send through localhost: the secure connection failed: "));
}

// Checks how a stored port and security text become a port and an encryption. Port 0 turns into
// 465 whatever the security is. An empty or unknown text lets the port decide: 25, 143 and 587
// give STARTTLS, the others here give TLS.
TEST(SmtpTransport, SecurityAndPortFromTheSettings) {
  struct Case {
    std::uint16_t stored;
    std::string security;
    std::uint16_t port;
    SmtpEncryption encryption;
  };
  // "TLS" is paired with 587 because there the outcomes differ: read as "tls" it would give TLS
  // from the start, while as unknown text it falls back to the port and gives STARTTLS. On 465
  // both readings would look alike.
  const Case cases[] = {
      {0, "", 465, SmtpEncryption::tls},          {587, "", 587, SmtpEncryption::starttls},
      {25, "", 25, SmtpEncryption::starttls},     {143, "", 143, SmtpEncryption::starttls},
      {2525, "", 2525, SmtpEncryption::tls},      {465, "starttls", 465, SmtpEncryption::starttls},
      {587, "tls", 587, SmtpEncryption::tls},     {587, "TLS", 587, SmtpEncryption::starttls},  // exact text only
      {0, "none", 465, SmtpEncryption::none},     {465, "bogus", 465, SmtpEncryption::tls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " " + c.security);
    auto t = smtp_transport(account_for(c.stored, c.security), alice_password);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->encryption, c.encryption);
    // Certificate parameters must exist exactly when encryption is used, STARTTLS included.
    EXPECT_EQ(t->tls.has_value(), c.encryption != SmtpEncryption::none);
    EXPECT_EQ(t->timeout, std::chrono::seconds(60));
  }
}

TEST(SmtpTransport, RefusalsBeforeAnyConnection) {
  struct Case {
    std::string host, security, sentence;
  };
  const Case cases[] = {
      {"   ", "tls", "This account has no SMTP server to send through."},
      {"", "none", "This account has no SMTP server to send through."},
      {"mail.example.org", "none", "PelgoMail will not send a password over an unencrypted connection."},
      {"LOCALHOST", "none", "PelgoMail will not send a password over an unencrypted connection."},
      {"127.0.0.2", "none", "PelgoMail will not send a password over an unencrypted connection."},
      {"bad host!", "tls", "Could not set up encryption for bad host!: it is not a valid server name."},
      {"mail..example.org", "", "Could not set up encryption for mail..example.org: it is not a valid server name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto a = account_for(587, c.security, c.host);
    auto t = smtp_transport(a, alice_password);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), c.sentence);
    // The content does not matter here, as the settings are refused before the message is used.
    OutgoingMessage m{"x", {"alice@example.org", {"bob@example.org"}}};
    // Sending and testing must give the very sentence smtp_transport gave, so the user reads the
    // same reason on either path.
    EXPECT_EQ(send_mail(a, alice_password, m).error(), c.sentence);
    EXPECT_EQ(test_smtp(a, alice_password).error(), c.sentence);
  }
  for (const std::string host : {"127.0.0.1", "::1", "localhost"})
    EXPECT_TRUE(smtp_transport(account_for(25, "none", host), alice_password)) << host;
}

TEST(SmtpTransport, LoginNameAndMechanisms) {
  AccountConfig a = account_for(465, "tls");
  a.user = " Alice ";  // as stored, not trimmed
  auto t = smtp_transport(a, alice_password);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->login, " Alice ");
  EXPECT_THAT(t->mechanisms, ElementsAre("PLAIN", "LOGIN"));
  // With no user stored, the email address becomes the login. A token allows XOAUTH2 alone, so it
  // can never be offered as a password.
  a.user.clear();
  t = smtp_transport(a, AccessToken{"tok"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->login, "alice@example.org");
  EXPECT_THAT(t->mechanisms, ElementsAre("XOAUTH2"));
}

// A scripted server speaking plain text on loopback, signed into with
// AUTH PLAIN; `after_auth` is the rest of the conversation.
std::vector<testing::ScriptStep> plain_session(std::vector<testing::ScriptStep> after_auth,
                                               const std::string& login = "alice", const std::string& secret = "alice-pass") {
  // PLAIN sends a zero byte, the login, a zero byte and the secret in one base64 text: for the
  // defaults 1 + 5 + 1 + 10 = 17 bytes, hence 24 characters. The first zero is built with
  // std::string(1, '\0') because the literal "\0" would convert to an empty string. In the EHLO
  // answer "250-" marks a line with more to follow and "250 " the last one.
  std::vector<testing::ScriptStep> s = {
      say("220 scripted ESMTP"), expect("EHLO "), say("250-scripted"), say("250-AUTH PLAIN LOGIN"),
      say("250 8BITMIME"),       expect("AUTH PLAIN " + base64_encode(std::string(1, '\0') + login + '\0' + secret)),
      say("235 2.7.0 Authentication successful")};
  s.insert(s.end(), after_auth.begin(), after_auth.end());
  return s;
}

// Two recipients mean two RCPT commands, bob before carol; a script that goes as far as DATA must
// answer both.
OutgoingMessage tiny_message() {
  return {"Subject: x\r\n\r\nhi\r\n", {"alice@example.org", {"bob@example.org", "carol@example.org"}}};
}

// Goes through smtp_transport and smtp_send instead of send_mail, which has no way to pass a
// shorter time-out. Settings refused by smtp_transport come back as the send's own error.
Status send_scripted(const ScriptedServer& server, const OutgoingMessage& m, std::string security = "none",
                     const Credential& credential = alice_password, std::chrono::milliseconds wait = patient) {
  AccountConfig a = account_for(server.port(), std::move(security));
  auto t = smtp_transport(a, credential);
  if (!t) return std::unexpected(t.error());
  t->timeout = wait;
  return smtp_send(*t, m);
}

TEST(ScriptedSmtp, ServerAnswersBecomeTheirSentences) {
  struct Case {
    std::string name;
    std::vector<testing::ScriptStep> after_auth;
    std::string sentence;
    std::chrono::milliseconds wait = patient;
  };
  const std::vector<testing::ScriptStep> to_rcpt = {expect("MAIL FROM:<alice@example.org>"), say("250 2.1.0 Ok"),
                                                    expect("RCPT TO:<bob@example.org>")};
  // Appends to a copy, so the shared opening up to bob's RCPT stays the same for the next case.
  auto with = [&](std::vector<testing::ScriptStep> tail) {
    auto s = to_rcpt;
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
  };
  // A 5xx reply is worded as a refusal by the server and a 4xx as a send that did not work, while
  // 535 gets the sign-in sentence even at MAIL. A reply of several lines becomes one: the code is
  // kept once and the texts are joined by a blank, so "554-5.7.1 Message refused" and "554 5.7.1
  // see the policy" read "554 5.7.1 Message refused 5.7.1 see the policy".
  const Case cases[] = {
      {"550 at RCPT", with({say("550 5.1.1 <bob@example.org>: Recipient address rejected")}),
       "localhost would not send it: 550 5.1.1 <bob@example.org>: Recipient address rejected"},
      {"451 at RCPT", with({say("451 4.3.0 Try again later")}),
       "Could not send through localhost: 451 4.3.0 Try again later"},
      {"multi-line 554", with({say("554-5.7.1 Message refused"), say("554 5.7.1 see the policy")}),
       "localhost would not send it: 554 5.7.1 Message refused 5.7.1 see the policy"},
      {"550 after DATA",
       with({say("250 Ok"), expect("RCPT TO:<carol@example.org>"), say("250 Ok"), expect("DATA"),
             say("354 End data with <CR><LF>.<CR><LF>"), expect("Subject: x"), read_line(), expect("hi"),
             expect("."), say("550 5.7.1 Spam")}),
       "localhost would not send it: 550 5.7.1 Spam"},
      {"535 at MAIL", {expect("MAIL FROM:"), say("535 5.7.8 Session expired")},
       "localhost refused the user name or password for sending. 535 5.7.8 Session expired"},
      {"server closes", {expect("MAIL FROM:"), testing::drop()},
       "Could not send through localhost: the server closed the connection."},
      {"silence", {silence()}, "Could not send through localhost: the server did not answer in time.", hasty},
      {"garbage", {expect("MAIL FROM:"), say("hello there")},
       "Could not send through localhost: the server's answer could not be read: hello there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A script is one conversation from the greeting on, so each case gets a server of its own.
    ScriptedServer server(plain_session(c.after_auth));
    const auto sent = send_scripted(server, tiny_message(), "none", alice_password, c.wait);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.sentence);
  }
}

TEST(ScriptedSmtp, DeliversWithDotStuffingAndQuits) {
  // The script lists what the wire must carry: ".dot" becomes "..dot" and a lone "." becomes "..",
  // while "mid.dle" stays, since only a dot at the start of a line is doubled. The read_line()
  // takes the blank line between header and body.
  ScriptedServer server(plain_session({expect("MAIL FROM:<alice@example.org>"), say("250 Ok"),
                                       expect("RCPT TO:<bob@example.org>"), say("250 Ok"),
                                       expect("RCPT TO:<carol@example.org>"), say("250 Ok"), expect("DATA"),
                                       say("354 go"), expect("Subject: x"), read_line(), expect("..dot"),
                                       expect("mid.dle"), expect(".."), expect("last"), expect("."),
                                       say("250 2.0.0 Ok: queued"), expect("QUIT"), say("221 Bye")}));
  OutgoingMessage m = tiny_message();
  // Without an added line end the closing dot would follow "last" directly and the server would go
  // on waiting for the end of the data.
  m.bytes = "Subject: x\r\n\r\n.dot\r\nmid.dle\r\n.\r\nlast";  // no final line end
  EXPECT_TRUE(send_scripted(server, m));
  // The send succeeding is not enough; this also waits for the script to reach its end, past QUIT.
  EXPECT_TRUE(server.wait_done());
}

TEST(ScriptedSmtp, TheMessageIsSentAtDatasAnswerAndQuitIsNotWaitedFor) {
  // Told once, at the 250 and before QUIT; the goodbye never comes and
  // the send is over all the same, long before the read limit.
  ScriptedServer server(plain_session({expect("MAIL FROM:"), say("250 Ok"), expect("RCPT TO:"), say("250 Ok"),
                                       expect("RCPT TO:"), say("250 Ok"), expect("DATA"), say("354 go"),
                                       expect("Subject: x"), read_line(), expect("hi"), expect("."),
                                       say("250 2.0.0 Ok: queued"), expect("QUIT"), silence()}));
  auto t = smtp_transport(account_for(server.port(), "none"), alice_password);
  ASSERT_TRUE(t);
  // So long that a client waiting for the answer to QUIT would visibly hang here instead of
  // passing after a short time-out.
  t->timeout = std::chrono::hours(1);
  std::vector<std::vector<std::string>> told;  // what the server had received at each call
  // The callback runs inside smtp_send, and copying the received lines there freezes what the
  // server had seen at that moment.
  EXPECT_TRUE(smtp_send(*t, tiny_message(), [&] { told.push_back(server.received()); }));
  ASSERT_EQ(told.size(), 1u);
  // The closing dot is the last line received, which places the call before QUIT.
  EXPECT_EQ(told[0].back(), ".");
  EXPECT_TRUE(server.wait_done());

  // Refused at DATA: never told.
  ScriptedServer refusing(plain_session({expect("MAIL FROM:"), say("250 Ok"), expect("RCPT TO:"), say("250 Ok"),
                                         expect("RCPT TO:"), say("250 Ok"), expect("DATA"), say("354 go"),
                                         expect("Subject: x"), read_line(), expect("hi"), expect("."),
                                         say("554 5.7.1 Rejected")}));
  bool refused_told = false;
  auto r = smtp_transport(account_for(refusing.port(), "none"), alice_password);
  ASSERT_TRUE(r);
  r->timeout = patient;
  // The whole message was transferred here, yet the final answer is a refusal, so the accepted
  // callback must stay silent.
  EXPECT_EQ(smtp_send(*r, tiny_message(), [&] { refused_told = true; }).error(),
            "localhost would not send it: 554 5.7.1 Rejected");
  EXPECT_FALSE(refused_told);
}

TEST(ScriptedSmtp, StartTlsRequiredAndNeverSkipped) {
  // Offered: the client upgrades, greets again and signs in over TLS only.
  {
    // The first EHLO answer offers STARTTLS and no AUTH; the mechanisms appear only in the second,
    // after the upgrade. The client therefore has to greet again and use the new answer.
    ScriptedServer server({say("220 scripted"), expect("EHLO "), say("250-scripted"), say("250 STARTTLS"),
                           expect("STARTTLS"), say("220 2.0.0 Ready"), testing::start_tls(), expect("EHLO "),
                           say("250-scripted"), say("250 AUTH PLAIN"), expect("AUTH PLAIN "), say("235 ok"),
                           expect("NOOP"), say("250 ok"), expect("QUIT"), say("221 bye")});
    AccountConfig a = account_for(server.port(), "starttls");
    auto t = smtp_transport(a, alice_password);
    ASSERT_TRUE(t);
    t->timeout = patient;
    EXPECT_TRUE(smtp_test(*t));
  }
  // Lines sent in the clear behind the 220 are never read as if they had
  // come over TLS.
  {
    // The 554 line arrives together with the 220. If it stayed in the client's buffer, it would be
    // taken for the answer to the second EHLO and the test would fail; success means it was
    // dropped at the upgrade.
    ScriptedServer server({say("220 scripted"), expect("EHLO "), say("250-scripted"), say("250 STARTTLS"),
                           expect("STARTTLS"), testing::say_raw("220 2.0.0 Ready\r\n554 5.7.0 injected\r\n"),
                           testing::start_tls(), expect("EHLO "), say("250-scripted"), say("250 AUTH PLAIN"),
                           expect("AUTH PLAIN "), say("235 ok"), expect("NOOP"), say("250 ok"), expect("QUIT"),
                           say("221 bye")});
    auto t = smtp_transport(account_for(server.port(), "starttls"), alice_password);
    ASSERT_TRUE(t);
    t->timeout = patient;
    EXPECT_TRUE(smtp_test(*t));
  }
  // Not offered: no password goes out in the clear.
  {
    // AUTH is offered although STARTTLS is not, so signing in would be possible. The client has to
    // stop because the account asks for encryption.
    ScriptedServer server({say("220 scripted"), expect("EHLO "), say("250-scripted"), say("250 AUTH PLAIN LOGIN"),
                           silence()});
    const auto sent = send_scripted(server, tiny_message(), "starttls");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(),
              "Could not send through localhost: the server does not offer encryption (STARTTLS), which this "
              "account requires.");
    for (const std::string& line : server.received()) EXPECT_THAT(line, Not(StartsWith("AUTH")));
  }
  // Plain text on purpose: never upgraded, even when offered.
  {
    // The script has no TLS step and expects AUTH right after the greeting, so a STARTTLS command
    // would not fit it.
    ScriptedServer server({say("220 scripted"), expect("EHLO "), say("250-scripted"), say("250-STARTTLS"),
                           say("250 AUTH PLAIN"), expect("AUTH PLAIN "), say("235 ok"), expect("NOOP"),
                           say("250 ok"), expect("QUIT"), say("221 bye")});
    auto t = smtp_transport(account_for(server.port(), "none"), alice_password);
    ASSERT_TRUE(t);
    t->timeout = patient;
    EXPECT_TRUE(smtp_test(*t));
  }
}

TEST(ScriptedSmtp, LoginNameAndMechanismChoice) {
  // LOGIN when PLAIN is not offered; the account's user as stored.
  {
    // LOGIN sends the name and the secret as two separate base64 lines, each after a 334. The
    // blanks around the name are part of what is encoded, so trimming it would break the match.
    ScriptedServer server({say("220 scripted"), expect("EHLO "), say("250-scripted"), say("250 AUTH LOGIN"),
                           expect("AUTH LOGIN"), say("334 VXNlcm5hbWU6"), expect(base64_encode(" Alice ")),
                           say("334 UGFzc3dvcmQ6"), expect(base64_encode("alice-pass")), say("235 ok"),
                           expect("NOOP"), say("250 ok"), expect("QUIT"), say("221 bye")});
    AccountConfig a = account_for(server.port(), "none");
    a.user = " Alice ";
    auto t = smtp_transport(a, alice_password);
    t->timeout = patient;
    EXPECT_TRUE(smtp_test(*t));
  }
  // The email address when the user is empty.
  {
    // plain_session is given the email address as login, so the sign-in line matches only if the
    // empty user was replaced by it.
    ScriptedServer server(plain_session({expect("NOOP"), say("250 ok"), expect("QUIT"), say("221 bye")},
                                        "alice@example.org"));
    AccountConfig a = account_for(server.port(), "none");
    a.user.clear();
    auto t = smtp_transport(a, alice_password);
    t->timeout = patient;
    EXPECT_TRUE(smtp_test(*t));
  }
  // No mechanism in common: nothing is sent.
  {
    ScriptedServer server({say("220 scripted"), expect("EHLO "), say("250-scripted"), say("250 AUTH CRAM-MD5"),
                           silence()});
    const auto sent = send_scripted(server, tiny_message());
    ASSERT_FALSE(sent);
    // The sentence names the mechanisms this credential could have used, here the two for a
    // password.
    EXPECT_THAT(sent.error(), HasSubstr("does not offer a way to sign in that this account can use (PLAIN or LOGIN)"));
  }
}

TEST(ScriptedSmtp, AccessTokenSignsInWithXoauth2Only) {
  // XOAUTH2 is "user=", the login, byte 1, "auth=Bearer ", the token and two bytes of 1, all in
  // base64. The literal is split after the first \x01 because the "a" of "auth" is a hex digit and
  // would be read as part of the escape.
  const std::string answer = base64_encode("user=alice\x01" "auth=Bearer ya29.token\x01\x01");
  {
    // PLAIN and LOGIN are offered too, and XOAUTH2 must still be the one chosen. Refusing the
    // recipient ends the conversation soon after the sign-in has been shown to work.
    ScriptedServer server({say("220 scripted"), expect("EHLO "), say("250-scripted"),
                           say("250 AUTH PLAIN LOGIN XOAUTH2 OAUTHBEARER"), expect("AUTH XOAUTH2 " + answer),
                           say("235 2.7.0 Accepted"), expect("MAIL FROM:<alice@example.org>"), say("250 ok"),
                           expect("RCPT TO:<bob@example.org>"), say("550 no such user")});
    const auto sent = send_scripted(server, tiny_message(), "none", AccessToken{"ya29.token"});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "localhost would not send it: 550 no such user");
  }
  // A refused token: the server's reasons come as a 334, the empty answer
  // gets the final refusal.
  {
    ScriptedServer server({say("220 scripted"), expect("EHLO "), say("250-scripted"), say("250 AUTH XOAUTH2"),
                           expect("AUTH XOAUTH2 "), say("334 eyJzdGF0dXMiOiI0MDEifQ=="), expect(""),
                           say("535-5.7.8 Username and Password not accepted."), say("535 5.7.8 Learn more"),
                           expect("QUIT")});
    const auto sent = send_scripted(server, tiny_message(), "none", AccessToken{"old"});
    ASSERT_FALSE(sent);
    // The 334 text is left out of the sentence; only the two lines of the final 535 are joined
    // into it.
    EXPECT_EQ(sent.error(),
              "localhost refused the user name or password for sending. 535 5.7.8 Username and Password not "
              "accepted. 5.7.8 Learn more");
    // A refused token must not be tried again through PLAIN.
    EXPECT_THAT(server.received(), Not(::testing::Contains(StartsWith("AUTH PLAIN"))));
  }
  // A server without XOAUTH2 never sees the token as a password.
  {
    ScriptedServer server({say("220 scripted"), expect("EHLO "), say("250-scripted"), say("250 AUTH PLAIN LOGIN"),
                           silence()});
    const auto sent = send_scripted(server, tiny_message(), "none", AccessToken{"ya29.token"});
    ASSERT_FALSE(sent);
    // The mechanism named is the token's, not the password pair, which shows that PLAIN and LOGIN
    // were not considered.
    EXPECT_THAT(sent.error(), HasSubstr("(XOAUTH2)"));
  }
}

TEST(ScriptedSmtp, ConnectionTest) {
  // Signed in, but NOOP is not answered as working.
  {
    ScriptedServer server(plain_session({expect("NOOP"), say("502 5.5.1 Command not implemented"),
                                         expect("QUIT"), say("221 bye")}));
    auto t = smtp_transport(account_for(server.port(), "none"), alice_password);
    t->timeout = patient;
    // A reply to NOOP that is not a success gets this general sentence, without the server's
    // words, unlike the refusals at other steps.
    EXPECT_EQ(smtp_test(*t).error(), "Could not reach localhost for sending.");
  }
  // Greeting refused: the server's words.
  {
    ScriptedServer server({say("554 5.3.2 Not accepting connections")});
    auto t = smtp_transport(account_for(server.port(), "none"), alice_password);
    t->timeout = patient;
    // A 5xx greeting is worded like a refusal later in the conversation, before any EHLO.
    EXPECT_EQ(smtp_test(*t).error(), "localhost would not send it: 554 5.3.2 Not accepting connections");
  }
  // Nothing listens.
  {
    // The port must be one on which nothing listens; it is kept in a variable because the sentence
    // repeats it.
    const std::uint16_t port = testing::free_port();
    auto t = smtp_transport(account_for(port, "none"), alice_password);
    EXPECT_EQ(smtp_test(*t).error(), "Could not send through localhost: nothing answered on port " + std::to_string(port) + ".");
  }
  // Silence before the greeting.
  {
    ScriptedServer server({silence()});
    // The account asks for TLS from the start, and a server that says nothing must still give the
    // time-out sentence and not the one about a failed secure connection.
    auto t = smtp_transport(account_for(server.port(), "tls"), alice_password);
    t->timeout = hasty;
    EXPECT_EQ(smtp_test(*t).error(), "Could not send through localhost: the server did not answer in time.");
  }
}

// An address is placed between angle brackets in a command line. In the first case the text would
// close the bracket, end the line and begin a second RCPT; in the second the sender would bring
// its own RSET. The third has no recipient at all, which is refused as well.
TEST(ScriptedSmtp, EnvelopeAddressesWithLineBreaksAreRefused) {
  ScriptedServer server({silence()});
  for (const OutgoingMessage& m :
       {OutgoingMessage{"x", {"alice@example.org", {"bob@example.org>\r\nRCPT TO:<eve@evil.example"}}},
        OutgoingMessage{"x", {"alice@example.org\r\nRSET", {"bob@example.org"}}},
        OutgoingMessage{"x", {"alice@example.org", {}}}}) {
    const auto sent = send_scripted(server, m);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error(), StartsWith("Could not send through localhost: "));
  }
  EXPECT_TRUE(server.received().empty());
}

TEST(SmtpData, LineEndsAndDots) {
  struct Case {
    std::string in, out;
  };
  // CR LF, LF and a bare CR each end a line and come out as CR LF. A dot at the start of a line is
  // doubled, a missing last line end is added, and ".\r\n" closes the payload. In "x\r.\r\ny" the
  // CR ends "x", so the dot starts a line and becomes "..", and "y" gains its line end. Empty
  // input gives the closing line alone, with no blank line before it.
  const Case cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {".a\r\n..b\r\n.\r\n", "..a\r\n...b\r\n..\r\n.\r\n"},
      {"x\r.\r\ny", "x\r\n..\r\ny\r\n.\r\n"},  // a bare CR ends a line too
      {"x\n.\ny", "x\r\n..\r\ny\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(smtp_data_payload(c.in), c.out);
  }
}

}  // namespace
}  // namespace pelgo
