/*
 * Drives plain and TLS streams over real loopback connections against a scripted server and checks
 * which kind of error each failure yields. The usual path is a script of server steps, a
 * connection through open(), then reads and writes whose results are compared with what the script
 * sent. Lines written go into a buffer, so a test flushes before it waits for the answer. TLS is
 * added to a connected stream with start_tls, and the handshake follows on the first read or on an
 * explicit call. Certificate failures therefore show up in read_line and not in start_tls.
 */
#include "net/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace pelgo::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using pelgo::testing::ScriptedServer;
using pelgo::testing::ScriptedServerOptions;

// Two seconds bound every step, so a hang ends as a failed test. Tests about time-outs set shorter
// ones themselves.
Timeouts quick() { return {.connect = 2000ms, .read = 2000ms, .write = 2000ms}; }

// The host here only decides which address is dialled. The name checked against a certificate is
// given separately to start_tls, so a TLS test has to pass matching values in both places.
BufferedStream open(std::uint16_t port, std::string_view host = "127.0.0.1") {
  auto s = Stream::connect(host, port, quick());
  EXPECT_TRUE(s.has_value()) << s.error().text;
  return BufferedStream(std::move(*s));
}

// Mixes line reads and counted reads over one buffer, to show that neither loses or repeats bytes
// when the other takes over.
TEST(Stream, LinesLiteralsAndTheEndOfTheStream) {
  // 3 << 20 is 3145728 bytes, against a default read buffer of 8192.
  const std::string big(3 << 20, 'x');  // larger than any buffer: read straight through
  ScriptedServer server({pelgo::testing::say("* OK hello"), pelgo::testing::expect("a1 NOOP"),
                         pelgo::testing::say_raw("{7}\r\na\r\nb\r\nc tail\r\n"),
                         pelgo::testing::say_raw(big + "\nlast"), pelgo::testing::drop()});
  BufferedStream io = open(server.port());
  auto greeting = io.read_line();
  ASSERT_TRUE(greeting);
  EXPECT_EQ(*greeting, "* OK hello\r\n");
  ASSERT_TRUE(io.write("a1 NOOP\r\n"));
  ASSERT_TRUE(io.flush());
  EXPECT_EQ(io.read_line().value(), "{7}\r\n");
  // The seven bytes are a, CR, LF, b, CR, LF and c. The count alone ends the read, and the rest of
  // that line stays for the next read_line.
  EXPECT_EQ(io.read_exact(7).value(), "a\r\nb\r\nc");  // CR LF inside a literal is data
  EXPECT_EQ(io.read_line().value(), " tail\r\n");
  EXPECT_EQ(io.read_exact(big.size()).value(), big);
  // The counted read stopped right after the last x, so the line feed sent behind it comes back as
  // a line of its own.
  EXPECT_EQ(io.read_line().value(), "\n");
  // "last" has no line feed: the stream ends first.
  auto end = io.read_line();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, NetErrorKind::closed);
  EXPECT_EQ(server.received(), std::vector<std::string>{"a1 NOOP"});
}

TEST(Stream, LineLimit) {
  ScriptedServer server({pelgo::testing::say(std::string(5000, 'y')), pelgo::testing::silence()});
  BufferedStream io = open(server.port());
  // The 5000 characters exceed the limit of 1000, so the reader must give up instead of gathering
  // the whole line.
  auto line = io.read_line(1000);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, NetErrorKind::line_too_long);
}

TEST(Stream, ReadAndWriteDeadlinesAreTimeOuts) {
  ScriptedServer silent({pelgo::testing::silence()});
  BufferedStream io = open(silent.port());
  // Changing the time-out on a connected stream works because the deadline is worked out anew at
  // the start of each read.
  io.stream().set_read_timeout(150ms);
  auto r = io.read_line();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetErrorKind::timed_out);
  // The stream still works after a time-out: the next read waits again.
  r = io.read_line();
  EXPECT_EQ(r.error().kind, NetErrorKind::timed_out);

  // A peer that reads nothing fills the socket buffers.
  ScriptedServer deaf({pelgo::testing::wait(20s)});
  auto s = Stream::connect("127.0.0.1", deaf.port(), quick());
  ASSERT_TRUE(s);
  s->set_write_timeout(200ms);
  // 64 << 20 is 64 MiB, meant to be far more than the kernel buffers of both ends hold. The first
  // sends succeed, then the socket stops being writable and the 200 ms for the whole call run out.
  const auto w = s->write_all(std::string(64 << 20, 'z'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, NetErrorKind::timed_out);
}

