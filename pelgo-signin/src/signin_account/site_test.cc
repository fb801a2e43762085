#include "signin_account/site.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signin_account/settings.h"
#include "support/stand_in_site.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::stand_in_site;

// The short total is for answers that stall; the connect limit is longer than the total, so it is
// the total that runs out.
constexpr HttpLimits quick{.connect = std::chrono::milliseconds(2000), .total = std::chrono::milliseconds(400)};
constexpr HttpLimits normal{.connect = std::chrono::seconds(5), .total = std::chrono::seconds(10)};

TEST(AccountSiteUrl, TrimsFallsBackAndRefuses) {
  struct Case {
    Json setting;
    std::string expected;  // the site, or the sentence
  };
  const std::string refused(insecure_site_sentence);
  // Wrong types, blanks and bare slashes give the default. The fifth case begins with a space and
  // a UTF-8 em space, so trimming has to know more than ASCII. Plain http passes only for the
  // loopback names, in lower case and with a proper port.
  const Case cases[] = {
      {nullptr, "https://account.pelgoworks.com"},
      {5, "https://account.pelgoworks.com"},
      {"   ", "https://account.pelgoworks.com"},
      {"///", "https://account.pelgoworks.com"},
      {" \xe2\x80\x83 https://site.example/// \t", "https://site.example"},
      {"https://site.example/base/", "https://site.example/base"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://localhost:", refused},
      {"http://localhost:80a", refused},
      {"http://LOCALHOST:8080", refused},
      {"http://site.example", refused},
      {"https://user@site.example", refused},
      {"https://site.example\\x", refused},
      {"https://si te.example", refused},
      {"HTTPS://site.example", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.dump());
    auto got = account_site_url(c.setting);
    // One column holds either outcome: the address on success, or the refusal sentence.
    EXPECT_EQ(got ? *got : got.error(), c.expected);
  }
}

struct Site : ::testing::Test {
  void SetUp() override {
    site().forget_requests();
    path = dir / "settings.json";
  }
  static testing::StandInSite& site() { return stand_in_site(); }
  void settings(const Json& object) {
    for (const auto& [k, v] : object.items()) ASSERT_TRUE(save_setting(path, k, v));
  }
  // Stores every account key plus one window preference, so account_keys_gone can tell a clearing
  // of the account from a loss of the whole file.
  void signed_in(const std::string& token, const std::string& url = stand_in_site().https_url()) {
    settings({{"accountToken", token},
              {"accountSite", url},
              {"accountState", {{"name", "Stored"}}},
              {"accountCache", {1}},
              {"accountName", "n"},
              {"titlebar", "system"}});
  }
  bool account_keys_gone() {
    const Json s = load_settings(path);
    return !s.contains("accountToken") && !s.contains("accountState") && !s.contains("accountCache") &&
           !s.contains("accountName") && s.contains("titlebar");
  }
  testing::TempDir dir;
  std::filesystem::path path;
};

TEST_F(Site, WithoutATokenNothingIsSent) {
  // The token is present but empty, which must count as none, while accountState gives the
  // sign-out below something to remove.
  settings({{"accountSite", site().https_url()}, {"accountToken", ""}, {"accountState", {{"name", "x"}}}});
  // Both functions have the same signature, so one loop can call them through a pointer.
  for (auto* call : {&site_whoami, &site_destinations}) {
    auto r = call(path, normal);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 0);
    EXPECT_TRUE(r->body.is_null());
  }
  ASSERT_TRUE(site_sign_out(path, std::chrono::seconds(4)));
  EXPECT_FALSE(load_settings(path).contains("accountState"));
  EXPECT_THAT(site().requests(), IsEmpty());
}

TEST_F(Site, CodeExchange) {
  struct Case {
    std::string code;
    std::string error;  // empty: success
    std::string stored;
  };
  const Case cases[] = {
      {"s:200:token", "", "tok-new"},
      {"s:201:token", "", "tok-new"},
      {"s:400:error", "That code has expired.", ""},
      {"s:400:emptyerror", "", ""},  // the site's empty text, unchanged
      {"s:400:html", "The site would not issue a token.", ""},
      {"s:500:none", "The site would not issue a token.", ""},
      {"s:200:emptytoken", "The site did not send a token.", ""},
      {"s:200:garbage", "The site did not send a token.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A new folder for each code, so a token stored by an earlier success cannot show up in a
    // later failure.
    testing::TempDir fresh;
    path = fresh / "settings.json";
    // The two extra slashes must be trimmed before the route is added, or the recorded path below
    // would not be exactly "/api/token/".
    settings({{"accountSite", site().https_url() + "//"}});
    auto r = exchange_code(path, c.code, "the-verifier", normal);
    // The error column alone cannot decide this: the emptyerror case fails with an empty sentence,
    // so a 4xx or 5xx code counts as refused too.
    const bool refused = c.code.starts_with("s:4") || c.code.starts_with("s:5") || !c.error.empty();
    if (!refused) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
    const Json stored = load_settings(path);
    EXPECT_EQ(stored.value("accountToken", ""), c.stored);
  }
  // The record covers the whole loop, so the first entry belongs to the first case, s:200:token.
  const auto sent = site().requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/api/token/");
  EXPECT_EQ(sent[0]["body"], R"({"code":"s:200:token","verifier":"the-verifier"})");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent[0]["headers"]["user-agent"], "PelgoWorks/0.1.0");
  EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
}

