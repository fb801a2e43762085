// The account-site and task commands against the stand-in site, called as
// the window calls them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "commands/test_host.h"
#include "signin_account/settings.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/stand_in_site.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace pelgo {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Answer;
using testing::call;
using testing::quoted;
using testing::stand_in_site;
using testing::TestHost;
using testing::wait;

// The tests write the settings file directly and then run a command on it, so changing a setting
// between two runs changes what the next one finds. Each test has a data folder and a host of its
// own.
class SiteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in_site().forget_requests();
    std::filesystem::create_directories(settings().parent_path());
  }
  void store(const std::string& key, const Json& value) { ASSERT_TRUE(save_setting(settings(), key, value)); }
  void sign_in(const std::string& token, const std::string& site = stand_in_site().https_url()) {
    store("accountToken", token);
    store("accountSite", site);
  }
  std::filesystem::path settings() { return data_.path() / "com.pelgoworks.mail" / "settings.json"; }
  Json saved() { return load_settings(settings()); }
  Answer run(const std::string& name, const std::string& args = "{}") {
    auto answer = call(host_, name, args);
    return wait(answer);
  }

  testing::TempDir data_;
  // Member order matters: the folder must exist before the variable names it, and the variable
  // must be set before the host starts. Destruction runs the other way, so the host ends while
  // both are still there.
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
  TestHost host_;
};

TEST_F(SiteCommands, WhoamiAndDestinations) {
  // With no token saved the answer is status 0 and a null body, and the site is not asked.
  Answer none = run("account_whoami");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.json, R"({"status":0,"body":null})");
  EXPECT_THAT(stand_in_site().requests(), IsEmpty());

  sign_in("s:200:whoami");
  Answer who = run("account_whoami");
  EXPECT_EQ(who.json, R"({"status":200,"body":{"name":"  Ann Example  ","username":"ann@example.com"}})");

  sign_in("s:401:detail");
  store("accountState", Json::parse(R"({"name":"Ann"})"));
  // The same 401 is treated in two ways: destinations leaves the token and the remembered state
  // alone, while whoami forgets both. The order of the two runs matters, since whoami removes what
  // the first checks look for.
  Answer kept = run("account_destinations");
  EXPECT_EQ(kept.json, R"({"status":401,"body":{"detail":"Invalid token."}})");
  EXPECT_TRUE(saved().contains("accountToken"));
  EXPECT_TRUE(saved().contains("accountState"));
  Answer forgot = run("account_whoami");
  EXPECT_EQ(forgot.json, R"({"status":401,"body":{"detail":"Invalid token."}})");
  EXPECT_FALSE(saved().contains("accountToken"));
  EXPECT_FALSE(saved().contains("accountState"));
}

TEST_F(SiteCommands, SignOutForgetsTheAccountWhenTheSiteNeverAnswers) {
  sign_in("s:200:stall");
  store("accountState", Json::parse(R"({"name":"Ann"})"));
  const auto start = std::chrono::steady_clock::now();
  Answer out = run("account_sign_out");
  // The sign-out waits four seconds at most for the site; the limit of eight leaves room for a
  // slow machine and still catches a wait without a deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.json, "null");
  EXPECT_FALSE(saved().contains("accountToken"));
  EXPECT_FALSE(saved().contains("accountState"));
}

TEST_F(SiteCommands, Exchange) {
  // Only the site is saved and no token, because the exchange is what obtains one.
  store("accountSite", stand_in_site().https_url());
  // The missing verifier is found while the arguments are read, before there is a job, so the site
  // hears nothing.
  Answer missing = run("account_exchange", R"({"code":"s:200:token"})");
  EXPECT_EQ(missing.json, quoted("command account_exchange missing required key verifier"));
  EXPECT_THAT(stand_in_site().requests(), IsEmpty());

  struct Case {
    std::string code;
    std::string answer;
  };
  const Case refusals[] = {
      {"s:400:error", quoted("That code has expired.")},
      {"s:400:none", quoted("The site would not issue a token.")},
  };
  for (const Case& c : refusals) {
    Answer refused = run("account_exchange", R"({"code":")" + c.code + R"(","verifier":"v"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, c.answer);
  }
  // No token may be left by the refusals; the one found at the end can then only come from the
  // successful exchange.
  EXPECT_FALSE(saved().contains("accountToken"));
  Answer good = run("account_exchange", R"({"code":"s:200:token","verifier":"v"})");
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.json, "null");
  EXPECT_EQ(saved()["accountToken"], "tok-new");
}

