// service/threads.h: the mail service's named threads.
//
// Every thread of the service (account workers, watchers, helpers) starts
// here: detached, with a name, counted until it ends, and with no exception
// able to leave it. Nothing waits for a thread unless it asks to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelgo {

// Linux keeps at most 15 bytes of a thread's name; notices use the full one.
constexpr std::size_t thread_name_limit = 15;

// A handle of a started thread: dropping it does not wait or stop anything.
class ServiceThread {
 public:
  struct State;
  ServiceThread() = default;
  explicit ServiceThread(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // A default handle counts as ended.
  bool ended() const;
  // True when the thread ended within the limit.
  bool wait_for(std::chrono::milliseconds limit) const;
  void wait() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts `body` on a new detached thread named `name` (cut for the system).
// An exception leaving `body` ends the thread with one notice,
// "{name}: {what}". The error is the system's words.
Result<ServiceThread> start_service_thread(std::string name, std::move_only_function<void()> body);

// Waits until every thread started by start_service_thread has ended, at
// most `limit`; true when none is left. For tests and the program's exit.
bool wait_for_service_threads(std::chrono::milliseconds limit);

}  // namespace pelgo
