// commands/runtime.h: the async runtime the window's commands run on: a few
// worker threads for command tasks, and an elastic blocking pool for the
// jobs that wait (on the store, an account worker, a server, a browser).
//
// A job never holds a worker thread: its continuation is queued back to
// the workers when it ends, so a parked job costs one pool thread and
// nothing else. The pool grows on demand (a sign-in wait may take five
// minutes) and idle pool threads end after a while.
//
// A task or job that waits in its queue for a thread past
// stall_notice_after() is named, once, in a debug notice (util/log.h) by
// the runtime's watch thread, so that a stalled call says what it waits on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "util/result.h"

namespace pelgo {

// Gives a command's value as JSON text (the mail commands' text is written
// already, in the job). Called once, in the command task.
using AnswerWriter = std::move_only_function<std::string()>;
// What a job that ran to its end hands back: the value, or a sentence.
using JobResult = Result<AnswerWriter>;
using PoolJob = std::move_only_function<JobResult()>;

// A job that did not finish, in the runtime's words ("task 7 panicked").
struct JobFailure {
  std::string description;
};
using JobOutcome = std::variant<JobResult, JobFailure>;

// "task N panicked with message \"...\"" for a fault that carries a text,
// else "task N panicked".
std::string panic_description(std::uint64_t task, std::exception_ptr fault);
// "task N was cancelled".
std::string cancelled_description(std::uint64_t task);

struct CommandRuntimeOptions {
  std::size_t workers = 4;
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds keep_alive = std::chrono::seconds(10);  // of an idle pool thread
};

class CommandRuntime {
 public:
  using Options = CommandRuntimeOptions;

  // Called with the task's number; `cancelled` is true when the runtime
  // stopped before the task could run, and the task must then only answer.
  using Task = std::move_only_function<void(std::uint64_t id, bool cancelled)>;
  using Then = std::move_only_function<void(JobOutcome)>;

  // Starts the workers; throws std::system_error when the system gives no
  // thread for one (none is left running then).
  explicit CommandRuntime(Options options = {});
  ~CommandRuntime();  // shutdown(0)
  CommandRuntime(const CommandRuntime&) = delete;
  CommandRuntime& operator=(const CommandRuntime&) = delete;

  // From any thread; never blocks.
  void spawn(Task task);
  // Runs `job` on a pool thread, then `then` with its outcome on a worker
  // (on the pool thread once the runtime is stopping). `then` runs exactly
  // once; an exception out of `job` becomes a JobFailure.
  void spawn_blocking(PoolJob job, Then then);

  // Stops taking work. Queued tasks run cancelled and queued jobs answer
  // JobFailure "was cancelled" at once; running jobs get up to `grace` to
  // end, after which their continuations run cancelled and their late
  // results are dropped. Joins the workers; pool threads still inside a
  // job are left to end on their own. Never call it from a command task.
  void shutdown(std::chrono::milliseconds grace);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide runtime. Never destroyed; the program calls shutdown()
// on its way out.
CommandRuntime& command_runtime();

}  // namespace pelgo
