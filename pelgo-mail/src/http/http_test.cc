/*
 * Runs the HTTP client against scripted servers on this machine and checks both ends: what send()
 * hands back, and the raw requests the server recorded. The servers come first in a test because
 * their ports go into the request URLs, and they have to stay alive until the sends and the final
 * look at the recorded requests are done. Tables of cases share one loop, and the trace names the
 * row that failed. The time limits are real, so the rows with a mute or stalled peer wait them
 * out.
 */
#include "http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/scripted_http.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ScopedEnv;
using testing::ScriptedHttpServer;
using Stage = HttpFailure::Stage;
using namespace std::chrono_literals;

// The request must hold its blank line; the 4 skips the two CR LF pairs that end the headers.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string_view in, out;
  };
  // A space becomes %20, not the plus sign of classic form encoding, and a plus sign is itself
  // escaped. The two bytes of a UTF-8 letter give two escapes, which needs the unsigned cast in
  // percent_encode. The NUL row gives its length, since a view made from the bare literal would
  // stop at the NUL and be empty.
  const Case cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b@c", "a%20b%40c"},
      {"/?&=+%#", "%2F%3F%26%3D%2B%25%23"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string_view("\0\x7f", 2), "%00%7F"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.in), c.out);
}

TEST(HttpClient, SendsTheRequestAsGivenAndReadsAnyStatus) {
  // An error status is still a complete answer: send() fails only when the transfer does, so 418
  // must arrive as a value with its body.
  ScriptedHttpServer server(ScriptedHttpServer::json_answer(R"({"ok":true})", 418));
  // Past the size at which libcurl would otherwise ask to continue and wait.
  const std::string form = form_encode({{"a b", "c&d"}, {"e", std::string(4000, 'x')}});
  auto anonymous = http_client("", {.total = 5s});
  ASSERT_TRUE(anonymous) << anonymous.error();
  auto posted = anonymous->send({.method = "POST",
                                 .url = server.url() + "/form",
                                 .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Two", "2"}},
                                 .body = form});
  ASSERT_TRUE(posted) << posted.error().text;
  EXPECT_EQ(posted->status, 418);
  EXPECT_EQ(posted->body, R"({"ok":true})");

  auto named = http_client("Agent/1", {.total = 5s});
  ASSERT_TRUE(named) << named.error();
  ASSERT_TRUE(named->send({.method = "GET", .url = server.url() + "/get"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], StartsWith("POST /form HTTP/1.1\r\n"));
  // One string spans both headers, so this also checks that they go out in the caller's order with
  // nothing between them.
  EXPECT_THAT(requests[0], HasSubstr("\r\nContent-Type: application/x-www-form-urlencoded\r\nX-Two: 2\r\n"));
  EXPECT_THAT(requests[0], Not(HasSubstr("User-Agent")));
  // The client passes libcurl an "Expect:" line with no value, which removes the header instead of
  // sending it empty.
  EXPECT_THAT(requests[0], Not(HasSubstr("Expect")));
  // The & inside the value arrives as %26, so the one bare & left is the separator between the two
  // pairs.
  EXPECT_EQ(body_of(requests[0]), "a%20b=c%26d&e=" + std::string(4000, 'x'));
  EXPECT_THAT(requests[1], StartsWith("GET /get HTTP/1.1\r\n"));
  EXPECT_THAT(requests[1], HasSubstr("\r\nUser-Agent: Agent/1\r\n"));
}

// Callers word a failure by where it happened: nothing sent, no answer yet,
// or an answer that broke off.
TEST(HttpClient, FailuresTellWhereTheyBroke) {
  using Mode = ScriptedHttpServer::Mode;
  // Promises 100 body bytes and delivers 3, so the head is complete while the body cannot be.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a";
  ScriptedHttpServer silent("", Mode::silent);
  ScriptedHttpServer stalls(head, Mode::head_only);
  ScriptedHttpServer cut(head);
  // on_header marks a 1xx status line as interim and ignores the blank line after it, so head_done
  // stays false and the stage is before_head.
  ScriptedHttpServer interim("HTTP/1.1 100 Continue\r\n\r\n");
  // Eight digits and two quotes make 10 bytes: a limit of 9 refuses them, and a limit of 10 lets
  // them through because on_body compares with "greater than".
  ScriptedHttpServer ten(ScriptedHttpServer::json_answer("\"12345678\""));
  std::uint16_t closed = 0;
  {
    // Lends its port number and is gone when the block ends, so a connection to that port should
    // be refused.
    ScriptedHttpServer gone("");
    closed = gone.port();
  }
  struct Case {
    std::string name, url;
    std::size_t body_limit;
    Stage stage;
    bool timed_out, too_large;
    HttpPairs headers = {};
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed), 100, Stage::before_head, false, false},
      {"silent", silent.url(), 100, Stage::before_head, true, false},
      {"only an interim head", interim.url(), 100, Stage::before_head, false, false},
      {"head then stall", stalls.url(), 100, Stage::after_head, true, false},
      {"head then close", cut.url(), 100, Stage::after_head, false, false},
      {"one byte too many", ten.url(), 9, Stage::after_head, false, true},
      {"header with a line break", silent.url(), 100, Stage::unsent, false, false, {{"X", "a\r\nInjected: 1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The total limit covers connecting too, so 300 ms is what ends the silent and stalled rows,
    // not the 2 s connect limit.
    auto client = http_client("", {.connect = 2s, .total = 300ms, .body = c.body_limit});
    ASSERT_TRUE(client) << client.error();
    auto r = client->send({.method = "GET", .url = c.url, .headers = c.headers});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, c.stage);
    EXPECT_EQ(r.error().timed_out, c.timed_out);
    EXPECT_EQ(r.error().too_large, c.too_large);
    EXPECT_THAT(r.error().text, Not(HasSubstr("Injected")));
    EXPECT_FALSE(r.error().text.empty());
  }
  // Two rows point at this server, but the one with the line break is refused before
  // curl_easy_perform, which leaves one request.
  EXPECT_EQ(silent.requests().size(), 1u) << "the refused header reached the server";

  // A body of exactly the limit is whole.
  auto client = http_client("", {.total = 5s, .body = 10});
  auto r = client->send({.method = "GET", .url = ten.url()});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "\"12345678\"");
}

