// service/watcher.h: the thread beside each account worker that notices
// news without being asked: "idle-" and the id for an IMAP account,
// "events-" and the id for a Thunderbird-backed one.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "service/service.h"

namespace pelgo {

// Called by start_worker once the worker runs, with a second sending end
// of the worker's channel and the stop flag that stop_worker sets. The
// watcher takes copies of what it needs from `service` and never keeps the
// Service itself; it ends when the flag is set or the channel is closed. A
// watcher that cannot be started is left out: the worker runs without it.
void start_watcher(Service& service, const std::string& account, const AccountConfig& config,
                   Sender<WorkerCommand> sender, std::shared_ptr<std::atomic<bool>> stop);

// The body of the "idle-" thread. Signs in on a connection of its own
// (connect_account, so never at the same time as the worker), selects the
// stored inbox and sends the worker SyncFolder for it, then waits in IDLE
// there and sends SyncFolder again once a burst of news has been followed
// by a quiet wait. Reconnects after failures with a
// doubling pause; a refused password sends Sync once per run of failures,
// so the worker records the refusal. Returns when the stop flag is seen
// (before each attempt, each wait, and every `stop_poll` of a pause, never
// inside a wait), when the server offers no IDLE, or when the worker's
// channel has closed. Takes the store lock once per connection.
void idle_watch(const std::string& account, const AccountConfig& config, CredentialState& credentials,
                Guarded<Store>& store, const Sender<WorkerCommand>& worker, const std::atomic<bool>& stop,
                const ServiceOptions& timings);

// The body of the "events-" thread: waits for the stop flag, sending and
// reading nothing.
void events_thread_loop(const std::atomic<bool>& stop, const ServiceOptions& timings);

}  // namespace pelgo