TEST_F(SiteCommands, AddTask) {
  // The arguments are complete here, so the missing sign-in is what gets answered, again without a
  // request.
  Answer unsigned_in = run("mail_add_task", R"({"title":"Call Ann","notes":""})");
  EXPECT_EQ(unsigned_in.json, quoted("Sign in with your PelgoWorks account to add tasks."));
  EXPECT_THAT(stand_in_site().requests(), IsEmpty());

  sign_in("s:201:created");
  struct Case {
    std::string args;
    bool ok;
    std::string answer;
  };
  // A null priority or due date counts as one left out. 0 fits in a u8 but lies outside 1 to 3, so
  // it gets the task's own sentence; 256 is one more than a u8 holds and 2.5 is no integer, so
  // both are refused as arguments.
  const Case cases[] = {
      {R"({"title":"Call Ann","notes":""})", true, R"({"id":7,"title":"Call Ann"})"},
      {R"({"title":"Call Ann","notes":"","priority":null,"dueDate":null})", true, R"({"id":7,"title":"Call Ann"})"},
      {R"({"title":"Call Ann","notes":"","priority":0})", false,
       quoted("A task's priority is 1 (low), 2 (medium) or 3 (high).")},
      {R"({"title":"Call Ann","notes":"","priority":256})", false,
       quoted("invalid args `priority` for command `mail_add_task`: invalid value: integer `256`, expected u8")},
      {R"({"title":"Call Ann","notes":"","priority":2.5})", false,
       quoted("invalid args `priority` for command `mail_add_task`: invalid type: floating point `2.5`, expected u8")},
      {R"({"title":"Call Ann"})", false, quoted("command mail_add_task missing required key notes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Answer got = run("mail_add_task", c.args);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.json, c.answer);
  }
}

TEST_F(SiteCommands, AccountStateOfflineKeepsTheRememberedName) {
  // The port was free a moment ago and nothing is started on it, so the site cannot be reached.
  // Being offline still counts as signed in, and the name is null because none has been remembered
  // yet.
  sign_in("s:200:whoami", "https://127.0.0.1:" + std::to_string(testing::free_port()));
  Answer nameless = run("mail_account_state");
  EXPECT_EQ(nameless.json, R"({"signedIn":true,"name":null,"offline":true})");
  store("accountState", Json::parse(R"({"name":" Ann "})"));
  Answer named = run("mail_account_state");
  // The remembered name is given without the spaces around it: " Ann " becomes "Ann".
  EXPECT_EQ(named.json, R"({"signedIn":true,"name":"Ann","offline":true})");
}

TEST(SiteCommandsWithoutAFolder, EveryCommandAnswersTheFolderSentenceAlone) {
  testing::TempDir dir;
  // A regular file stands where the data folder should be, so no folder can be created beneath it
  // and the settings path fails for every command.
  std::ofstream(dir.path() / "file") << "x";
  testing::ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "file").string());
  TestHost host;
  // Each call has all its required arguments, as a missing one would be answered before the folder
  // is looked at.
  const std::pair<std::string, std::string> calls[] = {
      {"account_exchange", R"({"code":"c","verifier":"v"})"},
      {"account_whoami", "{}"},
      {"account_destinations", "{}"},
      {"account_sign_out", "{}"},
      {"mail_account_state", "{}"},
      {"mail_add_task", R"({"title":"t","notes":""})"},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    auto answer = call(host, name, args);
    Answer got = wait(answer);
    EXPECT_FALSE(got.ok);
    // Only the start of the sentence is compared; what follows the colon is left open.
    EXPECT_THAT(got.json, StartsWith("\"Failed to create app config dir: "));
  }
}

}  // namespace
}  // namespace pelgo
