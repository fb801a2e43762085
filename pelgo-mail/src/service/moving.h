// service/moving.h: moving messages (local first, carried out later by the
// account's worker) and deleting them for good (the server first).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/service.h"
#include "service/window_records.h"
#include "util/result.h"

namespace pelgo {

inline constexpr std::string_view nowhere_to_move_sentence = "Nowhere to move it to.";
inline constexpr std::string_view one_still_moving_sentence =
    "That message is still being moved by the last move, so this one was not made. Try again in a moment.";
// The archive the service makes for an account that has none.
inline constexpr std::string_view archive_path = "Archive";
// A Thunderbird-backed account's own archive, which no stored folder names.
inline constexpr std::string_view thunderbird_archive_path = "@archive";

// Queues the moves and shows the messages in their destination at once. A
// message whose previous move the worker is sending is tried once more
// after waiting for that worker; the others are moved either way and the
// answer only tells how many were not. Waits for workers (an archive to
// create, the barrier) with no lock held.
Status move_messages(Service& service, const std::vector<std::string>& ids, const Target& target);

// One Delete per stored folder, each waited for; the store forgets a
// folder's messages only after its server has deleted them. The first
// failure ends it, with what was deleted before gone and nothing notified.
Status delete_messages(Service& service, const std::vector<std::string>& ids);

}  // namespace pelgo
