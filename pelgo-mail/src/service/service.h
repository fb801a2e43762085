// service/service.h: the mail service: the one Service at the centre of
// the mail side, opened once at start-up and shared by every running job.
//
// Threads: any number of command jobs, the account workers and their
// watchers use the Service at once. Workers and watchers hold copies of its
// shared fields, never the Service itself, so releasing the last reference
// always releases it; that stops every worker without waiting.
//
// Lock order (a lock may be taken while holding only locks listed before
// it on the same line):
//   workers -> account_errors
//   workers -> stopped_workers
//   store -> account_errors -> CredentialState::signin_failures
//   store -> moved
//   an account's connect lock -> signin_failures | access_tokens |
//       refresh_lock -> access_tokens            (service/credentials.h)
//   people_cache alone                           (service/people.h)
// The store, workers, account_errors and moved are never held while waiting
// for a worker's reply or a server, and the store is released before the
// notifier is called. Every lock is a Guarded: one whose holder left by an
// exception throws PoisonedLock at its next user.
//
// The operations of the service live in headers of their own beside this
// one, each taking the Service as its first argument.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/remote.h"
#include "secrets/secrets.h"
#include "service/channel.h"
#include "service/credentials.h"
#include "service/threads.h"
#include "service/window_records.h"
#include "service/worker_commands.h"
#include "store/store.h"
#include "util/guarded.h"
#include "util/json.h"
#include "util/log.h"
#include "util/result.h"

namespace pelgo {

// Tells the window what changed ({"accounts": true}, {"account": id},
// {"ids": [...]}, {"views": true}). Called from any thread, never with a
// lock of the service held.
using ChangeNotifier = std::function<void(const Json& change)>;

// Every wait of the service, the clock and the secret store; tests shorten
// or replace them.
struct ServiceOptions {
  std::chrono::milliseconds reply_wait{90000};      // a sender's wait for a worker's answer
  std::chrono::milliseconds imap_period{120000};    // a quiet worker's next full pass
  std::chrono::milliseconds bridge_period{30000};   // the same for a Thunderbird-backed account
  std::chrono::milliseconds idle_wait{300000};      // one IDLE wait
  std::chrono::milliseconds idle_news_wait{1000};   // the IDLE wait after one that brought news
  std::chrono::milliseconds backoff_first{5000};    // a watcher's pause after a failed connection
  std::chrono::milliseconds backoff_max{300000};
  std::chrono::milliseconds events_backoff_max{60000};
  std::chrono::milliseconds stop_poll{250};         // how often a waiting watcher reads its stop flag
  // false: workers run without their IDLE or events thread, for tests of
  // a worker alone (a watcher sees its stop flag only between waits).
  bool watchers = true;
  ImapTimeouts imap;
  std::chrono::milliseconds store_busy = store_busy_timeout;
  Clock clock = system_clock_now();
  std::optional<SecretStore> secrets;  // none: secret_store_new over the data folder
};

// The table entry of one account's worker.
struct AccountWorker {
  Sender<WorkerCommand> sender;
  ServiceThread thread;  // the "mail-" thread
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);  // read by the watcher
};

using AccountErrors = Guarded<std::map<std::string, std::string>>;

// A message a move has sent away, to be found again by its Message-ID.
struct MovedMessage {
  std::string account;
  std::int64_t folder = 0;  // the stored destination folder
  std::string message_id;   // the Message-ID header
  bool operator==(const MovedMessage&) const = default;
};

struct PeopleCache;  // service/people.h

