// pelgo-command-stdio driven as a test client would drive it, with curl as
// the browser that comes back to the sign-in listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/stdio_harness.h"
#include "service/service.h"
#include "store/store.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/app_folder.h"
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
  Json refused = harness_.next();
  EXPECT_EQ(refused["id"], 1);
  EXPECT_THAT(err(refused), HasSubstr("nested more than 128 levels deep"));
  harness_.call(2, "cancel_sign_in");
  EXPECT_EQ(ok(harness_.answer(2)), Json());
}

// A caller waiting on its id is answered even when its line cannot be read
// whole: two writers' lines run into each other, a line cut short, one
// nested too deeply before its id.
TEST_F(Stdio, ARefusedLineAnswersWithTheIdItStillCarries) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string line;
    Json id;
    std::string words;
  };
  const Case cases[] = {
      {R"({"id":"x8","cmd":"mail_s{"id":9,"cmd":"mail_sync","args":{}})", "x8", "The line is not JSON"},
      {R"({"id":7,"cmd":"mail_sync","args":{"ids":["m1",)", 7, "The line is not JSON"},
      {R"({"cmd":"mail_sync","args":)" + deep + R"(,"id":10})", 10, "nested more than 128 levels deep"},
      {R"({"id":[1,{"a":{"b":[2]},"c":3}],"cmd":)", Json::parse(R"([1,{"a":{"b":[2]},"c":3}])"),
       "The line is not JSON"},
      {R"({"id":1,"id":11,"cmd":)", 11, "The line is not JSON"},
      {R"({"args":{"id":5},"cmd":)", nullptr, "The line is not JSON"},
      {R"({"id":)" + deep + R"(,"cmd":"mail_sync"})", nullptr, "nested more than 128 levels deep"},
      {"not json", nullptr, "The line is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    harness_.send(c.line);
    Json answer = harness_.next();
    EXPECT_EQ(answer["id"], c.id);
    EXPECT_THAT(err(answer), HasSubstr(c.words));
  }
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

// The input is taken while the service starts, here held by a lock on the
// store that the harness waits for (at most 5 s): a call longer than the
// pipe goes in at once, so no second writer's call can land inside it.
TEST(StdioStart, TakesItsInputWhileTheServiceStarts) {
  ::signal(SIGPIPE, SIG_IGN);  // a harness that gave up fails the write, not the test program
  testing::TempDir data;
  const auto folder = data.path() / app_identifier;
  std::filesystem::create_directories(folder);
  const auto file = folder / store_file_name;
  sqlite3* opened = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &opened), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(opened, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(db.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto real = std::filesystem::canonical(file);

  Harness harness({{"XDG_DATA_HOME", data.path().string()}});
  const auto holds_store = [&] {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(harness.pid()) + "/fd", ec))
      if (std::filesystem::read_symlink(fd.path(), ec) == real) return true;
    return false;
  };
  // Its wait for the store has begun.
  ASSERT_TRUE(testing::wait_until(holds_store, std::chrono::seconds(20))) << "waited 20 s for the harness to open the store";
  std::atomic<bool> taken{false};
  std::thread writer([&] {
    harness.call(1, "cancel_sign_in", R"({"pad":")" + std::string(std::size_t{256} << 10, 'x') + R"("})");
    taken = true;
  });
  const bool in_time = testing::wait_until([&] { return taken.load(); }, std::chrono::seconds(4));
  ASSERT_EQ(sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  writer.join();
  EXPECT_TRUE(in_time) << "waited 4 s for a call of 256 KiB to be taken while the service started";
  EXPECT_EQ(ok(harness.answer(1)), Json());
}

TEST(StdioStart, AServiceThatCannotOpenEndsWith101) {
  testing::TempDir data;
  std::filesystem::create_directories(data.path() / "com.pelgoworks.mail" / "mail.sqlite3");
  Harness harness({{"XDG_DATA_HOME", data.path().string()}});
  EXPECT_EQ(harness.wait_exit(), 101);
}

// Long answers go out from their own memory, which the program must leave
// alone until the reader has taken them: a list made while the last one
// still waits in the pipe is built where the last one was, were it freed.
TEST(StdioLongAnswers, StayWholeWhileTheyWaitInThePipe) {
  testing::TempDir data;
  const auto folder = data.path() / app_identifier;
  std::filesystem::create_directories(folder);
  {
    auto store = store_open(folder / store_file_name);
    ASSERT_TRUE(store) << store.error();
    std::int64_t date = 1'700'000'000'000;
    for (const char* path : {"INBOX", "Archive"}) {
      auto id = store_upsert_folder(*store, "a", path, path, std::nullopt);
      ASSERT_TRUE(id) << id.error();
      for (std::uint32_t uid = 1; uid <= 400; ++uid) {
        MessageSummary m;
        m.account = "a";
        m.from = {"Sender", "sender@example.org"};
        m.subject = std::string(path) + " " + std::to_string(uid);
        m.preview = std::string(600, static_cast<char>('a' + uid % 26));
        m.date = date += 1000;
        ASSERT_TRUE(store_insert_message(*store, *id, uid, m, 1000));
      }
    }
  }
  Harness harness({{"XDG_DATA_HOME", data.path().string()}});
  const std::string scopes[] = {R"({"scope":{"folder":"INBOX"}})", R"({"scope":{"folder":"Archive"}})"};
  // Past its id, each answer as it reads when read at once.
  const auto body = [](const std::string& line) { return line.substr(line.find(',')); };
  std::vector<std::string> alone;
  for (const std::string& scope : scopes) {
    harness.call(1, "mail_list", scope);
    auto line = harness.next_line(std::chrono::seconds(60));
    ASSERT_TRUE(line) << "no answer to " << scope;
    ASSERT_THAT(*line, ::testing::StartsWith(R"({"id":1,"ok":[)"));
    // Long enough to go out from its own memory, short enough for both to
    // wait in the pipe together.
    ASSERT_GT(line->size(), 256u << 10);
    ASSERT_LT(line->size(), 480u << 10);
    alone.push_back(body(*line));
  }
  const auto unread = [&](std::size_t bytes) { return [&harness, bytes] { return harness.unread() >= bytes; }; };
  // The second list is asked for only once the first waits whole.
  harness.call(2, "mail_list", scopes[0]);
  ASSERT_TRUE(testing::wait_until(unread(alone[0].size()), std::chrono::seconds(60)))
      << "waited 60 s for the first answer to wait whole in the pipe";
  harness.call(3, "mail_list", scopes[1]);
  ASSERT_TRUE(testing::wait_until(unread(alone[0].size() + alone[1].size()), std::chrono::seconds(60)))
      << "waited 60 s for both answers to wait whole in the pipe";
  for (int id : {2, 3}) {
    auto line = harness.next_line(std::chrono::seconds(60));
    ASSERT_TRUE(line) << "no answer " << id;
    EXPECT_THAT(*line, ::testing::StartsWith(R"({"id":)" + std::to_string(id) + ","));
    EXPECT_TRUE(body(*line) == alone[id - 2]) << "answer " << id << " changed while it waited";
  }
}

}  // namespace
}  // namespace pelgo
