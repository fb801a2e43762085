// The account commands through the stdio harness, against the fixture's
// Dovecot, secrets in passwords.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>

#include "commands/harness_testing.h"
#include "secrets/secrets.h"
#include "support/oauth_dovecot.h"
#include "support/postfix.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::err;
using testing::fresh_name;
using testing::HarnessTest;
using testing::ok;
using testing::password_config;
namespace fs = std::filesystem;

// Each test gets a new mail user on the shared Dovecot, so the tests do not meet each other's
// accounts.
class AccountCommands : public HarnessTest {
 protected:
  testing::Dovecot& dovecot() { return testing::shared_mail_servers().dovecot; }
  void SetUp() override { user_ = dovecot().add_address_user(fresh_name("acct"), "right-pw"); }
  // The password is a parameter so that a test can offer a wrong one for a user that exists.
  Json config(const std::string& password) { return password_config(user_, dovecot().imap_port(), password); }
  // Polls the state until the one account's error satisfies `pred`.
  bool account_error_becomes(const std::function<bool(const Json&)>& pred) {
    // The error appears some time after the command that causes it, so it is polled for. The
    // predicate receives null while the account has no error, and must allow for that.
    return testing::wait_until(
        [&] {
          const Json listed = accounts();
          return listed.size() == 1 && pred(listed[0].value("error", Json()));
        },
        30s);
  }

  std::string user_;
};

TEST_F(AccountCommands, AddingNeedsARecordAndAPasswordTheServerTakes) {
  // Standing in as the servers of the bad configurations: nothing may
  // connect, also not a reader that takes "993"-like text as a number.
  testing::ScriptedServer nobody({testing::say("* OK ready"), testing::read_line()});
  const std::string port_text = std::to_string(nobody.port());
  // One bad configuration has a port of the wrong type, the other lacks a port. Both name a live
  // listener, so an attempt to connect would be noticed.
  Json text_port = password_config(user_, nobody.port(), "right-pw");
  text_port["imap"]["port"] = port_text;
  Json no_port = password_config(user_, nobody.port(), "right-pw");
  no_port["smtp"].erase("port");
  // The three errors below come from reading the arguments, each worded for its own fault: no key,
  // wrong type, missing field.
  EXPECT_EQ(err(run("mail_add_account")), "command mail_add_account missing required key config");
  EXPECT_EQ(err(run("mail_add_account", {{"config", text_port}})),
            "invalid args `config` for command `mail_add_account`: invalid type: string \"" + port_text +
                "\", expected u16");
  EXPECT_EQ(err(run("mail_add_account", {{"config", no_port}})),
            "invalid args `config` for command `mail_add_account`: missing field `port`");
  EXPECT_THAT(nobody.received(), IsEmpty());

  // This configuration is well formed, so it gets as far as the server and the answer quotes the
  // server's words.
  EXPECT_EQ(err(run("mail_add_account", {{"config", config("wrong-pw")}})),
            "127.0.0.1 refused the user name or password. The server said: [AUTHENTICATIONFAILED] "
            "Authentication failed.");
  // A refused sign-in must leave neither an account nor a secret behind.
  EXPECT_EQ(accounts(), Json::array());
  EXPECT_THAT(secrets(), IsEmpty());

  const Json id = ok(run("mail_add_account", {{"config", config("right-pw")}}));
  ASSERT_TRUE(id.is_string()) << id.dump();
  EXPECT_TRUE(std::regex_match(id.get<std::string>(), std::regex("a[0-9a-z]+"))) << id;
  // Adding also announces itself, so that a page can reload its list of accounts.
  EXPECT_TRUE(harness().wait_event({{"accounts", true}}));
  const Json listed = accounts();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["email"], user_);
  // Secrets are filed under the account id, not the address.
  EXPECT_EQ(secrets().at(id.get<std::string>()), "right-pw");
  // Checked again at the end, when a late connection from the refused configurations would have
  // had time to show.
  EXPECT_THAT(nobody.received(), IsEmpty());
}

