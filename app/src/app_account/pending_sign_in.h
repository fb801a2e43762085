// app_account/pending_sign_in.h: the listener of a window sign-in that was begun
// and is not yet being awaited. One per application, shared by the
// begin, await and cancel commands; the lock is held only to hand the
// listener over, never while waiting on it.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "signin_lib/loopback.h"
#include "util/result.h"

namespace pelgo {

constexpr std::string_view poisoned_lock_sentence = "poisoned lock: another task failed inside";
constexpr std::string_view sign_in_not_started = "the sign-in was not started";

class PendingSignIn {
 public:
  // Keeps `listener`, closing one still held. On a poisoned lock the new
  // listener is closed and the sentence answered.
  Status keep(LoopbackListener listener);
  // Takes the held listener out.
  Result<LoopbackListener> take();
  // Closes the held listener, if any.
  Status cancel();

 private:
  template <class F>
  auto locked(F&& f) -> decltype(f());

  std::mutex mu_;
  std::optional<LoopbackListener> listener_;  // guarded by mu_
  bool poisoned_ = false;                     // guarded by mu_
};

// The body of the cancel_sign_in command.
Status cancel_pending_sign_in(PendingSignIn& pending);

}  // namespace pelgo
