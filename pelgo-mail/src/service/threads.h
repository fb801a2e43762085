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

// What a thread does, as the program's exit sees it: a worker's may have a
// store write or a server's change under way; a watcher only waits on its
// server and holds nothing an exit must let finish.
enum class ThreadRole { work, wait };

// Starts `body` on a new detached thread named `name` (cut for the system).
// An exception leaving `body` ends the thread with one notice,
// "{name}: {what}". The error is the system's words.
Result<ServiceThread> start_service_thread(std::string name, std::move_only_function<void()> body,
                                           ThreadRole role = ThreadRole::work);

// Waits until every thread started by start_service_thread has ended, at
// most `limit`; true when none is left. For tests.
bool wait_for_service_threads(std::chrono::milliseconds limit);

// The same for the threads of ThreadRole::work only: the program's exit,
// which leaves the waiting ones to end with the process.
bool wait_for_service_work(std::chrono::milliseconds limit);

}  // namespace pelgo
