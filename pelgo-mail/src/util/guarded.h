// util/guarded.h: a value reachable only while its mutex is held.
//
// A holder that leaves by an exception poisons the lock: the value may be
// half-changed, so every later lock() throws PoisonedLock instead of handing
// it out. The lock is never repaired. Threads and jobs catch that at their
// top, where it becomes a fault sentence.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace pelgo {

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
    explicit Handle(Guarded* owner) : lock_(owner->mu_), owner_(owner) {
      if (owner_->poisoned_.load()) throw PoisonedLock();
    }
    std::unique_lock<std::mutex> lock_;
    Guarded* owner_;
    int exceptions_ = std::uncaught_exceptions();
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the mutex is free. Throws PoisonedLock (with the mutex
  // released again) when an earlier holder left by an exception.
  Handle lock() { return Handle(this); }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;  // guarded by mu_
};

}  // namespace pelgo
