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

}  // namespace pelgo
