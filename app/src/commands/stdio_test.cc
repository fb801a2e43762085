// pelgo-command-stdio driven as a test client would drive it, with curl as
// the browser that comes back to the sign-in listener.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "util/json.h"

extern char** environ;

namespace pelgo {
namespace {

using ::testing::HasSubstr;

// The harness as a child with its standard input and output on pipes.
class Harness {
 public:
  explicit Harness(std::map<std::string, std::string> env = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string var = *e;
      if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(PELGO_COMMAND_STDIO), nullptr};
    if (posix_spawn(&pid_, PELGO_COMMAND_STDIO, &actions, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Harness() {
    close_input();
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void call(int id, const std::string& cmd, const std::string& args = "{}") {
    send(R"({"id":)" + std::to_string(id) + R"(,"cmd":)" + json_quote(cmd) + R"(,"args":)" + args + "}");
  }
  void close_input() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }

  // The next line written, parsed; null when none comes in time.
  Json next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return Json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Json();
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return Json();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The answer to call `id`; other lines that come first are kept.
  Json answer(int id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (auto it = early_.find(id); it != early_.end()) {
      Json a = it->second;
      early_.erase(it);
      return a;
    }
    for (;;) {
      Json line = next(limit);
      if (line.is_null()) return line;
      if (line["id"] == id) return line;
      early_[line["id"].get<int>()] = line;
    }
  }

  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  std::map<int, Json> early_;
};

// The browser's request to the loopback listener.
int browse(std::uint16_t port, const std::string& query) {
  std::string out;
  return testing::run_command(
      {"curl", "-s", "-o", "/dev/null", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/?" + query},
      &out);
}

Json ok(const Json& answer) {
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  return answer.value("ok", Json("no ok"));
}

std::string err(const Json& answer) {
  EXPECT_TRUE(answer.contains("err")) << answer.dump();
  return answer.value("err", "no err");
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
