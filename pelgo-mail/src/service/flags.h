// service/flags.h: marking messages read, flagged, answered or labelled,
// and snoozing them. Both change the store at once; flag changes reach the
// server later, through the account's worker, and snoozes never do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/service.h"
#include "store/records.h"
#include "util/result.h"

namespace pelgo {

// Stores the new flags and queues them for the server, then asks each
// account's worker to push without waiting for it, and notifies every id
// given. Worker trouble never reaches the caller: the queue keeps the
// change for the next pass.
Status set_message_flags(Service& service, const std::vector<std::string>& ids, const Flags& change);

// The stored flags with the change applied; new labels are sorted by their
// bytes, duplicates kept; `draft` never changes.
RemoteFlags merge_flags(const Flags& change, const RemoteFlags& stored);

// Sets (or, without a time, ends) the snooze of every stored message named,
// then notifies every id given.
Status snooze_messages(Service& service, const std::vector<std::string>& ids, std::optional<std::int64_t> until);

// {"ids": [...]} for the change notifier.
Json changed_ids(const std::vector<std::string>& ids);

}  // namespace pelgo
