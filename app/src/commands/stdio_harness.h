// pelgo-command-stdio as a child of the test, driven line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

extern char** environ;

namespace pelgo::testing {

// The harness as a child with its standard input and output on pipes.
class Harness {
 public:
  explicit Harness(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {},
                   std::string program = PELGO_COMMAND_STDIO) {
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
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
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
    std::optional<std::string> line = next_line(limit);
    if (!line) return Json();
    Json parsed = Json::parse(*line);
    if (parsed.contains("id") && parsed["id"].is_number_integer()) raw_[parsed["id"].get<int>()] = std::move(*line);
    return parsed;
  }

  // The next line written, as written, without its newline; none when none
  // comes in time.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Only what came since the last look can hold the end of a long line.
    std::size_t looked = 0;
    for (;;) {
      if (auto nl = buffer_.find('\n', looked); nl != std::string::npos) {
        if (nl + 1 == buffer_.size()) {
          // The line is all there is: it leaves with the buffer, uncopied,
          // and the buffer gets room as large for the next one.
          std::string line = std::exchange(buffer_, std::string());
          line.pop_back();
          buffer_.reserve(line.capacity());
          return line;
        }
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      looked = buffer_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      // Straight into the buffer's free room, as much as it holds.
      const std::size_t had = buffer_.size();
      const std::size_t room = std::max<std::size_t>(buffer_.capacity() - had, 65536);
      ssize_t n = 0;
      buffer_.resize_and_overwrite(had + room, [&](char* data, std::size_t) {
        n = read(from_, data + had, room);
        return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      });
      if (n <= 0) return std::nullopt;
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
      Json line = next_kept(limit);
      if (line.is_null() || line["id"] == id) return line;
      early_[line["id"].get<int>()] = line;
    }
  }

  // The next save-dialog request, {"dialog":n,"name":…,"folder":…}; null
  // when none comes in time.
  Json dialog(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!dialogs_.empty()) {
      Json d = dialogs_.front();
      dialogs_.erase(dialogs_.begin());
      return d;
    }
    for (;;) {
      Json line = next(limit);
      if (line.is_null() || line.contains("dialog")) return line;
      keep(std::move(line));
    }
  }
  // Answers dialog `n` with a path, or with null (cancelled).
  void choose(const Json& dialog, const Json& path) {
    send(json_compact(Json{{"dialog", dialog["dialog"]}, {"path", path}}));
  }
  // The change events seen so far.
  const std::vector<Json>& events() const { return events_; }
  // Waits until events with this payload have come `times` times in all.
  bool wait_event(const Json& payload, std::chrono::milliseconds limit = std::chrono::seconds(30),
                  std::size_t times = 1) {
    const auto seen = [&] { return count_events(payload) >= times; };
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!seen()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      Json line = next(left);
      if (line.is_null()) return false;
      keep(std::move(line));
    }
    return true;
  }

  std::size_t count_events(const Json& payload) const {
    std::size_t n = 0;
    for (const Json& e : events_) n += e["payload"] == payload;
    return n;
  }

  // The answer line of call `id` as written, once it has been read.
  std::string raw(int id) const { return raw_.contains(id) ? raw_.at(id) : std::string(); }

  pid_t pid() const { return pid_; }

  // Bytes written that wait in the pipe, not yet read.
  std::size_t unread() const {
    int n = 0;
    return ioctl(from_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // Sorts a line that is not the one looked for.
  void keep(Json line) {
    if (line.contains("event")) events_.push_back(std::move(line));
    else if (line.contains("dialog")) dialogs_.push_back(std::move(line));
    else early_[line["id"].get<int>()] = std::move(line);
  }
  // The next answer line, events and dialogs kept aside.
  Json next_kept(std::chrono::milliseconds limit) {
    for (;;) {
      Json line = next(limit);
      if (line.is_null() || (!line.contains("event") && !line.contains("dialog"))) return line;
      keep(std::move(line));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  std::map<int, Json> early_;
  std::map<int, std::string> raw_;
  std::vector<Json> dialogs_;
  std::vector<Json> events_;
};

// The value of an answer that succeeded, the sentence of one that failed.
inline Json ok(const Json& answer) {
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  return answer.value("ok", Json("no ok"));
}

inline std::string err(const Json& answer) {
  EXPECT_TRUE(answer.contains("err")) << answer.dump();
  return answer.value("err", "no err");
}

}  // namespace pelgo::testing
