/*
 * Passes commands to an account's worker and brings outcomes back. send_to_worker finds the
 * worker's sender in the shared table and queues the command, so success there means queued, not
 * carried out. Whoever needs the result puts a reply in the command and waits on its other half,
 * as wait_for_barrier does; answer_command fills that reply from the outcome.
 */
#include <type_traits>
#include <utility>

#include "service/service.h"

namespace pelgo {

Status wait_for_barrier(Service& service, const std::string& account, std::optional<std::chrono::milliseconds> limit) {
  auto [reply, answer] = make_reply<Status>();
  if (auto sent = send_to_worker(service, account, Barrier{.reply = std::move(reply)}); !sent) return sent;
  // The wait also covers whatever was queued ahead of the barrier; without a limit, the service's
  // reply_wait applies.
  return await_reply(answer, limit.value_or(service.options->reply_wait), account);
}

void answer_command(WorkerCommand command, WorkerOutcome outcome) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        // Sync, SyncFolder, PushPending and Stop match no branch: they carry no reply, so their
        // outcome is dropped here.
        if constexpr (std::is_same_v<C, FetchMessage>) {
          std::move(c.reply).send(std::move(outcome));
        } else if constexpr (std::is_same_v<C, StoreFlags> || std::is_same_v<C, Append>) {
          if (c.reply) std::move(*c.reply).send(outcome ? Status{} : Status(fail(outcome.error())));
        } else if constexpr (std::is_same_v<C, Barrier> || std::is_same_v<C, Delete> ||
                             std::is_same_v<C, SaveDraftThroughBridge> ||
                             std::is_same_v<C, CreateFolder> || std::is_same_v<C, SendThroughBridge>) {
          std::move(c.reply).send(outcome ? Status{} : Status(fail(outcome.error())));
        }
      },
      command);
}

Status send_to_worker(Service& service, const std::string& account, WorkerCommand command) {
  std::optional<WorkerCommand> returned;  // dropped after the lock, closing its reply channel there
  Status answer;
  {
    auto workers = service.workers.lock();
    auto found = workers->find(account);
    if (found != workers->end()) {
      // A failed send hands the command back. This case gets the stopped sentence even when an
      // error is recorded for the account.
      if (auto sent = found->second.sender.send(std::move(command)); !sent) {
        returned = std::move(sent.error());
        answer = fail(std::string(connection_stopped_sentence));
      }
    } else {
      // Locked while the table is still held: code needing both must take workers first, or two
      // threads could deadlock.
      auto errors = service.account_errors->lock();
      auto error = errors->find(account);
      answer = fail(error != errors->end() ? error->second : std::string(not_connected_sentence));
    }
  }
  return answer;
}

Status create_sent_folder(Service& service, const std::string& account) {
  return ask_worker<void>(service, account,
                          [](Reply<Status> reply) { return CreateFolder{.path = "Sent", .reply = std::move(reply)}; });
}

Status save_draft_through_bridge(Service& service, const std::string& account, const std::string& identity,
                                 std::vector<OutgoingAttachment> files, Draft draft) {
  // Moves the draft and files out, so it can build the command only once.
  return ask_worker<void>(service, account, [&](Reply<Status> reply) {
    return SaveDraftThroughBridge{
        .identity = identity, .draft = std::move(draft), .files = std::move(files), .reply = std::move(reply)};
  });
}

}  // namespace pelgo