TEST(HttpClient, StreamsABodyToASink) {
  using Mode = ScriptedHttpServer::Mode;
  // Far above the 100 byte body limit used below, which must not apply to streamed bytes, and
  // above the 16 KiB libcurl passes to a write callback at once, so the sink sees several chunks.
  const std::string body(300000, 'b');
  ScriptedHttpServer sized("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n" + body);
  // With no Content-Length the closing connection marks the end of the body, and the sink's head
  // gets no length.
  ScriptedHttpServer unsized("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
  // No body means on_body never runs; the head is then announced after the transfer ends, with a
  // length of 0 and not an absent one.
  ScriptedHttpServer empty("HTTP/1.1 204 No Content\r\n\r\n");
  ScriptedHttpServer error(ScriptedHttpServer::json_answer("{\"e\":1}", 500));
  ScriptedHttpServer stalls("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab", Mode::head_only);
  struct Case {
    std::string name, url;
    long head_status;
    std::optional<std::uint64_t> head_length;
    std::size_t streamed;  // bytes the sink took
    std::string kept;      // HttpResponse::body
  };
  const Case cases[] = {
      {"announced length", sized.url(), 200, 300000, 300000, ""},
      {"no length", unsized.url(), 200, std::nullopt, 300000, ""},
      {"no body", empty.url(), 204, 0, 0, ""},
      {"refused by the head", error.url(), 500, 7, 0, "{\"e\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Collects the calls instead of keeping the last, so that a head announced twice would show.
    std::vector<std::pair<long, std::optional<std::uint64_t>>> heads;
    std::string streamed;
    std::size_t chunks = 0;
    const HttpSink sink{.head =
                            [&](long status, std::optional<std::uint64_t> length) {
                              heads.emplace_back(status, length);
                              // Turns down the 500 answer, whose 7 bytes must then land in
                              // HttpResponse::body and not in the sink.
                              return status == 200;
                            },
                        .chunk =
                            [&](std::string_view chunk) {
                              streamed += chunk;
                              ++chunks;
                              return true;
                            }};
    auto client = http_client("", {.total = 5s, .body = 100});
    auto r = client->send({.method = "GET", .url = c.url}, sink);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, c.head_status);
    EXPECT_EQ(r->body, c.kept);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].first, c.head_status);
    EXPECT_EQ(heads[0].second, c.head_length);
    EXPECT_EQ(streamed.size(), c.streamed);
    if (c.streamed > 0) {
      EXPECT_EQ(streamed, body);
      EXPECT_GT(chunks, 1u);  // streamed, not gathered first
    }
  }

  // A sink that stops ends the transfer; a stalled body ends at the stall limit.
  auto client = http_client("", {.total = 20s, .stall = 1s});
  const HttpSink stop{.head = [](long, std::optional<std::uint64_t>) { return true; },
                      .chunk = [](std::string_view) { return false; }};
  // A false from chunk makes on_body report 0 bytes taken, which libcurl treats as a write error.
  auto stopped = client->send({.method = "GET", .url = sized.url()}, stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().stage, Stage::after_head);
  const HttpSink take{.head = [](long, std::optional<std::uint64_t>) { return true; },
                      .chunk = [](std::string_view) { return true; }};
  const auto started = std::chrono::steady_clock::now();
  // Reuses the client whose last transfer failed; send() resets the handle first, so nothing set
  // for that request carries over.
  auto stalled = client->send({.method = "GET", .url = stalls.url()}, take);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().timed_out);
  // Hitting the total limit would also set timed_out. Ending before 10 s, between the 1 s stall
  // and the 20 s total, shows that the stall limit did it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The account site and the task service may run on loopback; a proxy from
