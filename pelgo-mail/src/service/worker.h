// service/worker.h: one account's worker thread, "mail-" and the account
// id. It is the sole owner of the account's connection and carries out the
// commands of its channel one at a time, in arrival order; it begins with a
// full synchronisation and runs another whenever its channel has been quiet
// for its period.
#pragma once

#include <string>

#include "service/service.h"

namespace pelgo {

// Starts the account's worker and records it in the table; does not wait
// for it. A replacement for a stopped worker of the same account runs its
// first command only once the stopped thread has ended, so the two never
// carry out commands of one account side by side. The error (no thread
// could be started) is the system's words; the caller gives up.
Status start_worker(Service& service, const std::string& account, const AccountConfig& config);

// Takes the account's worker out of the table, sets its stop flag and sends
// it Stop; does not wait for it. Nothing happens without a worker.
void stop_worker(Service& service, const std::string& account);

// What the worker carries out for one command, on its own thread.
struct WorkerContext {
  std::string account;
  AccountConfig config;
  std::shared_ptr<CredentialState> credentials;
  std::shared_ptr<Guarded<Store>> store;
  ChangeNotifier notify;
  WorkerConnection connection;  // the kept connection
};

// Carries out one command; may open, keep or replace the kept connection.
WorkerOutcome run_worker_command(WorkerContext& context, WorkerCommand& command);

inline constexpr std::string_view drafts_by_imap_sentence = "This account saves drafts by IMAP.";
inline constexpr std::string_view sends_by_smtp_sentence = "This account sends by SMTP.";
inline constexpr std::string_view bridge_folders_sentence = "Folders for a Thunderbird account are made in Thunderbird.";

}  // namespace pelgo
