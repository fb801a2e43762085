#include "app_account/pending_sign_in.h"
#include "commands/bodies.h"
#include "signin_lib/loopback.h"

namespace pelgo {

JobResult cancel_sign_in_command(CommandHost& host, CommandWindow&, Args&) {
  return written_null(cancel_pending_sign_in(host.pending_sign_in()));
}

// Binding does not wait for a connection, so it stays in the task.
JobResult begin_sign_in_command(CommandHost& host, Args&) {
  auto bound = bind_loopback_listener();
  if (!bound) return fail(std::move(bound.error()));
  if (auto kept = host.pending_sign_in().keep(std::move(bound->listener)); !kept)
    return fail(std::move(kept.error()));
  return AnswerWriter([port = bound->port] { return std::to_string(port); });
}

// Once taken, the listener belongs to the wait: a cancel finds nothing
// and the wait ends only with the browser or its deadline.
Result<PoolJob> await_sign_in_command(CommandHost& host, Args&) {
  auto listener = host.pending_sign_in().take();
  if (!listener) return fail(std::move(listener.error()));
  return PoolJob([listener = std::move(*listener)]() mutable -> JobResult {
    return written(await_redirect(std::move(listener)), sign_in_result_json);
  });
}

}  // namespace pelgo
