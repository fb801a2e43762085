// util/result.h: the one result type. The error is a sentence a user can
// read (or, below the layer that owns the sentence, the peer's own words).
#pragma once

#include <expected>
#include <string>

namespace pelgo {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected(std::move(sentence));
}

}  // namespace pelgo
