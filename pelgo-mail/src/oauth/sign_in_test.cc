/*
 * Drives oauth_sign_in and oauth_refresh end to end over loopback sockets. The SignIn cases use a
 * canned token server and a thread that plays the returning browser, which lets them forge the
 * redirect and inspect the token request byte by byte. The RealServer cases run against a shared
 * authorisation server and cover token rotation, revocation and refusals. Both groups point the
 * "test" provider at their server through PELGO_MAIL_OAUTH_TEST, which must be set before
 * oauth_provider is called.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "oauth/oauth.h"
#include "support/oauth_server.h"
#include "support/scoped_env.h"
#include "support/scripted_http.h"
#include "util/codec.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScopedEnv;
using testing::ScriptedHttpServer;
using namespace std::chrono_literals;

// Leaves a plus sign as it is, since the addresses under test write a space as %20.
std::string percent_decode(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The bound requires two characters after the percent sign. In "%2F" at the very end, i + 2 is
    // the last index and still passes; a cut-off "%2" is copied as it stands.
    if (v[i] == '%' && i + 2 < v.size()) {
      out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// One parameter of an address's query, decoded.
std::string query_param(const std::string& url, const std::string& name) {
  const std::string_view query = std::string_view(url).substr(url.find('?') + 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = query.find('&', start);
    // For the last parameter end is npos, and substr cuts the oversized length down to what is
    // left.
    const std::string_view piece = query.substr(start, end - start);
    // The equals sign is part of the match, so asking for "code" does not find "code_challenge".
    if (piece.starts_with(name + "=")) return percent_decode(piece.substr(name.size() + 1));
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

std::uint16_t redirect_port(const std::string& url) {
  const std::string redirect = query_param(url, "redirect_uri");
  return static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
}

// Gives a connected socket that the caller must close, or -1 when nothing accepts on the port.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// Stands in for the browser coming back: sends one request to the redirect
// address the sign-in opened, with a query of the test's choosing.
class ScriptedReturn {
 public:
  // `query` gets the state that was sent and gives the redirect's query.
  explicit ScriptedReturn(std::function<std::string(const std::string& state)> query)
      : query_(std::move(query)) {}
  ~ScriptedReturn() {
    // Destroying a std::thread that is still joinable ends the program, so a test that returns
    // early must still join here.
    if (thread_.joinable()) thread_.join();
  }

  // The returned function holds this object's address, so the object must outlive the sign-in. It
  // also serves one sign-in: assigning thread_ while the former thread is joinable would end the
  // program.
  OpenUrlFn opener() {
    return [this](const std::string& url) -> Status {
      opened_ = url;
      // The request needs its own thread because oauth_sign_in starts waiting for the redirect
      // after the opener returns; reading the page inline would block both sides. Port and query
      // are worked out before the thread starts, so it does not touch opened_.
      thread_ = std::thread([this, port = redirect_port(url), q = query_(query_param(url, "state"))] {
        const int fd = connect_to(port);
        if (fd >= 0) {
          const std::string req = "GET /?" + q + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
          ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
          char buf[4096];
          // Reads until the other side closes the connection, so the page is complete however it
          // was split.
          for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) page_.append(buf, static_cast<std::size_t>(n));
          ::close(fd);
        }
      });
      return {};
    };
  }

  // After the sign-in returned.
  const std::string& page() {
    // Joining first ensures that the thread has finished appending to page_ before it is read.
    if (thread_.joinable()) thread_.join();
    return page_;
  }
  const std::string& opened() const { return opened_; }

 private:
  std::function<std::string(const std::string&)> query_;
  std::string opened_;
  std::string page_;
  std::thread thread_;
};

const RedirectWait quick{.total = 20s, .per_connection = 2s};

TEST(SignIn, ChecksTheRedirectBeforeAnyTokenRequest) {
  // This server would hand out good tokens, so a refusal in the cases below must come from the
  // check of the redirect.
  ScriptedHttpServer token(ScriptedHttpServer::json_answer(R"({"access_token":"a","refresh_token":"r"})"));
  ScopedEnv env("PELGO_MAIL_OAUTH_TEST", token.url());
  const OAuthProvider provider = *oauth_provider("test");
  struct Case {
    std::function<std::string(const std::string&)> query;
    std::string error, title;
  };
  const std::string ignored = "The sign-in came back from somewhere it was not sent, so it was ignored.";
  // The page and the result are judged separately. await_redirect is not given the expected state,
  // so the page cannot depend on it: a forged state shows "You are signed in" while the call
  // returns an error. With both an error and a code, the page follows the code and the result
  // follows the error.
  const Case cases[] = {
      {[](auto&) { return "code=c&state=forged"; }, ignored, "You are signed in"},
      {[](auto& s) { return "code=c&state=" + s + "x"; }, ignored, "You are signed in"},
      {[](auto&) { return "code=c"; }, ignored, "You are signed in"},
      {[](auto&) { return "error=access_denied&code=c"; }, "The sign-in was cancelled.", "You are signed in"},
      {[](auto&) { return "error=access_denied"; }, "The sign-in was cancelled.", "Sign-in stopped"},
      {[](auto& s) { return "error=server_error&state=" + s; }, "Test stopped the sign-in: server_error",
       "Sign-in stopped"},
  };
  for (const Case& c : cases) {
    ScriptedReturn browser(c.query);
    auto r = oauth_sign_in(provider, "", browser.opener(), quick);
    SCOPED_TRACE(browser.opened());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_THAT(browser.page(), HasSubstr("<title>" + c.title + "</title>"));
  }
  // Checked once after the loop: none of the cases may have sent its code to the token endpoint.
  EXPECT_TRUE(token.requests().empty());
}

TEST(SignIn, ExchangesTheCodeWithTheVerifierOfTheChallenge) {
  ScriptedHttpServer token(
      ScriptedHttpServer::json_answer(R"({"access_token":"a","refresh_token":"r","expires_in":120})"));
  ScopedEnv env("PELGO_MAIL_OAUTH_TEST", token.url());
  // The code is "c+1" once decoded. It must be encoded again in the token request, where a bare
  // plus would be read as a space.
  ScriptedReturn browser([](const std::string& state) { return "code=c%2B1&state=" + state; });
  auto r = oauth_sign_in(*oauth_provider("test"), "me@x.test", browser.opener(), quick);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->access_token, "a");
  EXPECT_EQ(r->refresh_token, "r");

  const std::string& url = browser.opened();
  const std::string redirect = query_param(url, "redirect_uri");
  EXPECT_THAT(redirect, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/"));
  // 16 random bytes are 128 bits, which take 22 base64url characters of 6 bits without padding.
  EXPECT_EQ(query_param(url, "state").size(), 22u);
  ASSERT_EQ(token.requests().size(), 1u);
  const std::string request = token.requests()[0];
  // The blank line that ends the headers is four characters long, and the body starts after it.
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  const std::string prefix = "grant_type=authorization_code&code=c%2B1&redirect_uri=" + percent_encode(redirect) +
                             "&code_verifier=";
  ASSERT_THAT(body, StartsWith(prefix));
  // The verifier is made from 48 random bytes, which give exactly 64 base64url characters.
  const std::string verifier = body.substr(prefix.size(), 64);
  // request_token appends the client id after the caller's pairs, and the test provider has no
  // secret, so nothing may follow it.
  EXPECT_EQ(body.substr(prefix.size() + 64), "&client_id=pelgomail-test");
  // Hashing the verifier that was sent must give the challenge from the address the browser
  // opened.
  EXPECT_EQ(base64url_encode(sha256(verifier)), query_param(url, "code_challenge"));
}

TEST(SignIn, ARefreshTokenIsRequired) {
  // The answer is valid apart from the missing refresh token, and a first sign-in has no older one
  // to fall back on.
  ScriptedHttpServer token(ScriptedHttpServer::json_answer(R"({"access_token":"a"})"));
  ScopedEnv env("PELGO_MAIL_OAUTH_TEST", token.url());
  ScriptedReturn browser([](const std::string& state) { return "code=c&state=" + state; });
  auto r = oauth_sign_in(*oauth_provider("test"), "", browser.opener(), quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Test gave no refresh token, so PelgoMail could not stay signed in.");
}

TEST(SignIn, AnOpenerThatFailsEndsItAndClosesTheListener) {
  ScopedEnv env("PELGO_MAIL_OAUTH_TEST", "http://127.0.0.1:1");
  std::string opened;
  auto r = oauth_sign_in(
      *oauth_provider("test"), "",
      [&](const std::string& url) -> Status {
        // Kept so that the listener's port can be read from the address after the sign-in has
        // failed.
        opened = url;
        return fail("Could not open the browser: no browser here");
      },
      quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not open the browser: no browser here");
  // A refused connection shows that the listener was closed on the way out.
  EXPECT_LT(connect_to(redirect_port(opened)), 0);
}

// Against the real authorisation server: one per binary, shared by the
// cases below.
class RealServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::OAuthTestServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  // GoogleTest makes a new fixture object for each case, so env_ starts unset and has to be
  // pointed at the shared server again.
  void SetUp() override { env_.set(server_->base_url()); }

  // Reads the environment at the call, so it works from SetUp on.
  OAuthProvider provider() { return *oauth_provider("test"); }

  Result<TokenResponse> sign_in(testing::TestBrowser& browser, std::string_view hint) {
    return oauth_sign_in(
        provider(), hint, [&](const std::string& url) { return browser.open(url); }, {.total = 60s});
  }

  static std::unique_ptr<testing::OAuthTestServer> server_;
  ScopedEnv env_{"PELGO_MAIL_OAUTH_TEST", std::nullopt};
};
std::unique_ptr<testing::OAuthTestServer> RealServer::server_;

const std::string signed_out =
    "Test has signed PelgoMail out of this account. Remove it and add it again to sign in.";

TEST_F(RealServer, SignsInRefreshesAndIsSignedOutWhenAUsedTokenComesBack) {
  testing::TestBrowser browser;
  // Taken before the sign-in, so that the expiry can be checked between two clock readings without
  // knowing when the token arrived.
  const auto before = std::chrono::system_clock::now();
  auto first = sign_in(browser, "tester@pelgo.test");
  ASSERT_TRUE(first) << first.error() << "\n" << server_->log();
  browser.wait_all();
  ASSERT_EQ(browser.opened().size(), 1u);
  EXPECT_THAT(browser.opened()[0], StartsWith(server_->base_url() + "/authorize?client_id=pelgomail-test&"));
  EXPECT_THAT(browser.last_page(), HasSubstr("<title>You are signed in</title>"));
  ASSERT_TRUE(first->refresh_token);
  const auto ms = [](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  // 3540 seconds is a lifetime of one hour less the minute that parse_token_response takes off,
  // here in milliseconds.
  EXPECT_GE(first->expires_at, ms(before) + 3540'000);
  EXPECT_LE(first->expires_at, ms(std::chrono::system_clock::now()) + 3540'000);

  // Every refresh rotates the refresh token.
  auto second = oauth_refresh(provider(), *first->refresh_token);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->access_token, first->access_token);
  ASSERT_TRUE(second->refresh_token);
  EXPECT_NE(*second->refresh_token, *first->refresh_token);

  // Presenting the used one again revokes the grant, the new token with it.
  EXPECT_EQ(oauth_refresh(provider(), *first->refresh_token).error(), signed_out);
  EXPECT_EQ(oauth_refresh(provider(), *second->refresh_token).error(), signed_out);
  // A token the server does not know ends in the same sentence as a revoked one, since
  // oauth_refresh tells them apart no further than invalid_grant.
  EXPECT_EQ(oauth_refresh(provider(), "never-issued").error(), signed_out);
}

TEST_F(RealServer, RefusalsOnTheProvidersPageComeBackAsSentences) {
  struct Case {
    std::string hint, error;
  };
  // The hint picks the refusal. access_denied has a sentence of its own, while other error codes
  // are quoted after the provider's display name.
  const Case cases[] = {
      {"deny@pelgo.test", "The sign-in was cancelled."},
      {"busy@pelgo.test", "Test stopped the sign-in: temporarily_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    testing::TestBrowser browser;
    auto r = sign_in(browser, c.hint);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    browser.wait_all();
    EXPECT_THAT(browser.last_page(), HasSubstr("<title>Sign-in stopped</title>"));
  }
}

}  // namespace
}  // namespace pelgo
