#include "app_account/pending_sign_in.h"

#include <exception>

namespace pelgo {

// A holder that left by an exception may have left the listener half
// handed over; like a poisoned lock, every later holder is refused.
template <class F>
auto PendingSignIn::locked(F&& f) -> decltype(f()) {
  std::lock_guard lock(mu_);
  if (poisoned_) return fail(std::string(poisoned_lock_sentence));
  struct Poison {
    bool& flag;
    int exceptions = std::uncaught_exceptions();
    ~Poison() {
      if (std::uncaught_exceptions() > exceptions) flag = true;
    }
  } poison{poisoned_};
  return f();
}

Status PendingSignIn::keep(LoopbackListener listener) {
  // On refusal `listener` is closed as it goes out of scope.
  return locked([&]() -> Status {
    listener_ = std::move(listener);
    return {};
  });
}

Result<LoopbackListener> PendingSignIn::take() {
  return locked([&]() -> Result<LoopbackListener> {
    if (!listener_) return fail(std::string(sign_in_not_started));
    LoopbackListener out = std::move(*listener_);
    listener_.reset();
    return out;
  });
}

Status PendingSignIn::cancel() {
  return locked([&]() -> Status {
    listener_.reset();
    return {};
  });
}

Status cancel_pending_sign_in(PendingSignIn& pending) { return pending.cancel(); }

}  // namespace pelgo
