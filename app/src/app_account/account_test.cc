#include "app_account/account.h"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signin_account/settings.h"
#include "support/process.h"
#include "support/stand_in_site.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using testing::stand_in_site;

// The 400 ms total is what ends the stalling request; the longer connect limit does not extend it.
constexpr HttpLimits quick{.connect = std::chrono::milliseconds(2000), .total = std::chrono::milliseconds(400)};

TEST(AccountDisplayName, NameThenUserPartOfTheUsername) {
  struct Case {
    const char* record;
    std::optional<std::string> name;
  };
  // A blank name or one of the wrong type gives way to the username, while "@example.com" yields
  // an empty name, which is not the same as none. "a@b@c" is cut at the first "@".
  const Case cases[] = {
      {R"({"name":"  Ann Example \u3000","username":"ann@example.com"})", "Ann Example"},
      {R"({"name":"   ","username":"  bob@example.com "})", "bob"},
      {R"({"name":5,"username":"carol"})", "carol"},
      {R"({"username":"@example.com"})", ""},
      {R"({"username":"a@b@c"})", "a"},
      {R"({"name":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["name"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(account_display_name(Json::parse(c.record)), c.name);
  }
}

struct State : ::testing::Test {
  void SetUp() override { stand_in_site().forget_requests(); }
  void signed_in(const std::string& token, const std::string& site = stand_in_site().https_url()) {
    ASSERT_TRUE(save_setting(path, "accountToken", token));
    ASSERT_TRUE(save_setting(path, "accountSite", site));
    // The empty name makes the record show as "stored", a name the site's own answers do not give,
    // so the expected text reveals which source was used.
    ASSERT_TRUE(save_setting(path, "accountState", {{"username", "stored@example.com"}, {"name", ""}, {"at", 1}}));
  }
  // Only the stalling answer waits under the short limit: on a busy machine a
  // sound answer may take longer than it.
  std::string state(const HttpLimits& limits = {}) {
    return json_compact(account_state_json(account_state(path, limits)));
  }
  testing::TempDir dir;
  std::filesystem::path path = dir / "settings.json";
};

TEST_F(State, FromTheSiteOrTheStoredRecord) {
  EXPECT_EQ(state(), R"({"signedIn":false,"name":null,"offline":false})");
  EXPECT_TRUE(stand_in_site().requests().empty());

  struct Case {
    std::string token, site, state;
  };
  const std::string offline = R"({"signedIn":true,"name":"stored","offline":true})";
  // Any 2xx settles the matter, even with a body that holds no name, and the record is then not
  // consulted. The 401 row must stay last: every row saves its token anew, and the check after the
  // loop needs the state that the 401 leaves behind.
  const Case cases[] = {
      {"s:200:whoami", "", R"({"signedIn":true,"name":"Ann Example","offline":false})"},
      {"s:200:whoami-user", "", R"({"signedIn":true,"name":"bob","offline":false})"},
      {"s:200:garbage", "", R"({"signedIn":true,"name":null,"offline":false})"},
      {"s:500:detail", "", offline},
      {"s:404:html", "", offline},
      {"s:200:stall", "", offline},
      {"s:200:whoami", "http://127.0.0.1:" + std::to_string(testing::free_port()), offline},
      {"s:200:whoami", "http://site.example", offline},
      {"s:401:detail", "", R"({"signedIn":false,"name":null,"offline":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + " " + c.site);
    signed_in(c.token, c.site.empty() ? stand_in_site().https_url() : c.site);
    EXPECT_EQ(state(c.token.ends_with(":stall") ? quick : HttpLimits{}), c.state);
  }
  EXPECT_FALSE(has_account_token(path));  // the 401 forgot the account
}

TEST(OpenSecureUrl, HandsOnlySecureAddressesTrimmedToTheOpener) {
  std::vector<std::string> opened;
  const OpenUrlFn opener = [&](std::string_view address) -> Status {
    opened.emplace_back(address);
    return {};
  };
  ASSERT_TRUE(open_secure_url("  https://site.example/account/authorize/?a=b&c=d \n", opener));
  // The leading bytes are U+2003, an em space, so trimming has to cover more than ASCII white
  // space.
  ASSERT_TRUE(open_secure_url("\xe2\x80\x83http://127.0.0.1:4242/callback", opener));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://site.example/account/authorize/?a=b&c=d",
                                              "http://127.0.0.1:4242/callback"}));
  opened.clear();
  for (const char* refused : {"HTTPS://site.example", "http://localhost:8080/", "http://127.0.0.1:@other.example/",
                              "http://127.0.0.1/", "http://127.0.0.1:", "file:///etc/passwd", "https://a@b.example",
                              "-x https://x"}) {
    SCOPED_TRACE(refused);
    auto r = open_secure_url(refused, opener);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Only a secure web address can be opened");
  }
  EXPECT_TRUE(opened.empty());
  const OpenUrlFn broken = [](std::string_view) -> Status { return fail("Could not open the browser: gone"); };
  EXPECT_EQ(open_secure_url("https://site.example", broken).error(), "Could not open the browser: gone");
}

}  // namespace
}  // namespace pelgo
