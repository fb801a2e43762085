// util/sentence.h: filling the "{}" places of a sentence pattern (g++ 12 has
// no <format>). The patterns are the named constants beside their senders.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pelgo {

// Each "{}" takes the next argument in order; places without an argument
// stay as they are, arguments without a place are dropped. Arguments are
// never read as patterns.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

// The text as one whole sentence among others: white space trimmed, and a
// full stop added unless it ends with ".", "!" or "?". Empty stays empty.
std::string as_sentence(std::string_view text);

}  // namespace pelgo
