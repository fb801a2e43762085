// service/sync.h: the synchronisation pass of one account, on its worker's
// thread, and the two operations that ask workers for one.
#pragma once

#include <optional>
#include <string>

#include "service/service.h"

namespace pelgo {

inline constexpr std::string_view folder_not_on_server_sentence = "That folder is not on the server.";

// Pushes the account's queued changes, then either brings the stored folder
// list in step with the server and fetches the role folders (no folder), or
// fetches the one folder; then the folders moves were carried out into.
// Runs on the worker's thread; takes the store lock only for local steps
// and never across a server conversation or a notification.
Status sync_account(WorkerConnection& connection, const std::string& account, Guarded<Store>& store,
                    const ChangeNotifier& notify, const std::optional<std::string>& folder);

// The PushPending command: the push, then the folders moves went into.
Status push_pending_command(WorkerConnection& connection, const std::string& account, Guarded<Store>& store,
                            const ChangeNotifier& notify);

// Posts Sync to every running worker; never waits or fails.
void sync_all_accounts(Service& service);
// Posts SyncFolder to the account's worker; the answer is the posting's.
Status sync_one_folder(Service& service, const std::string& account, const std::string& path);

}  // namespace pelgo
