// shell/answer_delta.h: a large answer told as pieces of the one before.
// The page reads the whole list again on every change, and most of it is
// what it was; carrying only what is new spares the copies and fresh pages
// that a few megabytes cost on their way into the web process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelgo {

// `text` as a JSON array of pieces, in order: a string stands for itself,
// [offset, length] for that part of `base`. None when too little of
// `text` is found in `base` for the pieces to be worth it. Both ASCII.
std::optional<std::string> text_delta(std::string_view base, std::string_view text);

}  // namespace pelgo