TEST_F(AccountCommands, UpdatingSettingAPasswordAndRemoving) {
  const std::string id = ok(run("mail_add_account", {{"config", config("right-pw")}})).get<std::string>();

  // An empty patch is valid in form, so the error here is about the unknown id.
  EXPECT_EQ(err(run("mail_update_account", {{"id", "a-none"}, {"patch", Json::object()}})),
            "That account is not in PelgoMail.");
  // A patch may leave out the whole imap record, but one that is given must be complete.
  EXPECT_EQ(err(run("mail_update_account", {{"id", id}, {"patch", {{"imap", {{"host", "h"}}}}}})),
            "invalid args `patch` for command `mail_update_account`: missing field `port`");
  // Both arguments are wrong and the error names the id, which is read first.
  EXPECT_THAT(err(run("mail_update_account", {{"id", 7}, {"patch", 7}})),
              StartsWith("invalid args `id` for command `mail_update_account`: invalid type: integer `7`"));
  EXPECT_EQ(err(run("mail_update_account", {{"patch", Json::object()}})),
            "command mail_update_account missing required key id");

  EXPECT_EQ(err(run("mail_set_password", {{"id", id}})), "command mail_set_password missing required key password");
  // The number must not show up in the message, unlike the id above, whose error repeats the 7.
  const std::string by_kind = err(run("mail_set_password", {{"id", id}, {"password", 314159}}));
  EXPECT_EQ(by_kind, "invalid args `password` for command `mail_set_password`: invalid type: integer, expected a string");
  // An empty string passes as text, so this sentence has no "invalid args" prefix.
  EXPECT_EQ(err(run("mail_set_password", {{"id", id}, {"password", ""}})),
            "Enter the password or app password for this account.");

  // The kept password goes bad behind the service's back: the next sign-in
  // is refused and the account shows the error until the right one is set.
  ASSERT_TRUE(file_secrets_write(secrets_file(), {{id, "gone-bad"}}));
  // Ends the session that signed in with the good password; otherwise it could go on without
  // reading the changed secret.
  dovecot().kick(user_);
  // The command answers null even though the sign-in is about to fail; the failure shows in the
  // account's state.
  EXPECT_EQ(ok(run("mail_sync")), Json());
  // Checks the type first, since the error is null until the failed sign-in is recorded.
  ASSERT_TRUE(account_error_becomes([](const Json& e) {
    return e.is_string() && e.get<std::string>().find("refused the user name or password") != std::string::npos;
  })) << accounts().dump();
  EXPECT_THAT(err(run("mail_set_password", {{"id", id}, {"password", "still-wrong"}})),
              StartsWith("127.0.0.1 refused the user name or password. "));
  // A new password is tried before it is kept, so the refused one has not replaced the stored
  // value.
  EXPECT_EQ(secrets().at(id), "gone-bad");
  EXPECT_EQ(ok(run("mail_set_password", {{"id", id}, {"password", "right-pw"}})), Json());
  // No polling here: the error must be gone by the time the command answers.
  EXPECT_FALSE(accounts()[0].contains("error")) << accounts().dump();
  EXPECT_EQ(secrets().at(id), "right-pw");

  EXPECT_EQ(err(run("mail_remove_account", Json::object())), "command mail_remove_account missing required key id");
  EXPECT_EQ(ok(run("mail_remove_account", {{"id", id}})), Json());
  EXPECT_EQ(accounts(), Json::array());
  // Removing the account takes its secret along.
  EXPECT_FALSE(secrets().contains(id));
  // Its folders must go too, not only its entry in the list.
  EXPECT_EQ(ok(run("mail_state"))["folders"], Json::array());
}

// With the account's server gone, any sign-in would fail: a patch of the
// label alone still answers, one of the server does not.
TEST_F(AccountCommands, ALabelPatchSignsInNowhere) {
  // A server of its own, because this test shuts it down and the shared one serves other tests.
  auto own = std::make_unique<testing::Dovecot>();
  const std::string address = own->add_address_user("labelled", "pw");
  const std::string id =
      ok(run("mail_add_account", {{"config", password_config(address, own->imap_port(), "pw")}})).get<std::string>();
  // Stopped only after the account is added, as adding needs a working sign-in.
  own.reset();

  // Succeeds only if changing the label and colour involves no connection.
  const Json updated = ok(run("mail_update_account", {{"id", id}, {"patch", {{"label", "Work"}, {"color", "#336699"}}}}));
  EXPECT_EQ(updated["id"], id);
  EXPECT_EQ(updated["label"], "Work");
  EXPECT_EQ(updated["color"], "#336699");
  EXPECT_EQ(updated["email"], address);
  EXPECT_EQ(accounts()[0]["label"], "Work");
  // A new user name has to be tried against the server, which is gone. Only the failure is
  // checked, not its wording.
  EXPECT_TRUE(run("mail_update_account", {{"id", id}, {"patch", {{"user", "someone-else"}}}}).contains("err"));
}

