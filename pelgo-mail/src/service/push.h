// service/push.h: an account's queued flag changes, moves and sent copies
// replayed on its server.
#pragma once

#include <string>
#include <vector>

#include "service/credentials.h"
#include "store/store.h"
#include "util/guarded.h"
#include "util/result.h"

namespace pelgo {

struct PushResult {
  std::vector<std::string> folders;  // where moves were carried out, each once, first success first
  bool moves_refused = false;        // a refused move was dropped
  bool outbox_had_items = false;     // the outbox held a copy to put
};

// Flag changes first, then moves, then the outbox (flush_outbox). A
// refusal drops the change and is logged; a put-off keeps it queued and is
// logged; a broken connection ends the push with its sentence, leaving the
// rest queued. Runs on the account's worker thread and blocks on the
// server; the store lock is never held while the server is asked, so
// changes made meanwhile are kept for the next push.
Result<PushResult> push_pending_changes(WorkerConnection& connection, const std::string& account,
                                        Guarded<Store>& store);

struct MovesPushed {
  std::vector<std::string> folders;
  bool moves_refused = false;
};

// The rows as store_moves_to_send answered them (all in state 1), grouped
// by origin and destination. On a broken connection the rows not done stay
// in state 1 for the caller to mark.
Result<MovesPushed> push_pending_moves(WorkerConnection& connection, const std::string& account,
                                       Guarded<Store>& store, const std::vector<PendingMove>& moves);

}  // namespace pelgo
