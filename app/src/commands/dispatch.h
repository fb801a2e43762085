// commands/dispatch.h: what the dispatcher's table tells about a name.
// Private to the command layer and its tests.
#pragma once

#include <optional>
#include <string_view>

#include "commands/frame.h"

namespace pelgo {

// The family of an asynchronous command's failed job; none for a
// synchronous command or a name that is no command.
std::optional<Family> command_family(std::string_view name);

}  // namespace pelgo
