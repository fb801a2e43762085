// tasks/tasks.h: sending a task to the maker's task service with the
// account's token. Blocks the calling (pool) thread for one request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "http/http.h"
#include "util/json.h"
#include "util/result.h"

namespace pelgo {

// The task is checked before anything is read or sent; the answer is the
// service's body (null when not JSON) or one sentence.
Result<Json> add_task(const std::filesystem::path& settings, const std::string& title, const std::string& notes,
                      std::optional<std::uint8_t> priority, const std::optional<std::string>& due_date,
                      HttpLimits limits = {});

}  // namespace pelgo