TEST(Stream, ConnectFailuresAreToldApart) {
  // A port with no listener makes the loopback interface answer with a refusal at once, well
  // before the connect time-out.
  const std::uint16_t nobody = pelgo::testing::free_port();
  auto refused = Stream::connect("127.0.0.1", nobody, quick());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NetErrorKind::refused);
  EXPECT_EQ(refused.error().text, "Connection refused");

  // The top-level domain .invalid is reserved and never resolves, so the lookup fails and the port
  // number plays no part.
  auto unknown = Stream::connect("no-such-host.invalid", 143, quick());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, NetErrorKind::resolve_failed);
  EXPECT_FALSE(unknown.error().text.empty());
}

TEST(Stream, ConnectTimeOut) {
  // A listener whose queue is full drops further SYNs: connecting hangs
  // until the connect time-out.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer and writes back the size used, so it must be
  // set before the call.
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  // The port was left at zero for bind, which lets the kernel pick a free one. It has to be read
  // back before anything can connect.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  std::vector<Stream> queued;
  // Starts out holding an unconnected Stream, which needs Stream's default constructor. If all
  // eight attempts connect, it still holds a value and the assertion below reports that.
  NetResult<Stream> last;
  // Even a backlog of 0 lets some connections through, and how many is up to the kernel. The loop
  // therefore goes on until one attempt fails instead of expecting the first to hang.
  for (int i = 0; i < 8; ++i) {
    last = Stream::connect("127.0.0.1", port, {.connect = 300ms});
    if (!last) break;
    queued.push_back(std::move(*last));
  }
  // Closed before the assertions, because a failing ASSERT leaves the function at once and would
  // skip it.
  close(fd);
  ASSERT_FALSE(last) << "the queue never filled";
  EXPECT_EQ(last.error().kind, NetErrorKind::timed_out);
}

// A write after the peer has gone is an error, never a signal that ends
// the program: with TLS too, whose writes OpenSSL makes. The TLS stream
// is not read first: a closing alert read would end it before the socket
// is written to.
TEST(Stream, LostConnectionOnWrite) {
  // Called before any start_tls, since each start_tls loads the trust store as it stands at that
  // moment.
  pelgo::testing::shared_test_ca();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ScriptedServer server({pelgo::testing::drop()}, {.implicit_tls = tls});
    BufferedStream io = open(server.port());
    if (tls) {
      ASSERT_TRUE(io.stream().start_tls("127.0.0.1"));
      ASSERT_TRUE(io.stream().handshake());
    } else {
      // Reading up to the end of the stream first makes sure that the peer has already closed when
      // the writes begin.
      EXPECT_EQ(io.read_line().error().kind, NetErrorKind::closed);
    }
    NetStatus w;
    // The first writes may succeed, as the kernel accepts bytes before the peer's reset arrives.
    // Up to 200 blocks of 65536 bytes, 12.5 MiB in all, give the error time to surface, and the
    // loop stops at the first failure.
    for (int i = 0; i < 200 && w; ++i) w = io.stream().write_all(std::string(65536, 'a'));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().kind == NetErrorKind::reset || w.error().kind == NetErrorKind::broken_pipe)
        << w.error().text;
  }
}

TEST(Tls, ConnectsByNameAndByAddressWithTls12And13) {
  pelgo::testing::shared_test_ca();
  // With two versions and two hosts the body runs four times, each against a fresh server. Capping
  // the server at TLS 1.2 makes the client settle for its own lower limit.
  for (const int version : {0, TLS1_2_VERSION}) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(std::string(host) + " " + std::to_string(version));
      ScriptedServer server({pelgo::testing::say("* OK secure"), pelgo::testing::expect("a1 LOGOUT")},
                            {.implicit_tls = true, .tls_max_version = version});
      BufferedStream io = open(server.port(), host);
      ASSERT_TRUE(io.stream().start_tls(host));
      // No handshake() call comes before this, so the first read has to carry out the handshake
      // itself.
      auto line = io.read_line();
      ASSERT_TRUE(line) << line.error().text;
      EXPECT_EQ(*line, "* OK secure\r\n");
      ASSERT_TRUE(io.write("a1 LOGOUT\r\n"));
      ASSERT_TRUE(io.flush());
      EXPECT_TRUE(server.wait_done());
    }
  }
}

