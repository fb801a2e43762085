// pelgo-command-stdio driven as a test client would drive it, with curl as
// the browser that comes back to the sign-in listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commands/stdio_harness.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using testing::err;
using testing::Harness;
using testing::ok;

// The browser's request to the loopback listener.
int browse(std::uint16_t port, const std::string& query) {
  std::string out;
  return testing::run_command(
      {"curl", "-s", "-o", "/dev/null", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/?" + query},
      &out);
}

class Stdio : public ::testing::Test {
 protected:
  testing::TempDir data_;
  Harness harness_{{{"XDG_DATA_HOME", data_.path().string()}}};
};

TEST_F(Stdio, UnknownNamesAnswerNotFoundWithThatVeryName) {
  const std::string names[] = {"mail_lis", "Mail_list", "mail_list ", "abcdefghijklmnopqrstu", "mail_update_account_x"};
  int id = 0;
  for (const std::string& name : names) harness_.call(++id, name);
  id = 0;
  for (const std::string& name : names) EXPECT_EQ(err(harness_.answer(++id)), "Command " + name + " not found");
}

TEST_F(Stdio, SignInRoundTripWithCurlAsTheBrowser) {
  harness_.call(1, "begin_sign_in");
  Json port = ok(harness_.answer(1));
  ASSERT_TRUE(port.is_number_unsigned()) << port.dump();
  harness_.call(2, "await_sign_in");
  EXPECT_EQ(browse(port.get<std::uint16_t>(), "code=c%2B1&state=s-1"), 0);
  EXPECT_EQ(ok(harness_.answer(2)), Json::parse(R"({"code":"c+1","state":"s-1","error":null})"));
}

TEST_F(Stdio, ASecondBeginClosesTheFirstListener) {
  harness_.call(1, "begin_sign_in");
  const auto first = ok(harness_.answer(1)).get<std::uint16_t>();
  harness_.call(2, "begin_sign_in");
  const auto second = ok(harness_.answer(2)).get<std::uint16_t>();
  EXPECT_FALSE(testing::port_accepts(first));
  EXPECT_TRUE(testing::port_accepts(second));
  harness_.call(3, "await_sign_in");
  EXPECT_EQ(browse(second, "error=access_denied"), 0);
  EXPECT_EQ(ok(harness_.answer(3)), Json::parse(R"({"code":null,"state":null,"error":"access_denied"})"));
}

TEST_F(Stdio, CancelBeforeTheWaitLeavesNothingToAwait) {
  harness_.call(1, "begin_sign_in");
  const auto port = ok(harness_.answer(1)).get<std::uint16_t>();
  harness_.call(2, "cancel_sign_in");
  EXPECT_EQ(ok(harness_.answer(2)), Json());
  EXPECT_FALSE(testing::port_accepts(port));
  harness_.call(3, "await_sign_in");
  EXPECT_EQ(err(harness_.answer(3)), "the sign-in was not started");
}

// A second wait that finds nothing proves the first has taken the
// listener; a cancel after that cannot stop it.
TEST_F(Stdio, CancelDuringTheWaitAnswersNullAndTheWaitGoesOn) {
  harness_.call(1, "begin_sign_in");
  const auto port = ok(harness_.answer(1)).get<std::uint16_t>();
  harness_.call(2, "await_sign_in");
  harness_.call(3, "await_sign_in");
  Json first = harness_.next();
  ASSERT_TRUE(first.contains("err")) << first.dump();
  EXPECT_EQ(first["err"], "the sign-in was not started");
  const int waiting = first["id"] == 2 ? 3 : 2;
  harness_.call(4, "cancel_sign_in");
  EXPECT_EQ(ok(harness_.answer(4)), Json());
  EXPECT_TRUE(testing::port_accepts(port));
  EXPECT_EQ(browse(port, "code=k&state=t"), 0);
  EXPECT_EQ(ok(harness_.answer(waiting)), Json::parse(R"({"code":"k","state":"t","error":null})"));
}

TEST_F(Stdio, LinesThatAreNoCallAnswerWithASentence) {
  harness_.send("not json");
  EXPECT_THAT(err(harness_.next()), HasSubstr("The line is not JSON"));
  harness_.send(R"({"id":"x"})");
  Json answer = harness_.next();
  EXPECT_EQ(answer["id"], "x");
  EXPECT_EQ(err(answer), "The line has no command name in \"cmd\".");
  harness_.send(R"({"id":[1,{"a":2}],"cmd":"cancel_sign_in"})");
  answer = harness_.next();
  EXPECT_EQ(answer["id"], Json::parse(R"([1,{"a":2}])"));
}

TEST_F(Stdio, ALineNestedTooDeeplyIsRefusedAndTheNextOneAnswered) {
  harness_.send(R"({"id":1,"cmd":"cancel_sign_in","args":)" + std::string(200000, '[') + std::string(200000, ']') +
                "}");
  EXPECT_THAT(err(harness_.next()), HasSubstr("nested more than 128 levels deep"));
  harness_.call(2, "cancel_sign_in");
  EXPECT_EQ(ok(harness_.answer(2)), Json());
}

TEST_F(Stdio, EndOfInputWaitsForEveryAnswerThenExits) {
  harness_.call(1, "begin_sign_in");
  const auto port = ok(harness_.answer(1)).get<std::uint16_t>();
  harness_.call(2, "await_sign_in");
  harness_.call(3, "await_sign_in");
  Json refused = harness_.next();
  EXPECT_EQ(err(refused), "the sign-in was not started");
  harness_.close_input();
  EXPECT_EQ(browse(port, "code=late"), 0);
  Json last = harness_.next();
  EXPECT_EQ(ok(last)["code"], "late");
  EXPECT_EQ(harness_.wait_exit(), 0);
}

TEST(StdioStart, OpensTheServiceInTheDataFolder) {
  testing::TempDir data;
  Harness harness({{"XDG_DATA_HOME", data.path().string()}});
  harness.call(1, "cancel_sign_in");
  EXPECT_EQ(ok(harness.answer(1)), Json());
  EXPECT_TRUE(std::filesystem::exists(data.path() / "com.pelgoworks.mail" / "mail.sqlite3"));
  harness.close_input();
  EXPECT_EQ(harness.wait_exit(), 0);
}

TEST(StdioStart, AServiceThatCannotOpenEndsWith101) {
  testing::TempDir data;
  std::filesystem::create_directories(data.path() / "com.pelgoworks.mail" / "mail.sqlite3");
  Harness harness({{"XDG_DATA_HOME", data.path().string()}});
  EXPECT_EQ(harness.wait_exit(), 101);
}

}  // namespace
}  // namespace pelgo