// Provider accounts through the test provider, the harness opening the
// sign-in page with a stand-in xdg-open that follows it with curl.
class ProviderAccountCommands : public HarnessTest {
 protected:
  static void SetUpTestSuite() {
    // This static function hides the base's, which therefore has to be called by name.
    HarnessTest::SetUpTestSuite();
    servers_ = std::make_unique<testing::OAuthDovecot>();
  }
  static void TearDownTestSuite() { servers_.reset(); }

  // The harness with `bin` alone on PATH, where an xdg-open may be.
  void start_with_path(const fs::path& bin) {
    // The service is pointed at the local test provider and its IMAP port through the environment,
    // so these have to be set when the harness starts.
    start({{"PATH", bin.string()},
           {"PELGO_MAIL_OAUTH_TEST", servers_->oauth().base_url()},
           {"PELGO_MAIL_OAUTH_TEST_IMAP_PORT", std::to_string(servers_->dovecot().imap_port())}});
  }
  // Names neither a server nor a password; the provider stands in for both.
  static Json provider_config(const std::string& email) {
    return {{"email", email}, {"backend", "imap"}, {"auth", "oauth"}, {"provider", "test"}};
  }

  static std::unique_ptr<testing::OAuthDovecot> servers_;
  testing::TempDir bin_;
};
std::unique_ptr<testing::OAuthDovecot> ProviderAccountCommands::servers_;

TEST_F(ProviderAccountCommands, SignsInThroughTheBrowser) {
  const fs::path page = bin_ / "page.html";
  const fs::path jar = bin_ / "cookies";
  // Plays the part of the user's browser: it follows the redirects from the sign-in page and keeps
  // cookies between them, so the session holds. curl is called by its full path because PATH
  // contains only this folder, and the test CA is passed so that the provider's certificate is
  // accepted.
  std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nexec /usr/bin/curl --silent --location --max-redirs 20 --cacert '"
                                    << testing::shared_test_ca().cert().string() << "' --cookie '" << jar.string()
                                    << "' --cookie-jar '" << jar.string() << "' --output '" << page.string()
                                    << "' -- \"$1\"\n";
  // The script needs the execute bit, which a newly written file does not have.
  fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  // Started after the script is in place, with the folder that holds it as the whole PATH.
  start_with_path(bin_.path());

  const std::string email = fresh_name("pro") + "@pelgo.test";
  // The command answers only when the whole browser round trip is over, hence the long limit.
  const Json id = ok(run("mail_add_account", {{"config", provider_config(email)}}, 120s));
  ASSERT_TRUE(id.is_string()) << id.dump() << servers_->oauth().log();
  EXPECT_TRUE(std::regex_match(id.get<std::string>(), std::regex("a[0-9a-z]+"))) << id;
  const Json listed = accounts();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["email"], email);
  EXPECT_EQ(listed[0]["provider"], "test");
  // Only the presence of the secret is checked, since its content comes from the provider.
  EXPECT_TRUE(secrets().contains(id.get<std::string>()));
}

TEST_F(ProviderAccountCommands, NoBrowserToOpenStoresNothing) {
  start_with_path(bin_.path());  // holds no xdg-open
  // The text after the colon is the system's message for a file that does not exist.
  EXPECT_EQ(err(run("mail_add_account", {{"config", provider_config(fresh_name("pro") + "@pelgo.test")}})),
            "Could not open the browser: No such file or directory");
  // The failure comes before anything is written, so neither the account nor a secret remains.
  EXPECT_EQ(accounts(), Json::array());
  EXPECT_THAT(secrets(), IsEmpty());
}

}  // namespace
}  // namespace pelgo
