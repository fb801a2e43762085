// Child processes for tests: real servers started on loopback and stopped by
// their own process id (never by name).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pelgo::testing {

struct ProcessOptions {
  std::vector<std::string> argv;              // argv[0] is looked up on PATH
  std::map<std::string, std::string> env;     // added to (or replacing in) this environment
  std::filesystem::path cwd;                  // empty: unchanged
  std::filesystem::path log;                  // stdout and stderr go here; empty: /dev/null
  bool new_process_group = true;              // stop() signals the whole group
};

// A started child. Stopped (SIGTERM, then SIGKILL after a grace period) and
// reaped when destroyed.
class Process {
 public:
  Process() = default;
  explicit Process(ProcessOptions options);  // throws std::runtime_error on failure
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the child to end; returns its exit status (128+signal).
  int wait();
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t pid_ = -1;
  bool group_ = true;
  int status_ = -1;
};

// Runs a command to its end; returns the exit status and fills `output` with
// what it wrote on stdout and stderr.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr,
                const std::map<std::string, std::string>& env = {});

// A TCP port on 127.0.0.1 that nothing listens on right now, and that no
// other test process is handed while this one runs.
std::uint16_t free_port();

// Whether something accepts connections on 127.0.0.1:port right now.
bool port_accepts(std::uint16_t port);

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until `done()` holds; polls every few milliseconds.
template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    struct timespec ts{0, 5'000'000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

}  // namespace pelgo::testing
