// The account commands through the stdio harness, against the fixture's
// Dovecot, secrets in passwords.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "commands/stdio_harness.h"
#include "secrets/secrets.h"
#include "support/dovecot.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::err;
using testing::Harness;
using testing::ok;
namespace fs = std::filesystem;

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    user_ = testing::shared_dovecot().add_user(
        "acct" + std::to_string(::getpid()) + "-" + std::to_string(++serial), "right-pw");
  }
  Json run(const std::string& cmd, const Json& args) {
    harness_.call(++id_, cmd, json_compact(args));
    return harness_.answer(id_);
  }
  Json config(const std::string& password) const {
    const auto port = testing::shared_dovecot().imap_port();
    return {{"email", user_},
            {"backend", "imap"},
            {"imap", {{"host", "127.0.0.1"}, {"port", port}, {"security", "none"}}},
            {"smtp", {{"host", "127.0.0.1"}, {"port", 2525}, {"security", "none"}}},
            {"password", password}};
  }
  Json accounts() { return ok(run("mail_state", Json::object()))["accounts"]; }
  std::map<std::string, std::string> secrets() {
    return file_secrets_read(home_.path() / "com.pelgoworks.mail" / "passwords.json");
  }

  testing::TempDir home_;
  Harness harness_{{{"XDG_DATA_HOME", home_.path().string()}, {"PELGO_MAIL_SECRET_STORE", "file"}}};
  std::string user_;
  int id_ = 0;
};

TEST_F(AccountCommands, AddingNeedsARecordAndAPasswordTheServerTakes) {
  EXPECT_EQ(err(run("mail_add_account", Json::object())), "command mail_add_account missing required key config");
  Json text_port = config("right-pw");
  text_port["imap"]["port"] = "993";
  EXPECT_THAT(err(run("mail_add_account", {{"config", text_port}})),
              StartsWith("invalid args `config` for command `mail_add_account`: invalid type: string"));
  EXPECT_THAT(err(run("mail_add_account", {{"config", config("wrong-pw")}})),
              StartsWith("127.0.0.1 refused the user name or password. "));
  EXPECT_EQ(accounts(), Json::array());
  EXPECT_TRUE(secrets().empty());

  const Json id = ok(run("mail_add_account", {{"config", config("right-pw")}}));
  ASSERT_TRUE(id.is_string()) << id.dump();
  EXPECT_TRUE(std::regex_match(id.get<std::string>(), std::regex("a[0-9a-z]+"))) << id;
  const Json listed = accounts();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["email"], user_);
}

TEST_F(AccountCommands, UpdatingSettingAPasswordAndRemoving) {
  const std::string id = ok(run("mail_add_account", {{"config", config("right-pw")}})).get<std::string>();

  EXPECT_EQ(err(run("mail_update_account", {{"id", "a-none"}, {"patch", Json::object()}})),
            "That account is not in PelgoMail.");
  const Json updated = ok(run("mail_update_account", {{"id", id}, {"patch", {{"label", "Work"}}}}));
  EXPECT_EQ(updated["label"], "Work");
  EXPECT_EQ(updated["id"], id);
  EXPECT_THAT(err(run("mail_update_account", {{"id", id}, {"patch", {{"imap", {{"host", "h"}}}}}})),
              EndsWith("missing field `port`"));
  EXPECT_THAT(err(run("mail_update_account", {{"id", 7}, {"patch", 7}})),
              StartsWith("invalid args `id` for command `mail_update_account`"));

  EXPECT_EQ(err(run("mail_set_password", {{"id", id}})), "command mail_set_password missing required key password");
  const std::string by_kind = err(run("mail_set_password", {{"id", id}, {"password", 314159}}));
  EXPECT_EQ(by_kind, "invalid args `password` for command `mail_set_password`: invalid type: integer, expected a string");
  EXPECT_EQ(err(run("mail_set_password", {{"id", id}, {"password", ""}})),
            "Enter the password or app password for this account.");
  EXPECT_EQ(ok(run("mail_set_password", {{"id", id}, {"password", "right-pw"}})), Json());
  EXPECT_FALSE(accounts()[0].contains("error"));

  EXPECT_EQ(ok(run("mail_remove_account", {{"id", id}})), Json());
  EXPECT_EQ(accounts(), Json::array());
  EXPECT_FALSE(secrets().contains(id));
  EXPECT_EQ(ok(run("mail_state", Json::object()))["folders"], Json::array());
}

}  // namespace
}  // namespace pelgo
