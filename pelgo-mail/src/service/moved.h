// service/moved.h: the window's message ids turned into what is stored
// now, finding a moved message again in its destination folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/service.h"
#include "store/records.h"
#include "store/store.h"
#include "util/result.h"

namespace pelgo {

// The messages of one stored folder named by a list of ids.
struct MessageGroup {
  std::string account;  // as the first id naming the folder wrote it
  Folder folder;
  std::vector<std::uint32_t> uids;  // in the order of the ids, repeats kept
  bool operator==(const MessageGroup&) const = default;
};

// Groups by stored folder, in no defined order; ids that do not read or
// name no stored folder are dropped.
Result<std::vector<MessageGroup>> resolve_message_ids(Service& service, const std::vector<std::string>& ids);

// (given id, id stored now) for each id that can be found, in order. A
// moved message whose destination has not been fetched yet costs one
// SyncFolder and a barrier through the account's worker.
Result<std::vector<std::pair<std::string, std::string>>> locate_messages(Service& service,
                                                                         const std::vector<std::string>& ids);

Result<std::optional<MessageKey>> find_message_by_message_id(Service& service, std::string_view account,
                                                             std::int64_t folder, std::string_view message_id);

// The id stored now, or the given id when it cannot be found; a move still
// queued is first pushed to the server.
Result<std::string> current_message_id(Service& service, const std::string& id);

}  // namespace pelgo
