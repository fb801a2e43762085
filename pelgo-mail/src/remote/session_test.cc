/*
 * Tests imap_connect against a real Dovecot server and against scripted servers that play a fixed
 * list of steps, for answers a real server would not give on demand. The scripts rely on the order
 * of commands: a0 is STARTTLS, a1 the sign-in, a2 CAPABILITY, and a3 the first command after that.
 * Most failures are compared as whole sentences, because that text is what the user reads.
 * Time-out tests copy the common limits and shorten just the one under test.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/live_testing.h"
#include "remote/remote.h"
#include "support/dovecot.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "util/codec.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace t = pelgo::testing;
namespace lt = pelgo::live_testing;

// Long enough for a local server, short enough that a stuck exchange fails the test instead of
// hanging it.
const ImapTimeouts quick{.connect = 3000ms, .sign_in = 3000ms, .write = 3000ms, .command = 3000ms};

// Covers the exchange up to the end of CAPABILITY, so the steps in `then` start at tag a3.
std::vector<t::ScriptStep> signed_in_script(std::vector<t::ScriptStep> then = {}) {
  std::vector<t::ScriptStep> s{t::say("* OK hi"), t::expect("a1 LOGIN"), t::say("a1 OK signed in"),
                               t::expect("a2 CAPABILITY"), t::say("* CAPABILITY IMAP4rev1 Idle XMOVEX"),
                               t::say("a2 OK")};
  s.insert(s.end(), then.begin(), then.end());
  return s;
}

using lt::loopback;

ImapSession scripted_session(const t::ScriptedServer& server, ImapTimeouts timeouts = quick) {
  return lt::scripted_session(server, timeouts);
}

TEST(ImapConnect, EachSecurityAgainstDovecot) {
  t::Dovecot& server = t::shared_dovecot();
  struct Case {
    const char* what;
    Server server;
  };
  // The last case is upper case on purpose: "TLS" matches no known name, so the port decides, and
  // one other than 25, 143 or 587 means TLS.
  const Case cases[] = {
      {"implicit tls", {.host = "localhost", .port = server.imaps_port(), .security = "tls"}},
      {"starttls", {.host = "localhost", .port = server.imap_port(), .security = "starttls"}},
      {"plain, host trimmed", {.host = " localhost\t", .port = server.imap_port(), .security = "none"}},
      {"unknown security: the port decides tls", {.host = "127.0.0.1", .port = server.imaps_port(), .security = "TLS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = imap_connect(c.server, "alice", Password{"alice-pass"}, quick);
    ASSERT_TRUE(s) << s.error();
    // Dovecot sends "IMAP4rev1"; finding it in upper case shows that the words were normalized.
    EXPECT_TRUE(s->capabilities.contains("IMAP4REV1"));
    EXPECT_TRUE(s->has_capability("MOVE"));
    EXPECT_FALSE(s->selected);
    EXPECT_EQ(s->client.stream().is_tls(), std::string(c.server.security) != "none");
    EXPECT_EQ(s->client.stream().read_timeout(), quick.command);
    imap_logout(std::move(*s));
  }
  // The port decides for any other security, and a port that is not a
  // STARTTLS one means TLS from the start: TLS against the plain port.
  auto tls_to_plain = imap_connect({.host = "localhost", .port = server.imap_port(), .security = ""}, "alice",
                                   Password{"alice-pass"}, quick);
  ASSERT_FALSE(tls_to_plain);
  // Only the fixed beginning is compared, as the rest is the detail of the failed handshake.
  EXPECT_THAT(tls_to_plain.error(), ::testing::StartsWith("The secure connection failed: "));

  // A tagged NO to LOGIN gets the sentence about the user name or password, followed by the
  // server's own text.
  auto wrong = imap_connect({.host = "127.0.0.1", .port = server.imap_port(), .security = "none"}, "alice",
                            Password{"wrong"}, quick);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "127.0.0.1 refused the user name or password. The server said: [AUTHENTICATIONFAILED] Authentication "
            "failed.");
}

TEST(ImapConnect, RefusedBeforeAnythingIsSent) {
  struct Case {
    Server server;
    std::string sentence;
  };
  // A port with no listener, so that connecting to it is refused.
  const std::uint16_t nobody = t::free_port();
  // The first host is nothing but white space, not all of it ASCII, and is empty once trimmed.
  // "LOCALHOST" fails the exact loopback comparison. The plain-text refusals come before any
  // lookup, so mail.example.org is never contacted. The last two get as far as connecting and are
  // refused there.
  const Case cases[] = {
      {{.host = " \t\xe2\x80\x83", .port = 993, .security = "tls"}, "There is no IMAP server to connect to."},
      {{.host = "LOCALHOST", .port = 143, .security = "none"},
       "PelgoMail will not send a password over an unencrypted connection."},
      {{.host = "mail.example.org", .port = 143, .security = "none"},
       "PelgoMail will not send a password over an unencrypted connection."},
      {{.host = "127.0.0.1", .port = nobody, .security = "none"},
       "Could not reach 127.0.0.1 on port " + std::to_string(nobody) +
           ": nothing answered there. Check the server name and port under Servers."},
      {{.host = "127.0.0.1", .port = 0, .security = ""},
       "Could not reach 127.0.0.1 on port 0: nothing answered there. Check the server name and port under Servers."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server.host);
    auto s = imap_connect(c.server, "u", Password{"p"}, quick);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.sentence);
  }
  // The .invalid domain is reserved and never resolves. The resolver's own text differs between
  // systems, so only the beginning is compared.
  auto unknown = imap_connect({.host = "no-such-host.invalid", .port = 993}, "u", Password{"p"}, quick);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error(), ::testing::StartsWith("Could not find no-such-host.invalid: "));
}

TEST(ImapConnect, CertificatesThatDoNotFitAreRefused) {
  const auto& ca = t::shared_test_ca();
  t::TempDir dir;
  // A second authority that the client has no reason to trust; a certificate it issues must fail
  // even though nothing else is wrong with it.
  const t::TestCa stranger(dir / "ca");
  struct Case {
    t::ServerCert cert;
    std::string sentence;
  };
  // One fault per certificate: a name other than localhost, a validity already over, and an
  // unknown issuer.
  const Case cases[] = {
      {ca.issue("other-name", {"DNS:mail.example.org"}),
       "The secure connection failed: certificate verify failed (hostname mismatch)"},
      {ca.issue("old", {"DNS:localhost"}, -1),
       "The secure connection failed: certificate verify failed (certificate has expired)"},
      {stranger.issue("stranger"),
       "The secure connection failed: certificate verify failed (unable to get local issuer certificate)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    // The scripted greeting is never reached, because the handshake fails before it.
    t::ScriptedServer server({t::say("* OK hi")}, {.implicit_tls = true, .cert = c.cert});
    auto s = imap_connect({.host = "localhost", .port = server.port(), .security = "tls"}, "u", Password{"p"}, quick);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.sentence);
  }
}

TEST(ImapConnect, StartTlsExchange) {
  struct Case {
    std::vector<t::ScriptStep> script;
    std::string sentence;  // empty: signs in
  };
  // PREAUTH is refused before STARTTLS is sent, and the NO is reported without its tag. In the
  // last script an untagged line before the tagged answer must be skipped, and after the handshake
  // the server sends no new greeting: a client that waited for one would never send a1 LOGIN.
  const Case cases[] = {
      {{t::say("* PREAUTH welcome back")}, "localhost would not start encryption: unexpected greeting: * PREAUTH welcome back"},
      {{t::say("* OK hi"), t::expect("a0 STARTTLS"), t::say("a0 NO not now")},
       "localhost would not start encryption: NO not now"},
      {{t::say("* OK hi"), t::expect("a0 STARTTLS"), t::drop()},
       "localhost would not start encryption: the connection closed"},
      {{t::say("* OK hi"), t::expect("a0 STARTTLS"), t::say("* OK noise first"), t::say("a0 OK begin"),
        t::start_tls(), t::expect("a1 LOGIN"), t::say("a1 OK"), t::expect("a2 CAPABILITY"),
        t::say("* CAPABILITY IMAP4rev1 IDLE"), t::say("a2 OK")},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    t::ScriptedServer server(c.script);
    auto s = imap_connect({.host = "localhost", .port = server.port(), .security = "starttls"}, "u", Password{"p"},
                          quick);
    if (c.sentence.empty()) {
      ASSERT_TRUE(s) << s.error();
      // The set is sorted, so IDLE comes first although the server named it second.
      EXPECT_THAT(s->capabilities, ElementsAre("IDLE", "IMAP4REV1"));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.sentence);
    }
  }
}

TEST(ImapConnect, Xoauth2) {
  // The literal is split after \x01 because the "a" of "auth" is a hex digit and would be read as
  // part of the escape.
  const std::string answer = base64_encode("user=ann@example.org\x01" "auth=Bearer tok-123\x01\x01");
  t::ScriptedServer ok({t::say("* OK hi"), t::expect("a1 AUTHENTICATE XOAUTH2"), t::say("+ "),
                        t::expect(answer), t::say("a1 OK welcome"), t::expect("a2 CAPABILITY"), t::say("a2 OK")});
  auto s = imap_connect(loopback(ok.port()), "ann@example.org", AccessToken{"tok-123"}, quick);
  ASSERT_TRUE(s) << s.error();
  // Entry 0 is the AUTHENTICATE line, so the encoded answer is entry 1.
  EXPECT_EQ(ok.received().at(1), answer);

  // The refusal: a second, non-empty continuation gets an empty line back.
  t::ScriptedServer refused({t::say("* OK hi"), t::expect("a1 AUTHENTICATE XOAUTH2"), t::say("+"),
                             t::read_line(), t::say("+ " + base64_encode("{\"status\":\"401\"}")), t::read_line(),
                             t::say("a1 NO [AUTHENTICATIONFAILED] Invalid credentials")});
  auto r = imap_connect(loopback(refused.port()), "ann@example.org", AccessToken{"tok-123"}, quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "127.0.0.1 did not accept the sign-in. The server said: [AUTHENTICATIONFAILED] Invalid credentials");
  ASSERT_TRUE(refused.wait_done());
  // Entries 0 and 1 are the command and the token; entry 2 is the empty line that lets the server
  // finish with its NO.
  EXPECT_EQ(refused.received().at(2), "");
  // The token must not leak into a sentence shown to the user.
  EXPECT_THAT(r.error(), Not(HasSubstr("tok-123")));

  t::ScriptedServer garbled({t::say("* OK hi"), t::expect("a1 AUTHENTICATE XOAUTH2"), t::say("+ not*base64")});
  auto g = imap_connect(loopback(garbled.port()), "ann@example.org", AccessToken{"tok-123"}, quick);
  // A challenge that cannot be decoded is neither NO nor BAD, so the message stands alone, without
  // the host or a refused sign-in.
  EXPECT_EQ(g.error(), "Unable to parse authentication response");
}

TEST(ImapConnect, ConnectTimeOut) {
  // A listener whose queue is full drops further SYNs.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in the zeroed address is 0, so the system picks a free one, and getsockname below
  // reads which.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  // Keeps the connections open so that they go on filling the queue; nothing ever accepts them.
  std::vector<net::Stream> queued;
  // Linux still queues one connection with a backlog of 0, hence more than one try. A try that
  // times out only shows that the queue is already full.
  for (int i = 0; i < 2; ++i)
    if (auto q = net::Stream::connect("127.0.0.1", port, {.connect = 300ms})) queued.push_back(std::move(*q));
  ImapTimeouts short_connect = quick;
  short_connect.connect = 300ms;
  auto s = imap_connect(loopback(port), "u", Password{"p"}, short_connect);
  // Closed before the assertion, which would leave the test early on failure.
  close(fd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Could not reach 127.0.0.1 on port " + std::to_string(port) +
                           ": it did not answer. Check the server name and port, and the network.");
}

TEST(ImapConnect, TimeOutsAndAFailedCapability) {
  t::ScriptedServer silent({t::say("* OK hi"), t::expect("a1 LOGIN"), t::silence()});
  ImapTimeouts short_wait = quick;
  // The command limit stays at three seconds, so the 200 ms must come from the sign-in limit.
  short_wait.sign_in = 200ms;
  auto s = imap_connect(loopback(silent.port()), "u", Password{"p"}, short_wait);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "The server stopped answering. Mail will try again.");

  // The same limit covers the wait for the greeting, before any command is sent.
  t::ScriptedServer no_greeting({t::silence()});
  auto g = imap_connect(loopback(no_greeting.port()), "u", Password{"p"}, short_wait);
  EXPECT_EQ(g.error(), "The server stopped answering. Mail will try again.");

  // After sign-in the command read time-out holds, e.g. for a SELECT.
  t::ScriptedServer later(signed_in_script({t::expect("a3 SELECT INBOX"), t::silence()}));
  ImapTimeouts after = quick;
  // Sign-in keeps its long limit here; only the SELECT after it can run into the 200 ms.
  after.command = 200ms;
  ImapSession session = scripted_session(later, after);
  EXPECT_EQ(select_folder(session, "INBOX").error(),
            "Could not open INBOX: The server stopped answering. Mail will try again.");

  // A BAD to CAPABILITY must still leave a signed-in session, with an empty set in which no word
  // is found.
  t::ScriptedServer no_caps({t::say("* OK hi"), t::expect("a1 LOGIN"), t::say("a1 OK"), t::expect("a2 CAPABILITY"),
                             t::say("a2 BAD not today")});
  ImapSession bare = scripted_session(no_caps);
  EXPECT_TRUE(bare.capabilities.empty());
  EXPECT_FALSE(bare.has_capability("IDLE"));
}

TEST(ImapConnect, TraceAfterSignInOnlyAndNeverTheSecret) {
  t::Dovecot& server = t::shared_dovecot();
  // The space and the quotes need quoting in a LOGIN command, so the password is tested in its
  // awkward form as well.
  const std::string password = "s3cret-Pass \"word\"";
  server.add_user("tracer", password);
  // Being set is enough to switch the trace on, even with an empty value.
  setenv("PELGO_MAIL_DEBUG", "", 1);
  ::testing::internal::CaptureStderr();
  auto s = imap_connect(loopback(server.imap_port()), "tracer", Password{password}, quick);
  if (s) {
    (void)select_folder(*s, "INBOX");
    imap_logout(std::move(*s));
  }
  // The capture ends and the variable is removed before the first assertion, so a failure here
  // cannot switch tracing on for later tests.
  const std::string trace = ::testing::internal::GetCapturedStderr();
  unsetenv("PELGO_MAIL_DEBUG");
  ASSERT_TRUE(s) << s.error();
  EXPECT_THAT(trace, HasSubstr("C: a2 CAPABILITY\n"));
  EXPECT_THAT(trace, HasSubstr("S: * CAPABILITY IMAP4rev1"));
  EXPECT_THAT(trace, HasSubstr("C: a3 SELECT INBOX\n"));
  EXPECT_THAT(trace, HasSubstr("C: a4 LOGOUT\n"));
  // Tag a1 is the LOGIN that carries the password; the trace has to begin with a2.
  EXPECT_THAT(trace, Not(HasSubstr("C: a1")));
  EXPECT_THAT(trace, Not(HasSubstr("s3cret")));

  // Without the variable there is no trace at all.
  ::testing::internal::CaptureStderr();
  // The variable is read at each connect, so removing it takes effect within the same process.
  auto quiet = imap_connect(loopback(server.imap_port()), "tracer", Password{password}, quick);
  EXPECT_TRUE(quiet);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace pelgo
