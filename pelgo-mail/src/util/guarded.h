// util/guarded.h: a value reachable only while its mutex is held.
//
// A holder that leaves by an exception poisons the lock: the value may be
// half-changed, so every later lock() throws PoisonedLock instead of handing
// it out. The lock is never repaired. Threads and jobs catch that at their
// top, where it becomes a fault sentence.
//
// A wait for the lock that passes stall_notice_after() names the lock in a
// debug notice (util/log.h) and goes on waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "util/log.h"

namespace pelgo {

// What a lock is called in the notice of a long wait for it ("the store
// lock"); the text must outlive the lock.
struct LockName {
  std::string_view text;
};

class PoisonedLock : public std::runtime_error {
 public:
  PoisonedLock() : std::runtime_error("poisoned lock: another task failed inside") {}
};

template <class T>
class Guarded {
 public:
  class Handle {
   public:
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Handle(Guarded* owner) : lock_(owner->mu_, std::defer_lock), owner_(owner) {
      const auto limit = stall_notice_after();
      if (!lock_.try_lock() && !lock_.try_lock_for(limit)) {
        notice_stall(current_thread_name(), owner_->name_, limit);
        lock_.lock();
      }
      if (owner_->poisoned_.load()) throw PoisonedLock();
    }
    std::unique_lock<std::timed_mutex> lock_;
    Guarded* owner_;
    int exceptions_ = std::uncaught_exceptions();
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  template <class... Args>
  explicit Guarded(LockName name, Args&&... args) : name_(name.text), value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the mutex is free. Throws PoisonedLock (with the mutex
  // released again) when an earlier holder left by an exception.
  Handle lock() { return Handle(this); }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::timed_mutex mu_;
  std::string_view name_ = "a lock";
  std::atomic<bool> poisoned_{false};
  T value_;  // guarded by mu_
};

}  // namespace pelgo
