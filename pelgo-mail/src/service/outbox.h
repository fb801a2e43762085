// service/outbox.h: the copies of sent mail that wait to be put into the
// account's Sent folder. The message went out already, so nothing here
// fails the sending; a copy is never put into its folder twice, and
// neither a lost connection nor a restart loses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/service.h"

namespace pelgo {

// The folder of a copy queued before the account's folder list was first
// stored: decided by the first full pass that lists the folders.
inline constexpr std::string_view folder_not_decided = "";

// Where copies of the account's sent mail go: its folder with the role
// "sent"; without one, "Sent" (made on the server through the worker, and
// stored with that role) when "copySent:{account}" is "keep"; otherwise
// none, no copy. While no folder of the account is stored,
// folder_not_decided. Runs on the sending command's thread and may wait
// for the worker up to the reply wait, holding no lock.
Result<std::optional<std::string>> sent_copy_folder(Service& service, const std::string& account);

// Queues the copy and wakes the worker (PushPending, then SyncFolder of
// `path`; Sync for a folder not decided). A failure becomes the account's
// error sentence, announced with {"accounts": true}; the caller never sees
// one.
void keep_sent_copy(Service& service, const std::string& account, const std::string& path, std::string_view bytes);

// Decides the folder of the copies queued before the folder list was
// stored, as sent_copy_folder does (making "Sent" on this connection), and
// gives it to them, or drops them when no copy is kept. Answers the folder
// given, none when no copy waited or none is kept. Runs on the worker once
// a full pass has stored the folder list.
Result<std::optional<std::string>> place_waiting_copies(WorkerConnection& connection, const std::string& account,
                                                        Guarded<Store>& store);

// Puts the account's waiting copies into their folders, those that never
// failed first; counts tries and failures and parks a copy that failed too
// often, until the next start. A lost connection or a copy the server would
// not take ends the flush with the window's sentence, the rest waiting.
// Answers whether any copy was waiting. Runs on the account's worker
// inside every push; the store lock is never held while the server is
// asked.
Result<bool> flush_outbox(WorkerConnection& connection, const std::string& account, Guarded<Store>& store);

// What the window shows for a copy that could not be put into `path`
// after `tries` tries; a parked copy waits for the next start.
std::string sent_copy_failure_text(std::string_view path, std::string_view failure, std::int64_t tries,
                                   bool parked);

}  // namespace pelgo
