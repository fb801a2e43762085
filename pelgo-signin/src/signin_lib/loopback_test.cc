/*
 * Exercises the redirect listener over real loopback sockets, together with the request-line
 * parser, the result page and the random strings. The socket tests run await_redirect on another
 * thread through start_wait, then play the browser from the test thread with connect_to, send_all
 * and read_all. The outcome comes back through a future, so a test can check both what the peer
 * received and what the wait returned. Every wait gets a newly bound listener, so no port or
 * connection carries over from one to the next.
 */
#include "signin_lib/loopback.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// An empty UniqueFd means the connection failed, which some tests use as the sign that the
// listener is closed. The socket is blocking and has no receive timeout.
UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
// the whole test process, since some tests go on sending after the listener has closed.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns once the peer closes or the read fails, so it depends on the listener closing the
// connection. A connection closed without an answer gives "".
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// What a browser gets back for one request.
std::string http_exchange(std::uint16_t port, std::string_view request) {
  UniqueFd fd = connect_to(port);
  if (!fd) return "<no connection>";
  // The sending side stays open, so the listener has to find the end of the head in the bytes and
  // not from end of file.
  send_all(fd.get(), request);
  return read_all(fd.get());
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

// The tags are part of the match because the page repeats the same words in its h1.
const std::string signed_in_title = "<title>You are signed in</title>";
const std::string stopped_title = "<title>Sign-in stopped</title>";

TEST(RedirectRequest, ReadsCodeStateAndErrorFromTheQuery) {
  struct Case {
    std::string_view line;
    SignInResult want;
  };
  // The wanted fields are code, state and error in that order; {} is absent, while "" is present
  // but empty. So "code=" gives "" and a bare "code" gives nothing. A name ends at the first "=",
  // which makes "code==a=b" the value "=a=b". The last duplicate wins, names are case-sensitive,
  // and a malformed escape such as "%zz" stays as written.
  const Case cases[] = {
      {"GET /?code=a%2Bb+c&state=s HTTP/1.1\r\n", {"a+b c", "s", {}}},
      {"GET /callback?state=s&code=x HTTP/1.1", {"x", "s", {}}},
      {"GET /?code=%zz&state=%4 HTTP/1.1", {"%zz", "%4", {}}},
      {"GET /?code=%41%4a%4A HTTP/1.1", {"AJJ", {}, {}}},
      {"GET /?code=%e2%82%ac%ff HTTP/1.1", {"\xe2\x82\xac\xef\xbf\xbd", {}, {}}},  // bad byte -> U+FFFD
      {"GET /?code&state=s HTTP/1.1", {{}, "s", {}}},
      {"GET /?code=1&code=2&Code=3 HTTP/1.1", {"2", {}, {}}},
      {"GET /?code%3D=1&x=y&error=access_denied HTTP/1.1", {{}, {}, "access_denied"}},
      {"GET /?code==a=b HTTP/1.1", {"=a=b", {}, {}}},
      {"GET /?code= HTTP/1.1", {"", {}, {}}},
      {"GET /favicon.ico HTTP/1.1", {}},
      {"GET /code=x HTTP/1.1", {}},
      {"GET", {}},
      {"", {}},
      {"  GET   /?state=t   HTTP/1.1", {{}, "t", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_redirect_request(c.line), c.want);
  }
}

TEST(RedirectRequest, JsonFormKeepsTheOrderAndNulls) {
  EXPECT_EQ(json_compact(sign_in_result_json({"c", {}, "e"})), R"({"code":"c","state":null,"error":"e"})");
}

TEST(ResultPage, HeadAnnouncesTheBodyExactly) {
  for (const bool signed_in : {true, false}) {
    const std::string page = result_page(signed_in);
    const std::size_t split = page.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    // The blank line is kept with the head, so body.size() counts just the bytes Content-Length
    // has to announce.
    const std::string head = page.substr(0, split + 4);
    const std::string body = page.substr(split + 4);
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(body, StartsWith("<!doctype html><html><head><meta charset=\"utf-8\"><title>"));
    if (signed_in) {
      EXPECT_THAT(body, HasSubstr(signed_in_title));
      EXPECT_THAT(body, HasSubstr("<h1>You are signed in</h1><p>You can close this tab and go back to where "
                                  "you started.</p></div></body></html>"));
    } else {
      EXPECT_THAT(body, HasSubstr(stopped_title));
      EXPECT_THAT(body, HasSubstr("<h1>Sign-in stopped</h1><p>Nothing was shared. You can close this tab.</p>"));
    }
  }
}

TEST(RandomUrlsafe, GivesTheDocumentedLengthsInTheUrlAlphabet) {
  auto a = random_urlsafe(16);
  auto b = random_urlsafe(48);
  ASSERT_TRUE(a && b);
  // Base64 carries six bits a character: 16 bytes are 128 bits, which need 22 characters without
  // padding, and 48 bytes are 384 bits, exactly 64 characters.
  EXPECT_EQ(a->size(), 22u);
  EXPECT_EQ(b->size(), 64u);
  EXPECT_EQ(b->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(*a, *random_urlsafe(16));
}

// A future from std::async blocks in its destructor until the task ends, so a test that leaves
// early still waits for await_redirect, at the latest until its deadline.
struct Waiting {
  std::uint16_t port = 0;
  std::future<Result<SignInResult>> result;
};

Waiting start_wait(RedirectWait wait) {
  auto bound = bind_loopback_listener();
  EXPECT_TRUE(bound) << bound.error();
  Waiting w;
  w.port = bound->port;
  // launch::async is needed because a deferred task would not start until get(), leaving the
  // client calls without an answer. The lambda is mutable so that it can move the listener on.
  w.result = std::async(std::launch::async, [l = std::move(bound->listener), wait]() mutable {
    return await_redirect(std::move(l), wait);
  });
  return w;
}

TEST(AwaitRedirect, ServesProbesUntilTheCodeArrives) {
  Waiting w = start_wait({.total = 20s, .per_connection = 2s});
  // An icon request, an empty connection and a probe without a query come
  // first; none of them ends the wait.
  EXPECT_THAT(http_exchange(w.port, get("/favicon.ico")), HasSubstr(stopped_title));
  { UniqueFd idle = connect_to(w.port); }
  EXPECT_THAT(http_exchange(w.port, "GET /?other=1 HTTP/1.1\r\n\r\n"), HasSubstr(stopped_title));
  // A zero wait only polls: timeout here means the task is still running after the three
  // connections.
  EXPECT_EQ(w.result.wait_for(0ms), std::future_status::timeout);

  const std::string page = http_exchange(w.port, get("/?code=a%2Bb+c&state=xyz"));
  EXPECT_THAT(page, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(page, HasSubstr(signed_in_title));
  auto r = w.result.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (SignInResult{"a+b c", "xyz", {}}));
  // The listener is closed once the wait is over.
  EXPECT_FALSE(connect_to(w.port));
}

TEST(AwaitRedirect, AnErrorEndsTheWaitAndTheCodeDecidesThePage) {
  struct Case {
    std::string target, title;
    SignInResult want;
  };
  // The second case carries both parameters: the code alone picks the signed-in page, yet the
  // result keeps the error too.
  const Case cases[] = {
      {"/?error=access_denied&state=s", stopped_title, {{}, "s", "access_denied"}},
      {"/?error=access_denied&code=c", signed_in_title, {"c", {}, "access_denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Waiting w = start_wait({.total = 20s, .per_connection = 2s});
    EXPECT_THAT(http_exchange(w.port, get(c.target)), HasSubstr(c.title));
    auto r = w.result.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
  }
}

// Browsers open connections ahead of need and may leave them silent; the
// real request, on another connection, must not wait behind them.
TEST(AwaitRedirect, SilentConnectionsAreDroppedAndTheWaitGoesOn) {
  {
    // Read one after another, the two silent connections would take 30 s each and use up the whole
    // 60 s before the real request had its turn.
    Waiting w = start_wait({.total = 60s, .per_connection = 30s});
    UniqueFd silent = connect_to(w.port);
    UniqueFd early_quiet = connect_to(w.port);
    EXPECT_THAT(http_exchange(w.port, get("/?code=c&state=s")), HasSubstr(signed_in_title));
    ASSERT_EQ(w.result.wait_for(10s), std::future_status::ready);
    auto r = w.result.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (SignInResult{"c", "s", {}}));
  }
  {
    // Once its allowance is over a silent connection is closed, and only
    // the overall deadline ends the wait.
    Waiting w = start_wait({.total = 1500ms, .per_connection = 200ms});
    UniqueFd silent = connect_to(w.port);
    // This returns when the listener closes the connection after about 200 ms, with no page sent;
    // the wait itself runs on to 1500 ms.
    EXPECT_EQ(read_all(silent.get()), "");
    auto r = w.result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Sign-in timed out. Nothing was changed.");
  }
}

// A peer that keeps sending a byte now and then cannot stretch its
// connection's time: the allowance is for the whole head, not each read.
// Nor does it hold up a request on another connection.
TEST(AwaitRedirect, ATricklingPeerCannotHoldTheListener) {
  for (const bool real_request_behind : {false, true}) {
    SCOPED_TRACE(real_request_behind);
    // Alone, the trickling peer must run out of its 300 ms although a byte comes every 20 ms. With
    // a real request behind it the allowance is 15 s, longer than the 10 s check below, so expiry
    // cannot be what lets the request through.
    Waiting w = start_wait({.total = 20s, .per_connection = real_request_behind ? 15s : 300ms});
    std::atomic<bool> stop = false;
    std::atomic<bool> started = false;
    std::thread trickle([&] {
      UniqueFd fd = connect_to(w.port);
      send_all(fd.get(), "GET /?code=");
      // Set only after the first bytes are sent, so the real request is certain to come second.
      started = true;
      while (!stop) {
        send_all(fd.get(), "x");
        std::this_thread::sleep_for(20ms);
      }
    });
    while (!started) std::this_thread::sleep_for(1ms);
    if (real_request_behind) {
      EXPECT_THAT(http_exchange(w.port, get("/?code=real")), HasSubstr(signed_in_title));
    }
    const auto status = w.result.wait_for(10s);
    stop = true;
    // The thread is joined before any ASSERT, which returns from the test on failure; destroying a
    // thread that is still joinable would terminate the process.
    trickle.join();
    ASSERT_EQ(status, std::future_status::ready);
    auto r = w.result.get();
    if (real_request_behind) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->code, "real");
    } else {
      // Unlike a silent connection, one that has sent part of a request ends the wait with an
      // error when its time is up.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Could not read the request: Connection timed out");
    }
  }
}

TEST(AwaitRedirect, ReadsAtMostSixteenKibibytesOfHead) {
  {
    // The line alone is too long: the wait ends.
    Waiting w = start_wait({.total = 20s, .per_connection = 2s});
    UniqueFd fd = connect_to(w.port);
    // The 11 bytes before the value and 16384 of "a" make 16395, over the limit with no line end
    // in sight.
    send_all(fd.get(), "GET /?code=" + std::string(redirect_request_limit, 'a'));
    auto r = w.result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not read the request: it is longer than 16 KiB");
  }
  {
    // A short line with long headers is answered without reading them all.
    Waiting w = start_wait({.total = 20s, .per_connection = 2s});
    UniqueFd fd = connect_to(w.port);
    // The request line ends well inside the limit, so it can be answered although the blank line
    // after the headers never comes.
    send_all(fd.get(), "GET /?code=c&state=s HTTP/1.1\r\nCookie: " + std::string(redirect_request_limit, 'b'));
    auto r = w.result.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->code, "c");
  }
}

TEST(AwaitRedirect, RefusesARequestLineThatIsNotUtf8) {
  Waiting w = start_wait({.total = 20s, .per_connection = 2s});
  // This is a raw byte in the request line. The escaped form "%ff" is accepted and decodes to
  // U+FFFD, as the parser cases show.
  http_exchange(w.port, "GET /?code=\xff HTTP/1.1\r\n\r\n");
  auto r = w.result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not read the request: it is not UTF-8 text");
}

TEST(AwaitRedirect, TimesOutAndFreesThePort) {
  Waiting w = start_wait({.total = 300ms});
  auto r = w.result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Sign-in timed out. Nothing was changed.");
  EXPECT_FALSE(connect_to(w.port));
}

TEST(Listener, EachBindGetsItsOwnLoopbackPort) {
  auto a = bind_loopback_listener();
  auto b = bind_loopback_listener();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->port, 0);
  EXPECT_NE(a->port, b->port);
  // Nobody accepts here; the kernel completes the handshake for a listening socket by itself.
  EXPECT_TRUE(connect_to(a->port));
}

}  // namespace
}  // namespace pelgo
