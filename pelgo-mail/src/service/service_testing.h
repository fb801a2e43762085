// service/service_testing.h: stand-in account workers for tests of the
// service's operations, without a server.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "service/service.h"

namespace pelgo::testing {

// Puts a worker under `account` whose thread hands each command to
// `handle` in arrival order, until Stop or until every sender is gone.
// The handler answers (answer_command) or drops the command as it likes.
inline ServiceThread put_stand_in_worker(Service& service, const std::string& account,
                                         std::function<void(WorkerCommand)> handle) {
  auto [sender, receiver] = make_channel<WorkerCommand>();
  auto thread = start_service_thread(
      "mail-" + account, [receiver = std::move(receiver), handle = std::move(handle)]() mutable {
        for (;;) {
          auto command = receiver.receive();
          if (!command || std::holds_alternative<Stop>(*command)) return;
          handle(std::move(*command));
        }
      });
  if (!thread) throw std::runtime_error(thread.error());
  service.workers.lock()->insert_or_assign(account, AccountWorker{.sender = std::move(sender), .thread = *thread});
  return *thread;
}

}  // namespace pelgo::testing
