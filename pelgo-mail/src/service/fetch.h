// service/fetch.h: one stored folder brought into step with the server.
#pragma once

#include <string>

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

}  // namespace pelgo