// the environment must not see those requests, least of all their token.
TEST(HttpClient, LoopbackNeverGoesThroughAProxy) {
  // The two servers answer differently, so the body tells which one served a request.
  ScriptedHttpServer proxy(ScriptedHttpServer::json_answer(R"("from the proxy")"));
  ScriptedHttpServer site(ScriptedHttpServer::json_answer(R"("from the site")"));
  std::uint16_t closed = 0;
  {
    ScriptedHttpServer gone("");
    closed = gone.port();
  }
  ScopedEnv http_proxy("http_proxy", proxy.url());
  ScopedEnv https_proxy("https_proxy", proxy.url());
  // libcurl reads these names as well, and a no_proxy entry could exempt loopback by itself, which
  // would let the test pass without the client's own rule.
  ScopedEnv https_proxy_upper("HTTPS_PROXY", std::nullopt);
  ScopedEnv all_proxy("all_proxy", std::nullopt);
  ScopedEnv all_proxy_upper("ALL_PROXY", std::nullopt);
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  const std::string port = std::to_string(site.port());
  const std::string none = std::to_string(closed);
  struct Case {
    std::string url;
    bool reaches_site;
  };
  const Case loopback[] = {
      {"http://127.0.0.1:" + port + "/api/todos/", true},
      {"http://localhost:" + port + "/api/whoami/", true},
      {"http://LocalHost:" + port + "/a", true},
      {"http://127.1:" + port + "/b", true},
      {"http://127.0.0.2:" + none + "/", false},
      {"http://[::1]:" + none + "/", false},
      {"https://127.0.0.1:" + none + "/", false},
      {"https://localhost:" + none + "/", false},
  };
  std::size_t reached = 0;
  for (const Case& c : loopback) {
    SCOPED_TRACE(c.url);
    auto client = http_client("", {.connect = 2s, .total = 5s});
    ASSERT_TRUE(client) << client.error();
    auto r = client->send({.method = "GET", .url = c.url, .headers = {{"Authorization", "Bearer secret-token"}}});
    if (c.reaches_site) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->body, R"("from the site")");
      ++reached;
    } else {
      EXPECT_FALSE(r);
    }
  }
  EXPECT_EQ(site.requests().size(), reached);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front();

  // Other hosts keep the proxy the environment names.
  const std::string others[] = {"http://mail.example.invalid/x", "http://127.0.0.1.example.invalid/y",
                                "http://localhost.example.invalid/z"};
  // The last two names merely begin like loopback ones, so they catch a prefix match. Names under
  // .invalid do not resolve, so an answer can come only through the proxy.
  for (const std::string& url : others) {
    SCOPED_TRACE(url);
    auto client = http_client("", {.connect = 2s, .total = 5s});
    auto r = client->send({.method = "GET", .url = url});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, R"("from the proxy")");
  }
  const auto via_proxy = proxy.requests();
  ASSERT_EQ(via_proxy.size(), std::size(others));
  // A proxy is sent the full URL in the request line, where a server gets just the path.
  EXPECT_THAT(via_proxy[0], StartsWith("GET http://mail.example.invalid/x HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace pelgo
