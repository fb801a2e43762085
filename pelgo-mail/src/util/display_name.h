// util/display_name.h: the program's display name, set once at start-up and
// read by the writers of outgoing mail and invitation replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelgo {

constexpr std::string_view default_display_name = "PelgoWorks Mail";

// Keeps ASCII letters, digits, spaces, '+', '-' and '.', trims, and stores
// the result; only the first call has any effect. Thread-safe.
void apply_display_name(std::string_view composed);

// The name once set (it may be empty), none before.
std::optional<std::string> app_display_name();

// What writers put in: the set name when not empty, else the default.
std::string display_name_or_default();

}  // namespace pelgo
