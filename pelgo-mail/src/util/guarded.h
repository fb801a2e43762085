// util/guarded.h: a value reachable only while its mutex is held.
#pragma once

#include <mutex>
#include <utility>

namespace pelgo {

template <class T>
class Guarded {
 public:
  class Handle {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    friend class Guarded;
    Handle(std::mutex& mu, T* value) : lock_(mu), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Handle lock() { return Handle(mu_, &value_); }

 private:
  std::mutex mu_;
  T value_;  // guarded by mu_
};

}  // namespace pelgo