TEST_F(Site, WhoamiPassesStatusesOnAndForgetsTheAccountOn401) {
  signed_in("s:200:whoami");
  auto ok = site_whoami(path, normal);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body["username"], "ann@example.com");
  // Fourteen characters cover the opening brace, the status member and its comma, which shows that
  // status is written before body.
  EXPECT_EQ(json_compact(site_response_json(*ok)).substr(0, 14), R"({"status":200,)");
  const auto sent = site().requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["path"], "/api/whoami/");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer s:200:whoami");

  for (const char* token : {"s:500:detail", "s:404:html"}) {
    SCOPED_TRACE(token);
    signed_in(token);
    auto r = site_whoami(path, normal);
    ASSERT_TRUE(r.has_value()) << r.error();
    // Characters 2 to 4 of the token are the scripted status, for instance "500" in
    // "s:500:detail".
    EXPECT_EQ(std::to_string(r->status), std::string(token).substr(2, 3));
    EXPECT_TRUE(load_settings(path).contains("accountToken"));
  }
  signed_in("s:404:html");
  EXPECT_TRUE(site_whoami(path, normal)->body.is_null());

  // One token serves both calls, and the order matters: destinations must leave it stored, or
  // whoami would find no token and report status 0 instead of 401.
  signed_in("s:401:detail");
  auto destinations = site_destinations(path, normal);
  ASSERT_TRUE(destinations.has_value());
  EXPECT_EQ(destinations->status, 401);
  EXPECT_TRUE(load_settings(path).contains("accountToken"));  // destinations never clears

  auto gone = site_whoami(path, normal);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->status, 401);
  EXPECT_EQ(gone->body["detail"], "Invalid token.");
  EXPECT_TRUE(account_keys_gone());
}

TEST_F(Site, PlainHttpOnTheLoopbackIsAllowed) {
  // The trailing slash is there to be trimmed before the route is appended.
  signed_in("s:200:destinations", site().http_url() + "/");
  auto r = site_destinations(path, normal);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body[0]["name"], "PelgoList");
}

TEST_F(Site, FailuresNameTheDefaultHost) {
  struct Case {
    std::string token, url, sentence;
  };
  // The case counts on nothing listening at this port, so the connection itself fails.
  const std::string far = "http://127.0.0.1:" + std::to_string(testing::free_port());
  // The sentences name the default host although the addresses used are others. The last token
  // holds a line break that would start a second header; the request must fail instead of going
  // out that way.
  const Case cases[] = {
      {"s:200:stall", site().https_url(), "account.pelgoworks.com took too long to answer."},
      {"s:200:whoami", far, "Could not reach account.pelgoworks.com."},
      {"s:200:whoami", site().expired_url(), "Could not reach account.pelgoworks.com."},
      {"s:200:whoami", "http://site.example", "The account site is not a secure address, so nothing was sent."},
      {"bad\r\nX-Injected: 1", site().https_url(), "Could not reach account.pelgoworks.com."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    signed_in(c.token, c.url);
    // A refused handshake on a busy machine may outlast the short limit.
    auto r = site_whoami(path, c.token.ends_with(":stall") ? quick : normal);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.sentence);
    // A failure to get an answer is no verdict on the token, so it stays stored.
    EXPECT_TRUE(load_settings(path).contains("accountToken"));
  }
  // A request recorded by the server with the expired certificate would mean that the handshake
  // had been accepted.
  for (const auto& request : site().requests()) EXPECT_NE(request["server"], "expired") << "TLS not verified";
}

TEST_F(Site, GarbageIsANullBody) {
  signed_in("s:200:garbage");
  auto r = site_whoami(path, normal);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  // A 200 whose body is not JSON still counts as an answer: the status is passed on and only the
  // body becomes null.
  EXPECT_TRUE(r->body.is_null());
}

TEST_F(Site, AnAnswerNestedTooDeeplyIsRefusedWithASentence) {
  signed_in("s:200:deep");
  auto r = site_whoami(path, normal);
  ASSERT_FALSE(r.has_value());
  // Unlike plain garbage, this is an error and not a null body.
  EXPECT_EQ(r.error(), "account.pelgoworks.com sent an answer nested too deeply to read.");
  EXPECT_TRUE(load_settings(path).contains("accountToken"));
}

TEST_F(Site, RedirectsAreNotFollowedAndTheTokenStaysHome) {
  signed_in("s:302:redirect");
  ::testing::internal::CaptureStderr();
  auto r = site_whoami(path, normal);
  auto exchanged = exchange_code(path, "s:307:redirect", "v", normal);
  // Ends the capture before the first ASSERT, which could otherwise leave the test with stderr
  // still redirected.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_FALSE(exchanged.has_value());
  // The redirect leads to a server recorded as "other"; an entry from it would mean a redirect had
  // been followed.
  for (const auto& request : site().requests()) EXPECT_NE(request["server"], "other");
  EXPECT_THAT(log, Not(HasSubstr("s:302:redirect")));
}

TEST_F(Site, SignOutAlwaysForgetsTheAccountWithinItsLimit) {
  signed_in("s:204:none");
  ASSERT_TRUE(site_sign_out(path, std::chrono::seconds(4)));
  EXPECT_TRUE(account_keys_gone());
  const auto sent = site().requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/api/sign-out/");
  EXPECT_EQ(sent[0]["body"], "");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer s:204:none");

  const std::string far = "http://127.0.0.1:" + std::to_string(testing::free_port());
  // Three ways for the site's half to fail: an answer that never finishes, a port without a
  // listener, and an address refused before anything is sent.
  for (const std::string& url : {site().https_url(), far, std::string("http://site.example")}) {
    SCOPED_TRACE(url);
    signed_in("s:200:stall", url);
    const auto start = std::chrono::steady_clock::now();
    // Only the total is given. The connect limit defaults to 15 s and is cut down to these 300 ms.
    ASSERT_TRUE(site_sign_out(path, std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // bounded, not waited out
    EXPECT_TRUE(account_keys_gone());
  }
}

}  // namespace
}  // namespace pelgo
