/*
 * Runs the built host as a child process and checks its exit status, both output streams and how
 * much of its input it read. run_host gives the child plain files as its three standard streams
 * and returns what it left behind as an Outcome. The one test goes through a table of arguments
 * and inputs and expects the same result for each.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace {

// The -1 defaults stand for no result: status keeps its own when the spawn fails or a signal ends
// the host, so neither can pass for an exit code.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  off_t input_offset = -1;
};

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the host with `input` as its standard input, read from a file so
// that the shared file offset shows whether the host read any of it.
Outcome run_host(const std::vector<std::string>& args, const std::string& input) {
  pelgo::testing::TempDir dir;
  { std::ofstream(dir / "in", std::ios::binary) << input; }
  // These descriptors close on exec, while the copies dup2 makes in the child stay open. A copy
  // shares its file offset with the original, so a read by the host moves the offset seen here.
  int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_TRUE(in >= 0 && out >= 0 && err >= 0);

  std::vector<std::string> argv_text{PELGO_MAIL_HOST};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argv_text's strings, so argv_text must be complete before this loop and
  // outlive the spawn.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  pid_t pid = -1;
  Outcome outcome;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read after waitpid, once the host can no longer move it; 0 means that it read nothing.
  outcome.input_offset = lseek(in, 0, SEEK_CUR);
  close(in);
  close(out);
  close(err);
  outcome.out = read_all(dir / "out");
  outcome.err = read_all(dir / "err");
  return outcome;
}

// Puts the length before the JSON as four bytes, lowest first. The hello message below is 37 bytes
// long, so its prefix is 0x25 0 0 0 and the input file holds 41 bytes.
std::string native_message(const std::string& json) {
  std::string framed;
  auto size = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) framed += static_cast<char>((size >> (8 * i)) & 0xff);
  return framed + json;
}

TEST(BridgeHost, SaysTheBridgeIsNotAvailableAndLeavesInputUnread) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, ""},
      {"arguments", {"--help", "-v"}, ""},
      {"as Thunderbird starts it",
       {"/home/u/.mozilla/native-messaging-hosts/com.pelgoworks.mail.json", "pelgomail@pelgoworks.com"},
       native_message(R"({"id":1,"method":"hello","params":{}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = run_host(c.args, c.input);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "pelgo-mail-host: the Thunderbird bridge is not available on this system yet\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.input_offset, 0);
  }
}

}  // namespace
