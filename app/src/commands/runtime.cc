#include "commands/runtime.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "util/allocator.h"
#include "util/log.h"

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

using Clock = std::chrono::steady_clock;

// A task or job waiting for a thread to take it.
template <class Work>
struct Queued {
  std::uint64_t id = 0;
  Work work;
  Clock::time_point since = Clock::now();
  bool noted = false;  // its wait has been named in a debug notice
};

struct CommandRuntime::State {
  explicit State(Options o) : options(o) {}

  const Options options;
  std::atomic<std::uint64_t> next_id{1};

  std::mutex mu;
  bool stopping = false;                                    // guarded by mu
  std::deque<Queued<Task>> tasks;                           // guarded by mu
  std::size_t running_tasks = 0;                            // guarded by mu
  std::deque<Queued<PoolJob>> jobs;                         // guarded by mu
  std::map<std::uint64_t, Then> waiting;                    // guarded by mu: queued or running jobs
  std::size_t pool_threads = 0;                             // guarded by mu
  std::size_t pool_idle = 0;                                // guarded by mu
  std::vector<std::thread> workers;                         // and the watch; touched only by the owner
  std::condition_variable work_cv;
  std::condition_variable watch_cv;
  std::condition_variable pool_cv;
  std::condition_variable drained_cv;

  void worker_loop() {
    name_thread("cmd-worker");
    std::unique_lock lock(mu);
    for (;;) {
      work_cv.wait(lock, [&] { return !tasks.empty() || stopping; });
      if (tasks.empty()) return;
      const std::uint64_t id = tasks.front().id;
      Task task = std::move(tasks.front().work);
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
        const std::uint64_t id = self->jobs.front().id;
        PoolJob job = std::move(self->jobs.front().work);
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

  // Names each task or job that has waited in its queue past
  // stall_notice_after() in one debug notice. It looks again after that
  // limit, or sooner when a queued one reaches it first: nothing that
  // queues work wakes it, so a call costs nothing for it, and a notice
  // comes at most twice the limit into a wait.
  void watch_loop() {
    name_thread("cmd-watch");
    std::vector<std::pair<std::uint64_t, std::string_view>> late;
    std::unique_lock lock(mu);
    while (!stopping) {
      const auto limit = stall_notice_after();
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      const auto check = [&](auto& queue, std::string_view what) {
        for (auto& queued : queue) {
          if (queued.noted) continue;
          if (now - queued.since < limit) {
            next = std::min(next, queued.since + limit);
          } else {
            queued.noted = true;
            late.emplace_back(queued.id, what);
          }
        }
      };
      check(tasks, "a command thread");
      check(jobs, "a pool thread");
      if (!late.empty()) {
        lock.unlock();
        for (const auto& [id, what] : late) notice_stall("task " + std::to_string(id), what, limit);
        late.clear();
        lock.lock();
        continue;
      }
      watch_cv.wait_until(lock, std::min(next, now + limit));
    }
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
        tasks.push_back({id, [then = std::move(then), outcome = std::move(outcome)](
                                 std::uint64_t, bool) mutable { then(std::move(outcome)); }});
        work_cv.notify_one();
      }
      drained_cv.notify_all();
    }
    if (inline_answer) then(std::move(outcome));
  }
};

CommandRuntime::CommandRuntime(Options options) : state_(std::make_shared<State>(options)) {
  const std::size_t n = options.workers ? options.workers : 1;
  try {
    for (std::size_t i = 0; i < n; ++i) state_->workers.emplace_back([s = state_.get()] { s->worker_loop(); });
    state_->workers.emplace_back([s = state_.get()] { s->watch_loop(); });
  } catch (const std::system_error&) {
    // The workers already started end before the failure goes on: a
    // running std::thread dropped here would end the program instead.
    shutdown(std::chrono::milliseconds(0));
    throw;
  }
}

CommandRuntime::~CommandRuntime() { shutdown(std::chrono::milliseconds(0)); }

void CommandRuntime::spawn(Task task) {
  const std::uint64_t id = state_->next_id++;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopping) {
      state_->tasks.push_back({id, std::move(task)});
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
  s.jobs.push_back({id, std::move(job)});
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
  std::deque<Queued<Task>> tasks;
  std::vector<std::pair<std::uint64_t, Then>> dropped;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    tasks.swap(s.tasks);
    for (const auto& job : s.jobs) {
      dropped.emplace_back(job.id, std::move(s.waiting[job.id]));
      s.waiting.erase(job.id);
    }
    s.jobs.clear();
  }
  s.work_cv.notify_all();
  s.pool_cv.notify_all();
  s.watch_cv.notify_all();
  for (auto& task : tasks) {
    try {
      task.work(task.id, true);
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
