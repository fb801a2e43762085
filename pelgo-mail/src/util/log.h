// util/log.h: the program's own notices on standard error.
#pragma once

#include <string_view>

namespace pelgo {

// Writes "pelgo-mail: " and the text as one line; safe from any thread.
void notice(std::string_view text);

}  // namespace pelgo
