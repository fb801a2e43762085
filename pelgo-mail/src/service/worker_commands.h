// service/worker_commands.h: what reaches an account worker through its
// channel, and how a command's outcome goes back to its sender.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "remote/message_ops.h"
#include "service/channel.h"
#include "smtp/smtp.h"
#include "store/records.h"
#include "util/result.h"

namespace pelgo {

struct Sync {};
struct SyncFolder {
  std::string path;
};
struct FetchMessage {
  std::string path;
  std::uint32_t uid = 0;
  Reply<Result<std::string>> reply;  // the raw message
};
struct StoreFlags {
  std::string path;
  std::vector<std::uint32_t> uids;
  FlagChange change;
  RemoteFlags current;  // of which the labels are used
  std::optional<Reply<Status>> reply;
};
// Answered when the worker reaches it, after everything queued before it
// (connecting first, as any command does). `path` is for the reader of a
// trace only; the worker ignores it.
struct Barrier {
  std::string path;
  Reply<Status> reply;
};
struct Append {
  std::string path;
  std::string message;
  bool draft = false;
  std::optional<Reply<Status>> reply;
};
struct Delete {
  std::string path;
  std::vector<std::uint32_t> uids;
  Reply<Status> reply;
};
struct SaveDraftThroughBridge {
  std::string identity;
  Draft draft;
  std::vector<OutgoingAttachment> files;
  Reply<Status> reply;
};
struct CreateFolder {
  std::string path;
  Reply<Status> reply;
};
struct PushPending {};
struct SendThroughBridge {
  std::string identity;
  Draft draft;
  std::vector<OutgoingAttachment> files;
  std::optional<std::uint32_t> answered_uid;
  Reply<Status> reply;
};
struct Stop {};

using WorkerCommand = std::variant<Sync, SyncFolder, FetchMessage, StoreFlags, Barrier, Append, Delete,
                                   SaveDraftThroughBridge, CreateFolder, PushPending, SendThroughBridge, Stop>;

// A command's outcome: the raw bytes for FetchMessage, empty otherwise.
using WorkerOutcome = Result<std::string>;

// Sends the outcome on the command's reply channel, when it has one; an
// answer nobody waits for any more is dropped. Consumes the command.
void answer_command(WorkerCommand command, WorkerOutcome outcome);

}  // namespace pelgo
