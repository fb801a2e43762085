#include "commands/runtime.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/allocator.h"

namespace pelgo {

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  return out;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

std::string panic_description(std::uint64_t task, std::exception_ptr fault) {
  const std::string head = "task " + std::to_string(task) + " panicked";
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return head + " with message \"" + escaped(e.what()) + "\"";
  } catch (const std::string& text) {
    return head + " with message \"" + escaped(text) + "\"";
  } catch (const char* text) {
    return head + " with message \"" + escaped(text ? text : "") + "\"";
  } catch (...) {
  }
  return head;
}

std::string cancelled_description(std::uint64_t task) {
  return "task " + std::to_string(task) + " was cancelled";
}

struct CommandRuntime::State {
  explicit State(Options o) : options(o) {}

  const Options options;
  std::atomic<std::uint64_t> next_id{1};

  std::mutex mu;
  bool stopping = false;                                    // guarded by mu
  std::deque<std::pair<std::uint64_t, Task>> tasks;         // guarded by mu
  std::size_t running_tasks = 0;                            // guarded by mu
  std::deque<std::pair<std::uint64_t, PoolJob>> jobs;       // guarded by mu
  std::map<std::uint64_t, Then> waiting;                    // guarded by mu: queued or running jobs
  std::size_t pool_threads = 0;                             // guarded by mu
  std::size_t pool_idle = 0;                                // guarded by mu
  std::vector<std::thread> workers;                         // touched only by the owner
  std::condition_variable work_cv;
  std::condition_variable pool_cv;
  std::condition_variable drained_cv;

  void worker_loop() {
    name_thread("cmd-worker");
    std::unique_lock lock(mu);
    for (;;) {
      work_cv.wait(lock, [&] { return !tasks.empty() || stopping; });
      if (tasks.empty()) return;
      auto [id, task] = std::move(tasks.front());
      tasks.pop_front();
      ++running_tasks;
      lock.unlock();
      try {
        task(id, false);
      } catch (...) {
        // The frame answers its own faults; nothing may end this thread.
      }
      task = nullptr;
      lock.lock();
      --running_tasks;
      drained_cv.notify_all();
    }
  }

  // A pool thread counts as idle from the moment its job has handed on its
  // outcome, not only once it waits again: a job queued right after an
  // answer (the window's next call) then goes to that thread instead of
  // starting a new one, whose first jobs would run on cold memory.
  static void pool_loop(std::shared_ptr<State> self) {
    name_thread("cmd-blocking");
    std::unique_lock lock(self->mu);
    ++self->pool_idle;
    for (;;) {
      if (!self->jobs.empty()) {
        auto [id, job] = std::move(self->jobs.front());
        self->jobs.pop_front();
        --self->pool_idle;
        lock.unlock();
        self->run_job(id, std::move(job));  // idle again when it returns
        lock.lock();
        continue;
      }
      if (self->stopping) break;
      const bool woken = self->pool_cv.wait_for(lock, self->options.keep_alive,
                                                [&] { return !self->jobs.empty() || self->stopping; });
      if (!woken) break;
    }
    // What OpenSSL keeps for this thread (its random generators) goes now:
    // at the thread's own end it may come after the program's cleanup has
    // run, and then nothing frees it.
    OPENSSL_thread_stop();
    --self->pool_idle;
    const bool idle = --self->pool_threads == 0 && !self->stopping;
    self->drained_cv.notify_all();
    lock.unlock();
    // The last one leaves after a while without a call: the window is
    // idle, and the memory its lists and messages left free goes back.
    if (idle) give_freed_memory_back();
  }

