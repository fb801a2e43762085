/*
 * Checks how an OAuth token answer is turned into tokens or into a sentence for the user, and how
 * the request behind it is sent. The response tests hand JSON straight to parse_token_response.
 * The request tests point a provider at a local server with a scripted answer, call request_token
 * or oauth_refresh, and then look at the bytes the server received or at the error text.
 * request_token hands back the JSON whatever the status, and oauth_refresh judges it. Sentences
 * are compared word for word or by prefix, so a change of wording has to be made here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "oauth/oauth.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/scripted_http.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScopedEnv;
using testing::ScriptedHttpServer;
using namespace std::chrono_literals;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The provider is looked up while the variable is set and returned by value, so it outlives env.
// "Test" in the expected sentences below is this provider's name.
OAuthProvider test_provider(const std::string& base) {
  ScopedEnv env("PELGO_MAIL_OAUTH_TEST", base);
  return *oauth_provider("test");
}

// Skips the four characters of the blank line that ends the HTTP head. The request must contain
// that blank line, or the position found means nothing.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// An "error" field refuses the answer whatever its type, even null beside an access token. An
// error that is not a string is shown as the word "error", a description that is not a string is
// dropped, and a blank one leaves no space at the end.
TEST(TokenResponse, RefusalsBecomeOneTrimmedSentence) {
  struct Case {
    const char* answer;
    std::string error;
  };
  const Case cases[] = {
      {R"({"error":"invalid_grant"})", "The sign-in was refused: invalid_grant"},
      {R"({"error":"invalid_grant","error_description":"Token was revoked."})",
       "The sign-in was refused: invalid_grant Token was revoked."},
      {R"({"error":{"code":7},"error_description":5})", "The sign-in was refused: error"},
      {R"({"error":null,"access_token":"a"})", "The sign-in was refused: error"},
      {R"({"error":"x","error_description":"  "})", "The sign-in was refused: x"},
      {R"({"access_token":5})", "The sign-in gave no access token."},
      {R"({"token":"a"})", "The sign-in gave no access token."},
      {R"(["access_token"])", "The sign-in gave no access token."},
      {R"("a")", "The sign-in gave no access token."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // A refresh token to fall back on is passed in every case, which shows that having one does
    // not rescue an answer without an access token.
    auto r = parse_token_response(Json::parse(c.answer), "fallback");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// A whole number loses 60 seconds and is never less than 1: 3600 gives 3540, 62 gives 2, and 61, 0
// and -5 give 1. Anything else counts as 3600. "1e3" shows this, since reading it as 1000 would
// give 940 and not 3540.
TEST(TokenResponse, LifetimeEndsAMinuteEarly) {
  struct Case {
    const char* expires_in;  // JSON text, or null for none
    std::int64_t seconds;
  };
  const Case cases[] = {
      {"3600", 3540}, {"62", 2}, {"61", 1}, {"0", 1}, {"-5", 1}, {"\"3600\"", 3540}, {"3600.0", 3540},
      {"1e3", 3540},  {"18446744073709551615", 3540},  // does not fit a signed 64-bit number
      {nullptr, 3540},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in ? c.expires_in : "absent");
    Json answer = {{"access_token", "at"}};
    if (c.expires_in) answer["expires_in"] = Json::parse(c.expires_in);
    // The clock is read on both sides of the call, so expires_at can be pinned between two exact
    // bounds without a fake clock.
    const std::int64_t before = now_ms();
    auto r = parse_token_response(answer, std::nullopt);
    const std::int64_t after = now_ms();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->access_token, "at");
    EXPECT_GE(r->expires_at, before + c.seconds * 1000);
    EXPECT_LE(r->expires_at, after + c.seconds * 1000);
  }
  // Far beyond any clock: kept at the end of time rather than wrapping.
  auto huge = parse_token_response({{"access_token", "a"}, {"expires_in", INT64_MAX}}, std::nullopt);
  EXPECT_EQ(huge->expires_at, INT64_MAX);
}

// Only a string in the answer replaces the refresh token that was sent. A missing one or the
// number 1 keeps "old", and with nothing sent the field stays empty.
TEST(TokenResponse, RefreshTokenFallsBackToTheOneSent) {
  EXPECT_EQ(parse_token_response({{"access_token", "a"}, {"refresh_token", "new"}}, "old")->refresh_token, "new");
  EXPECT_EQ(parse_token_response({{"access_token", "a"}}, "old")->refresh_token, "old");
  EXPECT_EQ(parse_token_response({{"access_token", "a"}, {"refresh_token", 1}}, "old")->refresh_token, "old");
  EXPECT_EQ(parse_token_response({{"access_token", "a"}}, std::nullopt)->refresh_token, std::nullopt);
}

// The token holds "/" and "+" to show the escaping: they become %2F and %2B, and the space in the
// scope becomes %20 rather than "+".
TEST(TokenRequest, RefreshSendsTheFormInOrder) {
  ScriptedHttpServer server(ScriptedHttpServer::json_answer(R"({"access_token":"A2","expires_in":3600})"));
  const OAuthProvider provider = test_provider(server.url());
  auto r = oauth_refresh(provider, "r/1+x");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->access_token, "A2");
  EXPECT_EQ(r->refresh_token, "r/1+x");  // none in the answer: the one sent

  const auto requests = server.requests();
  // Exactly one request may arrive, and the check has to stop the test because requests[0] is read
  // next.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], StartsWith("POST /token HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nContent-Type: application/x-www-form-urlencoded\r\n"));
  EXPECT_EQ(body_of(requests[0]),
            "grant_type=refresh_token&refresh_token=r%2F1%2Bx&scope=mail%20offline_access&client_id=pelgomail-test");
}

TEST(TokenRequest, ClientSecretGoesLastWhenThereIsOne) {
  ScriptedHttpServer server(ScriptedHttpServer::json_answer(R"({"access_token":"A"})"));
  // Both variables are set before the provider is built and stay set through the request, so the
  // test does not depend on which step reads them.
  ScopedEnv id("PELGO_MAIL_GOOGLE_CLIENT_ID", "gid");
  ScopedEnv secret("PELGO_MAIL_GOOGLE_CLIENT_SECRET", "g&s");
  OAuthProvider google = *oauth_provider("google");
  google.token_url = server.url() + "/token";
  ASSERT_TRUE(request_token(google, {{"grant_type", "x"}}));
  // The "&" in the secret must arrive as %26, or it would start a new form field.
  EXPECT_EQ(body_of(server.requests().at(0)), "grant_type=x&client_id=gid&client_secret=g%26s");
}

TEST(TokenRequest, AnyStatusIsReadAsJson) {
  ScriptedHttpServer server(
      ScriptedHttpServer::json_answer(R"({"error":"invalid_grant","error_description":"Bad token."})", 400));
  const OAuthProvider provider = test_provider(server.url());
  // A 400 with a JSON body is a success at this level; the caller has to look for "error" itself.
  auto answer = request_token(provider, {});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["error"], "invalid_grant");
  // Through a refresh, invalid_grant means the provider signed us out.
  auto r = oauth_refresh(provider, "r");
  ASSERT_FALSE(r);
  // The provider's own "Bad token." is dropped here in favour of what the user can do about it.
  EXPECT_EQ(r.error(), "Test has signed PelgoMail out of this account. Remove it and add it again to sign in.");
  // Another refusal keeps its words.
  ScriptedHttpServer other(ScriptedHttpServer::json_answer(R"({"error":"invalid_client"})", 401));
  EXPECT_EQ(oauth_refresh(test_provider(other.url()), "r").error(), "The sign-in was refused: invalid_client");
}

// "Could not reach" covers peers that sent nothing and addresses that cannot be used. "Could not
// be read" covers answers that began but were cut short, were not JSON, or broke a rule on keys or
// size.
TEST(TokenRequest, FailuresSayWhereItBroke) {
  ScriptedHttpServer silent("", ScriptedHttpServer::Mode::silent);
  // The head promises 100 bytes and only five follow, so the failure comes while the body is being
  // read.
  ScriptedHttpServer half("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"acc",
                          ScriptedHttpServer::Mode::head_only);
  // The length is right for the seven bytes of body, so it is the content that fails to parse and
  // not the framing.
  ScriptedHttpServer html(
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: 7\r\n\r\n<html>!");
  ScriptedHttpServer twice(ScriptedHttpServer::json_answer(R"({"a":1,"a":2})"));
  // A well-formed JSON string of 2 MiB, so its size is the only reason to refuse it.
  ScriptedHttpServer huge(ScriptedHttpServer::json_answer("\"" + std::string(2 << 20, 'x') + "\""));
  std::uint16_t closed = 0;
  {
    // Takes a port and gives it up at the end of the block, so that nothing should be listening
    // there when the first case connects.
    ScriptedHttpServer gone("");
    closed = gone.port();
  }
  // Only the stalling peers get a short limit, and the half answer one long
  // enough for its head to arrive on a busy machine: a sound answer must
  // never race the limit.
  struct Case {
    std::string base;
    std::string starts;
    std::chrono::milliseconds limit = 60s;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed), "Could not reach Test to sign in: "},
      {silent.url(), "Could not reach Test to sign in: ", 500ms},
      {"ftp://127.0.0.1:1", "Could not reach Test to sign in: "},
      {"not an address", "Could not reach Test to sign in: "},
      {half.url(), "Test's answer could not be read: ", 5s},
      {html.url(), "Test's answer could not be read: "},
      {twice.url(), "Test's answer could not be read: duplicate field `a`"},
      {huge.url(), "Test's answer could not be read: it is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto r = request_token(test_provider(c.base), {}, c.limit);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(c.starts));
    // A prefix that ends in ": " must be followed by a reason. The other two cases already spell
    // theirs out.
    if (c.starts.ends_with(": ")) {
      EXPECT_GT(r.error().size(), c.starts.size()) << "no description";
    }
  }
  // Leaves out the first letter so that "Timed out" and "timed out" both match.
  EXPECT_THAT(request_token(test_provider(silent.url()), {}, 300ms).error(), HasSubstr("imed out"));
}

// A 307 asks the client to repeat the POST, body included, at the new address. Following it would
// hand the code to the other server, so that server must have seen no request. The redirect's
// empty body then fails as unreadable JSON.
TEST(TokenRequest, RedirectsAreNotFollowed) {
  ScriptedHttpServer elsewhere(ScriptedHttpServer::json_answer(R"({"access_token":"stolen"})"));
  ScriptedHttpServer redirecting("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.url() +
                                 "/token\r\nContent-Length: 0\r\n\r\n");
  auto r = request_token(test_provider(redirecting.url()), {{"code", "secret-code"}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Test's answer could not be read: "));
  EXPECT_TRUE(elsewhere.requests().empty());
}

// A real TLS server (openssl s_server) with certificates the client must
// refuse: expired, and signed by an authority nobody trusts.
TEST(TokenRequest, ServerCertificatesAreVerified) {
  const auto& ca = testing::shared_test_ca();
  testing::TempDir dir;
  // Declared after dir, so the directory outlives the authority that was set up inside it.
  const testing::TestCa stranger(dir / "stranger");
  struct Case {
    testing::ServerCert cert;
    std::string reason;
  };
  const Case cases[] = {
      {ca.issue("expired", {"DNS:localhost", "IP:127.0.0.1"}, -1), "expired"},
      {stranger.issue("stranger"), "certificate"},
      {ca.issue("wrong-name", {"DNS:elsewhere.test"}), "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::uint16_t port = testing::free_port();
    testing::Process server({.argv = {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                      "-cert", c.cert.cert.string(), "-key", c.cert.key.string(), "-www"}});
    // Without this wait a refused connection would give the same opening words as a refused
    // certificate.
    ASSERT_TRUE(testing::wait_for_port(port));
    auto r = request_token(test_provider("https://127.0.0.1:" + std::to_string(port)), {}, 5s);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Could not reach Test to sign in: "));
    // The prefix is shared with plain connection failures, so the reason is what proves that the
    // certificate was looked at.
    EXPECT_THAT(r.error(), HasSubstr(c.reason));
  }
}

}  // namespace
}  // namespace pelgo
