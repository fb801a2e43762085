#include "service/watcher.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "util/log.h"

namespace pelgo {

namespace {

using std::chrono::milliseconds;

// Sleeps `length` in steps of `poll`; false as soon as the stop flag is set.
bool pause_unless_stopped(const std::atomic<bool>& stop, milliseconds length, milliseconds poll) {
  const auto until = std::chrono::steady_clock::now() + length;
  for (;;) {
    if (stop.load()) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    std::this_thread::sleep_for(std::min(left, poll));
  }
}

std::string watched_folder(Guarded<Store>& store, const std::string& account) {
  auto db = store.lock();
  auto inbox = store_folder_by_role(*db, account, "inbox");
  if (inbox && *inbox) return (*inbox)->path;
  return "INBOX";
}

enum class Watched { reconnect, ended };

// IDLE waits on one signed-in session until one fails or the watcher ends.
Watched watch_session(ImapSession& session, const std::string& path, const Sender<WorkerCommand>& worker,
                      const std::atomic<bool>& stop, const ServiceOptions& timings) {
  // Mail that came while the watcher was away is no news to IDLE: once
  // the inbox is selected, the worker is asked for one pass of it, and IDLE
  // reports what comes after.
  if (!select_folder(session, path)) return Watched::reconnect;
  if (!worker.send(SyncFolder{.path = path})) return Watched::ended;
  bool news = false;
  for (;;) {
    if (stop.load()) return Watched::ended;
    auto woken = idle_once(session, path, news ? timings.idle_news_wait : timings.idle_wait);
    if (!woken) return Watched::reconnect;
    // A burst of news is over only once a short wait stays quiet: then the
    // worker is asked once for the whole burst.
    if (news && !*woken) {
      if (!worker.send(SyncFolder{.path = path})) return Watched::ended;
    }
    news = *woken;
  }
}

}  // namespace

void idle_watch(const std::string& account, const AccountConfig& config, CredentialState& credentials,
                Guarded<Store>& store, const Sender<WorkerCommand>& worker, const std::atomic<bool>& stop,
                const ServiceOptions& timings) {
  for (;;) {
    milliseconds backoff = timings.backoff_first;
    bool sync_sent = false;
    std::optional<ImapSession> session;
    while (!session) {
      if (stop.load()) return;
      auto connected = connect_account(credentials, account, config);
      if (connected) {
        session = std::move(*connected);
        break;
      }
      if (!sync_sent && connected.error().find(refused_password_words) != std::string::npos) {
        // The worker's own sign-in then fails the same way and shows the
        // refusal as the account's error.
        (void)worker.send(Sync{});
        sync_sent = true;
      }
      if (!pause_unless_stopped(stop, backoff, timings.stop_poll)) return;
      backoff = std::min(backoff * 2, timings.backoff_max);
    }
    if (!session->has_capability("IDLE")) {
      imap_logout(std::move(*session));
      return;
    }
    const std::string path = watched_folder(store, account);
    if (watch_session(*session, path, worker, stop, timings) == Watched::ended) {
      imap_logout(std::move(*session));
      return;
    }
    // A failed wait leaves the connection in an unknown state: it is
    // dropped without LOGOUT.
  }
}

void events_thread_loop(const std::atomic<bool>& stop, const ServiceOptions& timings) {
  milliseconds backoff = timings.backoff_first;
  while (pause_unless_stopped(stop, backoff, timings.stop_poll)) backoff = std::min(backoff * 2, timings.events_backoff_max);
}

void start_watcher(Service& service, const std::string& account, const AccountConfig& config,
                   Sender<WorkerCommand> sender, std::shared_ptr<std::atomic<bool>> stop) {
  if (!service.options->watchers) return;
  Result<ServiceThread> thread;
  if (is_thunderbird_account(config)) {
    thread = start_service_thread("events-" + account,
                                  [stop = std::move(stop), timings = service.options, sender = std::move(sender),
                                   config] { events_thread_loop(*stop, *timings); },
                                  ThreadRole::wait);
  } else {
    thread = start_service_thread(
        "idle-" + account, [account, config, credentials = service.credentials, store = service.store,
                            sender = std::move(sender), stop = std::move(stop), timings = service.options] {
          idle_watch(account, config, *credentials, *store, sender, *stop, *timings);
        },
        ThreadRole::wait);
  }
  if (!thread) notice(account + ": the account runs without a watcher: " + thread.error());
}

}  // namespace pelgo