  void run_job(std::uint64_t id, PoolJob job) {
    JobOutcome outcome = JobFailure{};
    try {
      outcome = job();
    } catch (...) {
      outcome = JobFailure{panic_description(id, std::current_exception())};
    }
    // The job's arguments and its service reference go before the answer.
    try {
      job = nullptr;
    } catch (...) {
    }
    Then then;
    bool inline_answer = false;
    {
      std::lock_guard lock(mu);
      ++pool_idle;
      auto it = waiting.find(id);
      if (it == waiting.end()) return;  // answered as cancelled at shutdown
      then = std::move(it->second);
      waiting.erase(it);
      inline_answer = stopping;
      if (!inline_answer) {
        tasks.emplace_back(id, [then = std::move(then), outcome = std::move(outcome)](
                                   std::uint64_t, bool) mutable { then(std::move(outcome)); });
        work_cv.notify_one();
      }
      drained_cv.notify_all();
    }
    if (inline_answer) then(std::move(outcome));
  }
};

CommandRuntime::CommandRuntime(Options options) : state_(std::make_shared<State>(options)) {
  const std::size_t n = options.workers ? options.workers : 1;
  for (std::size_t i = 0; i < n; ++i) state_->workers.emplace_back([s = state_.get()] { s->worker_loop(); });
}

CommandRuntime::~CommandRuntime() { shutdown(std::chrono::milliseconds(0)); }

void CommandRuntime::spawn(Task task) {
  const std::uint64_t id = state_->next_id++;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopping) {
      state_->tasks.emplace_back(id, std::move(task));
      state_->work_cv.notify_one();
      return;
    }
  }
  task(id, true);
}

void CommandRuntime::spawn_blocking(PoolJob job, Then then) {
  State& s = *state_;
  const std::uint64_t id = s.next_id++;
  std::unique_lock lock(s.mu);
  if (s.stopping) {
    lock.unlock();
    then(JobFailure{cancelled_description(id)});
    return;
  }
  s.waiting.emplace(id, std::move(then));
  s.jobs.emplace_back(id, std::move(job));
  if (s.pool_idle >= s.jobs.size()) {
    s.pool_cv.notify_one();
    return;
  }
  if (s.pool_threads >= s.options.max_blocking_threads) return;  // waits its turn
  try {
    std::thread(&State::pool_loop, state_).detach();
    ++s.pool_threads;
  } catch (const std::system_error& e) {
    if (s.pool_threads > 0) return;  // a running thread will take it
    s.jobs.pop_back();
    Then own = std::move(s.waiting[id]);
    s.waiting.erase(id);
    lock.unlock();
    then = std::move(own);
    then(JobFailure{"task " + std::to_string(id) + " panicked with message \"" + e.what() + "\""});
  }
}

void CommandRuntime::shutdown(std::chrono::milliseconds grace) {
  State& s = *state_;
  std::deque<std::pair<std::uint64_t, Task>> tasks;
  std::vector<std::pair<std::uint64_t, Then>> dropped;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    tasks.swap(s.tasks);
    for (auto& [id, job] : s.jobs) {
      dropped.emplace_back(id, std::move(s.waiting[id]));
      s.waiting.erase(id);
    }
    s.jobs.clear();
  }
  s.work_cv.notify_all();
  s.pool_cv.notify_all();
  for (auto& [id, task] : tasks) {
    try {
      task(id, true);
    } catch (...) {
    }
  }
  for (auto& [id, then] : dropped) then(JobFailure{cancelled_description(id)});
  dropped.clear();
  {
    std::unique_lock lock(s.mu);
    s.drained_cv.wait_for(lock, grace, [&] { return s.waiting.empty() && s.running_tasks == 0; });
    for (auto& [id, then] : s.waiting) dropped.emplace_back(id, std::move(then));
    s.waiting.clear();
  }
  for (auto& [id, then] : dropped) then(JobFailure{cancelled_description(id)});
  {
    // Idle pool threads leave at once; a program may end right after this.
    std::unique_lock lock(s.mu);
    s.drained_cv.wait_for(lock, std::chrono::seconds(1), [&] { return s.pool_idle == 0; });
  }
  for (std::thread& t : s.workers) t.join();
  s.workers.clear();
}

CommandRuntime& command_runtime() {
  static CommandRuntime* runtime = new CommandRuntime();
  return *runtime;
}

}  // namespace pelgo
