// util/display_name.h: the program's display name, set once at start-up and
// read by the writers of outgoing mail and invitation replies, on any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelgo {

constexpr std::string_view default_display_name = "PelgoWorks Mail";

// "PelgoWorks", the name's ASCII letters and digits (a leading "Pelgo"
// before a capital dropped), and the version's letters, digits and ".+-",
// each part left out when empty.
std::string compose_display_name(std::string_view name, std::string_view version);

// ASCII letters, digits, blanks, '+', '-' and '.' kept, in order.
std::string sanitize_name(std::string_view text);
// ASCII letters and digits and the characters of `extra` kept, in order.
std::string keep_name_chars(std::string_view text, std::string_view extra);

// Sanitises, trims and stores the text; only the first call has any
// effect. Safe against readers on other threads.
void apply_display_name(std::string_view composed);

// The name once set (it may be empty), none before.
std::optional<std::string> app_display_name();

// What writers put in: the set name when not empty, else the default.
std::string display_name_or_default();

}  // namespace pelgo
