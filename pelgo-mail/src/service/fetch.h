// service/fetch.h: one stored folder brought into step with the server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "remote/sync.h"
#include "service/credentials.h"
#include "store/records.h"
#include "store/store.h"
#include "util/guarded.h"
#include "util/result.h"

namespace pelgo {

// Reads the newest sync_window messages of the folder on the worker's
// connection: stores the new ones, takes over the server's flags (except
// where a flag change is queued), removes what left the window, and starts
// the folder afresh on a new UIDVALIDITY. Answers whether anything in the
// folder changed. Runs on the account's worker thread and blocks on the
// server; the store lock is never held while the server is asked, and the
// writes of one fetch are one transaction.
Result<bool> fetch_new_mail(WorkerConnection& connection, const std::string& account, Guarded<Store>& store,
                            const Folder& folder);

// fetch_new_mail in its two halves, so that a pass can store one folder
// while the server answers the next one's commands.
struct FolderUpdate {
  std::int64_t folder = 0;
  bool reset = false;                            // a new UIDVALIDITY emptied the folder
  std::map<std::uint32_t, RemoteFlags> stored;   // as the store held them before the fetch
  FolderFetch fetched;
};
// The server's half, with the UIDVALIDITY check. `meanwhile` runs once,
// while the folder's first commands are on their way or, when those
// cannot be sent, before the call returns; its false means the fetch
// takes no new message. Its new messages may still be being made: the
// store's half waits for them.
Result<FolderUpdate> fetch_folder_update(WorkerConnection& connection, const std::string& account,
                                         Guarded<Store>& store, const Folder& folder,
                                         const std::function<bool()>& meanwhile = {});
// The store's half: never touches the connection; may run on another
// thread than the server's half.
Result<bool> store_folder_update(Guarded<Store>& store, const std::string& account, FolderUpdate update);

}  // namespace pelgo
