// service/actions_testing.h: for the tests of the message operations: a
// stand-in worker that logs each command by name and answers as the test
// says, and a second connection to read what the service stored.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/local_testing.h"
#include "service/service_testing.h"
#include "support/process.h"
#include "store/store_testing.h"

namespace pelgo::testing {

inline std::string command_name(const WorkerCommand& command) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Sync>) return "Sync";
        if constexpr (std::is_same_v<T, SyncFolder>) return "SyncFolder " + c.path;
        if constexpr (std::is_same_v<T, FetchMessage>) return "FetchMessage " + c.path;
        if constexpr (std::is_same_v<T, Barrier>) return "barrier";
        if constexpr (std::is_same_v<T, StoreFlags>) return "StoreFlags";
        if constexpr (std::is_same_v<T, Append>) return "Append " + c.path;
        if constexpr (std::is_same_v<T, Delete>) return "Delete " + c.path;
        if constexpr (std::is_same_v<T, CreateFolder>) return "CreateFolder " + c.path;
        if constexpr (std::is_same_v<T, PushPending>) return "PushPending";
        if constexpr (std::is_same_v<T, SaveDraftThroughBridge>) return "SaveDraftThroughBridge";
        if constexpr (std::is_same_v<T, SendThroughBridge>) return "SendThroughBridge";
        return "Stop";
      },
      command);
}

// A stand-in worker that logs every command; `answer` decides the outcome
// (success when unset), or may keep the command unanswered by answering
// none and dropping it.
struct LoggingWorker {
  using Answer = std::function<std::optional<WorkerOutcome>(WorkerCommand&)>;

  void put(Service& service, const std::string& account, Answer answer = {}) {
    answer_ = std::move(answer);
    put_stand_in_worker(service, account, [this](WorkerCommand command) {
      {
        std::lock_guard lock(mu);
        log.push_back(command_name(command));
      }
      std::optional<WorkerOutcome> outcome = std::string();
      if (answer_) outcome = answer_(command);
      if (outcome) answer_command(std::move(command), std::move(*outcome));
    });
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mu);
    return log;
  }

  std::mutex mu;
  std::vector<std::string> log;
  Answer answer_;
};

inline Peer store_peer(LocalService& local) { return Peer(local.dir / "data" / std::string(store_file_name)); }

}  // namespace pelgo::testing
