/*
 * Runs each body on a detached thread and records its end in two places: a State shared by the
 * thread and its handles, for waits on that one thread, and process-wide counts, for waits on all
 * of them. The starter adds to the counts before the thread exists; the thread runs the body,
 * destroys it, sets done and lastly takes itself off the counts.
 */
#include "service/threads.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/log.h"

namespace pelgo {

struct ServiceThread::State {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;  // guarded by mu
};

namespace {

struct LiveThreads {
  std::mutex mu;
  std::condition_variable none_left;
  int count = 0;    // guarded by mu
  int working = 0;  // guarded by mu: those of them started as ThreadRole::work
};

LiveThreads& live_threads() {
  static LiveThreads* live = new LiveThreads;  // outlives threads still running at exit
  return *live;
}

// Wakes the waiters when either count reaches zero. If a work thread ends while a wait thread runs
// on, count goes from 2 to 1 and working from 1 to 0: wait_for_service_work returns, while
// wait_for_service_threads tests its own count and sleeps on.
void count_end(ThreadRole role) {
  LiveThreads& live = live_threads();
  bool last = false;
  {
    std::lock_guard lock(live.mu);
    last = --live.count == 0;
    // The decrement stands left of the || so that it happens even when last is already true.
    if (role == ThreadRole::work) last = --live.working == 0 || last;
  }
  if (last) live.none_left.notify_all();
}

void run_body(const std::string& name, std::move_only_function<void()>& body) {
  // An exception that left the thread's function would call std::terminate and end the whole
  // process.
  try {
    body();
  } catch (const std::exception& e) {
    notice(name + ": " + e.what());
  } catch (...) {
    notice(name + ": the thread failed");
  }
  // Its captures go before the thread counts as ended, so a waiter sees
  // every reference the body held released.
  try {
    body = nullptr;
  } catch (...) {
    notice(name + ": the thread failed while ending");
  }
}

std::string system_thread_name(std::string_view name) {
  return std::string(name.substr(0, thread_name_limit));
}

}  // namespace

bool ServiceThread::ended() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

bool ServiceThread::wait_for(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  return state_->done_cv.wait_for(lock, limit, [this] { return state_->done; });
}

void ServiceThread::wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->done_cv.wait(lock, [this] { return state_->done; });
}

Result<ServiceThread> start_service_thread(std::string name, std::move_only_function<void()> body, ThreadRole role) {
  auto state = std::make_shared<ServiceThread::State>();
  {
    // Counted before the thread exists, so a body that ends at once cannot take the count below
    // zero.
    std::lock_guard lock(live_threads().mu);
    ++live_threads().count;
    if (role == ThreadRole::work) ++live_threads().working;
  }
  try {
    std::thread thread([name, body = std::move(body), state, role]() mutable {
      pthread_setname_np(pthread_self(), system_thread_name(name).c_str());
      run_body(name, body);
      {
        std::lock_guard lock(state->mu);
        state->done = true;
      }
      state->done_cv.notify_all();
      count_end(role);
    });
    thread.detach();
  } catch (const std::system_error& e) {
    // No thread was created to do this, so the starter takes back its own count.
    count_end(role);
    return fail(e.what());
  }
  return ServiceThread(std::move(state));
}

bool wait_for_service_threads(std::chrono::milliseconds limit) {
  LiveThreads& live = live_threads();
  std::unique_lock lock(live.mu);
  return live.none_left.wait_for(lock, limit, [&] { return live.count == 0; });
}

bool wait_for_service_work(std::chrono::milliseconds limit) {
  LiveThreads& live = live_threads();
  std::unique_lock lock(live.mu);
  return live.none_left.wait_for(lock, limit, [&] { return live.working == 0; });
}

}  // namespace pelgo
