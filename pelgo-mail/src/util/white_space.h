// util/white_space.h: trimming by Unicode's White_Space property, which is
// what "white space removed at both ends" means for hosts, names and
// addresses typed by a user.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelgo {

// Length in bytes of the white-space character at the start of `text`, or
// 0 when it does not begin with one. Invalid UTF-8 is never white space.
std::size_t white_space_prefix(std::string_view text);

// `text` without white space at either end (a view into `text`).
std::string_view trim_white_space(std::string_view text);

bool is_blank(std::string_view text);  // empty or only white space

}  // namespace pelgo