TEST(Tls, UpgradeAfterPlainLines) {
  ScriptedServer server({pelgo::testing::say("220 ready"), pelgo::testing::expect("STARTTLS"),
                         pelgo::testing::say("220 go ahead"), pelgo::testing::start_tls(),
                         pelgo::testing::expect("EHLO x"), pelgo::testing::say("250 ok")});
  BufferedStream io = open(server.port(), "localhost");
  EXPECT_EQ(io.read_line().value(), "220 ready\r\n");
  ASSERT_TRUE(io.write("STARTTLS\r\n"));
  ASSERT_TRUE(io.flush());
  EXPECT_EQ(io.read_line().value(), "220 go ahead\r\n");
  // Must come between the last plain answer and start_tls. Bytes that arrived in the clear would
  // otherwise be read later as if they had come over TLS.
  io.discard_buffered();
  ASSERT_TRUE(io.stream().start_tls("localhost"));
  ASSERT_TRUE(io.stream().handshake());
  EXPECT_TRUE(io.stream().is_tls());
  ASSERT_TRUE(io.write("EHLO x\r\n"));
  ASSERT_TRUE(io.flush());
  EXPECT_EQ(io.read_line().value(), "250 ok\r\n");
}

TEST(Tls, BadCertificatesAreInvalidTls) {
  const auto& ca = pelgo::testing::shared_test_ca();
  pelgo::testing::TempDir dir;
  // An authority of its own whose certificate is not in the trust store, so what it issues has no
  // known issuer.
  const pelgo::testing::TestCa stranger(dir / "other-ca");  // never trusted
  struct Case {
    const char* what;
    pelgo::testing::ServerCert cert;
    const char* reason;
  };
  const Case cases[] = {
      {"wrong host", ca.issue("elsewhere", {"DNS:mail.example.org"}), "hostname mismatch"},
      {"expired", ca.issue("expired", {"DNS:localhost", "IP:127.0.0.1"}, -1), "certificate has expired"},
      {"untrusted", stranger.issue("stranger"), "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server({pelgo::testing::say("* OK")}, {.implicit_tls = true, .cert = c.cert});
    BufferedStream io = open(server.port(), "localhost");
    ASSERT_TRUE(io.stream().start_tls("localhost"));
    auto line = io.read_line();
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind, NetErrorKind::invalid_tls);
    // The general failure comes first in the text and the precise reason follows in brackets, so
    // both parts are looked for.
    EXPECT_THAT(line.error().text, HasSubstr("certificate verify failed"));
    EXPECT_THAT(line.error().text, HasSubstr(c.reason));
  }
  // An address is checked against the certificate's addresses, not names.
  ScriptedServer by_name({pelgo::testing::say("* OK")},
                         {.implicit_tls = true, .cert = ca.issue("nameonly", {"DNS:localhost"})});
  BufferedStream io = open(by_name.port());
  ASSERT_TRUE(io.stream().start_tls("127.0.0.1"));
  auto line = io.read_line();
  ASSERT_FALSE(line);
  EXPECT_THAT(line.error().text, HasSubstr("IP address mismatch"));
}

TEST(Tls, PlainPeerAndBadNames) {
  ScriptedServer plain({pelgo::testing::say("* OK this is not TLS at all"), pelgo::testing::silence()});
  BufferedStream io = open(plain.port(), "localhost");
  ASSERT_TRUE(io.stream().start_tls("localhost"));
  // The greeting's first bytes do not form a TLS record, so the handshake fails on the data itself
  // and does not wait for a time-out.
  auto line = io.read_line();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, NetErrorKind::invalid_tls);

  // In order: nothing at all, a space, an empty label between two dots, bytes outside ASCII, and a
  // label that starts with a hyphen.
  for (const char* bad : {"", "two words", "a..b", "caf\xc3\xa9.example", "-"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(valid_server_name(bad));
  }
  // A single trailing dot, both kinds of address, an inner hyphen and an underscore are all
  // accepted.
  for (const char* good : {"localhost", "imap.example.com.", "::1", "10.0.0.1", "mail-1.x_y.org"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(valid_server_name(good));
  }
  ScriptedServer quiet({pelgo::testing::silence()});
  BufferedStream io2 = open(quiet.port());
  // The name is checked before any TLS set-up, so the refusal needs no answer from the silent
  // server.
  auto refused = io2.stream().start_tls("not a name");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NetErrorKind::bad_name);
  EXPECT_EQ(refused.error().text, "not a name is not a server name");
}

}  // namespace
}  // namespace pelgo::net
