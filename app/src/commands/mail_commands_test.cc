// The mail commands whose operations are in the service, through the stdio
// harness against the fixture's Dovecot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "commands/stdio_harness.h"
#include "support/dovecot.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::err;
using testing::Harness;
using testing::ok;

class MailCommands : public ::testing::Test {
 protected:
  Json run(const std::string& cmd, const Json& args = Json::object()) {
    harness_.call(++id_, cmd, json_compact(args));
    return harness_.answer(id_);
  }
  // A fresh Dovecot user with one message, added as an account whose inbox
  // has been fetched.
  std::string add_account() {
    static std::atomic<int> serial{0};
    auto& dovecot = testing::shared_dovecot();
    user_ = dovecot.add_user("mail" + std::to_string(::getpid()) + "-" + std::to_string(++serial), "pw");
    dovecot.deliver(user_, "INBOX",
                    "From: Ann Smith <ann@example.org>\r\nTo: " + user_ +
                        "\r\nSubject: Plans\r\nMessage-ID: <plans@example.org>\r\n\r\nLunch at noon?\r\n");
    const Json config = {{"email", user_},
                         {"backend", "imap"},
                         {"imap", {{"host", "127.0.0.1"}, {"port", dovecot.imap_port()}, {"security", "none"}}},
                         {"smtp", {{"host", "127.0.0.1"}, {"port", 2525}, {"security", "none"}}},
                         {"password", "pw"}};
    const std::string id = ok(run("mail_add_account", {{"config", config}})).get<std::string>();
    EXPECT_TRUE(harness_.wait_event({{"account", id}})) << "the inbox was not fetched";
    return id;
  }

  testing::TempDir home_;
  Harness harness_{{{"XDG_DATA_HOME", home_.path().string()}, {"PELGO_MAIL_SECRET_STORE", "file"}}};
  std::string user_;
  int id_ = 0;
};

TEST_F(MailCommands, StateListMessageAndPeople) {
  EXPECT_EQ(ok(run("mail_sync")), Json());  // no account at all
  const std::string account = add_account();

  const Json state = ok(run("mail_state"));
  ASSERT_EQ(state["accounts"].size(), 1u);
  EXPECT_EQ(state["accounts"][0]["id"], account);
  EXPECT_EQ(state["folders"][0]["account"], account);
  EXPECT_EQ(state["secretStore"], "file");

  EXPECT_EQ(err(run("mail_list")), "command mail_list missing required key scope");
  const Json list = ok(run("mail_list", {{"scope", Json::object()}, {"ids", 5}}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["subject"], "Plans");
  EXPECT_EQ(list[0]["from"], Json({{"name", "Ann Smith"}, {"address", "ann@example.org"}}));
  EXPECT_EQ(list[0]["messageId"], "<plans@example.org>");
  EXPECT_TRUE(list[0]["snoozedUntil"].is_null());

  const Json message = ok(run("mail_message", {{"id", list[0]["id"]}}));
  EXPECT_THAT(message["text"].get<std::string>(), HasSubstr("Lunch at noon?"));
  EXPECT_TRUE(message["html"].is_null());
  EXPECT_EQ(message["files"], Json::array());
  EXPECT_EQ(err(run("mail_message", {{"id", 5}})),
            "invalid args `id` for command `mail_message`: invalid type: integer `5`, expected a string");

  const Json people = ok(run("mail_people", {{"prefix", "an"}, {"limit", 8}}));
  ASSERT_FALSE(people.empty());
  EXPECT_EQ(people[0]["address"], "ann@example.org");
  EXPECT_THAT(err(run("mail_people", {{"prefix", ""}, {"limit", -1}})),
              StartsWith("invalid args `limit` for command `mail_people`: "));
  EXPECT_THAT(err(run("mail_people", {{"prefix", ""}, {"limit", 2.5}})),
              StartsWith("invalid args `limit` for command `mail_people`: "));
  EXPECT_TRUE(ok(run("mail_people", {{"prefix", ""}, {"limit", 0}})).is_array());

  EXPECT_EQ(ok(run("mail_sync_folder", {{"account", account}, {"path", "INBOX"}})), Json());
  EXPECT_EQ(ok(run("mail_sync")), Json());
}

TEST_F(MailCommands, ViewsAndSettings) {
  const Json view = {{"id", "v-boss"}, {"name", "Boss"}, {"query", "from:boss"}};
  EXPECT_EQ(ok(run("mail_save_view", {{"view", view}})), Json());
  EXPECT_TRUE(harness_.wait_event({{"views", true}}));
  bool found = false;
  for (const Json& v : ok(run("mail_state"))["views"]) found = found || v == view;
  EXPECT_TRUE(found) << "the saved view is not in the state";
  EXPECT_EQ(ok(run("mail_delete_view", {{"id", "v-boss"}})), Json());
  for (const Json& v : ok(run("mail_state"))["views"]) EXPECT_NE(v["id"], "v-boss");

  EXPECT_EQ(err(run("mail_set_setting", {{"key", "theme"}})), "command mail_set_setting missing required key value");
  EXPECT_EQ(ok(run("mail_set_setting", {{"key", "theme"}, {"value", "dark"}})), Json());
  EXPECT_EQ(ok(run("mail_state"))["settings"]["theme"], "dark");
  EXPECT_EQ(ok(run("mail_set_setting", {{"key", "theme"}, {"value", nullptr}})), Json());
}

}  // namespace
}  // namespace pelgo