struct Service {
  Service(std::shared_ptr<Guarded<Store>> store, std::shared_ptr<CredentialState> credentials,
          ChangeNotifier notify, std::shared_ptr<const ServiceOptions> options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Runs stop_all_workers; returns at once.
  ~Service();

  std::shared_ptr<Guarded<Store>> store;
  std::shared_ptr<CredentialState> credentials;
  // Written only by starting and stopping workers.
  Guarded<std::map<std::string, AccountWorker>> workers;
  // Threads of stopped workers, by account, until a replacement takes
  // the handle to wait for it.
  Guarded<std::map<std::string, ServiceThread>> stopped_workers;
  // Each account's current error sentence, kept up to date by its worker.
  std::shared_ptr<AccountErrors> account_errors = std::make_shared<AccountErrors>();
  // By message id: the moved message's and the window's when it differs.
  // Only grows while the program runs.
  Guarded<std::map<std::string, MovedMessage>> moved;
  ChangeNotifier notify;
  std::shared_ptr<const ServiceOptions> options;
  // The people last counted for address suggestions.
  std::shared_ptr<PeopleCache> people_cache;
};

inline constexpr std::string_view store_file_name = "mail.sqlite3";
inline constexpr std::string_view views_seeded_key = "_views_seeded";

// Creates the data folder (0700), opens and seeds the store, builds the
// sign-in state. Runs on the start-up thread before anything can reach the
// Service.
Result<std::shared_ptr<Service>> service_open(const std::filesystem::path& data_folder, ChangeNotifier notify,
                                              ServiceOptions options = {});

// "The local copy of your mail could not be read: {error}", for every
// store failure of a read that the service does not handle itself.
std::string local_copy_error(std::string_view store_error);
// "A change to the local copy of your mail could not be saved: {error}.",
// for a store failure while writing (a full disk, most often): what was
// stored before stays as it was.
std::string local_change_error(std::string_view store_error);

// "a" and the clock's nanoseconds since 1970 in lower-case base 36; "a"
// alone for a clock before 1970.
std::string new_account_id(const Clock& clock = system_clock_now());

// Sets every worker's stop flag and sends it Stop; waits for nothing.
void stop_all_workers(Service& service);

// Puts the command on the account's channel; never waits for the worker.
Status send_to_worker(Service& service, const std::string& account, WorkerCommand command);

inline constexpr std::string_view not_connected_sentence = "That account is not connected.";
inline constexpr std::string_view connection_stopped_sentence = "That account's connection has stopped.";
inline constexpr std::string_view too_long_sentence = "The server took too long to answer.";

// The answer on `answer`, waiting at most `limit`: too_long_sentence when
// none comes in time, or at once when the worker dropped the command. A
// wait past stall_notice_after() names the account's worker in a debug
// notice (util/log.h) and goes on.
template <class T>
Result<T> await_reply(ReplyReceiver<Result<T>>& answer, std::chrono::milliseconds limit,
                      std::string_view account = {}) {
  const auto first = std::min(limit, stall_notice_after());
  auto got = answer.wait_for(first);
  if (!got && got.error() == ReceiveFailure::timeout && first < limit) {
    notice_stall(current_thread_name(),
                 account.empty() ? std::string("a worker's answer")
                                 : "the answer of account " + std::string(account) + "'s worker",
                 first);
    got = answer.wait_for(limit - first);
  }
  if (!got) return fail(std::string(too_long_sentence));
  return std::move(*got);
}

// Sends the command that `make` builds around a fresh reply channel and
// waits for its answer (options->reply_wait). Holds no lock while it
// waits; blocks the calling thread up to the wait.
template <class T, class Make>
Result<T> ask_worker(Service& service, const std::string& account, Make make) {
  auto [reply, answer] = make_reply<Result<T>>();
  if (auto sent = send_to_worker(service, account, make(std::move(reply))); !sent) return fail(sent.error());
  return await_reply(answer, service.options->reply_wait, account);
}

// Answered once the account's worker has carried out everything sent to it
// before (the barrier), waiting at most `limit` (options->reply_wait when
// none).
Status wait_for_barrier(Service& service, const std::string& account,
                        std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Creates the folder "Sent" for sent copies, through the worker.
Status create_sent_folder(Service& service, const std::string& account);
// Saves a draft of a Thunderbird-backed account, through the worker.
Status save_draft_through_bridge(Service& service, const std::string& account, const std::string& identity,
                                 std::vector<OutgoingAttachment> files, Draft draft);

}  // namespace pelgo
