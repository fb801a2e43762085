// commands/value_kinds.h: reading one JSON value the window sent by its
// kind, with the reader's own words for what was found and what was
// expected ("invalid type: string \"a1\", expected a sequence"). The
// command frame and the record readers share these words.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace pelgo::from_window {

// The short names of the number types, as the texts give them.
inline constexpr std::string_view u8_word = "u8";
inline constexpr std::string_view u16_word = "u16";
inline constexpr std::string_view u64_word = "u64";
inline constexpr std::string_view i64_word = "i64";
inline constexpr std::string_view f64_word = "f64";

// "null", "boolean `true`", "integer `-1`", "floating point `2.5`",
// "string \"a1\"", "sequence" or "map".
std::string found(const Json& value);

// "invalid type: {found}, expected {expected}".
std::string invalid_type(const Json& value, std::string_view expected);
// "invalid value: integer `{n}`, expected {expected}".
std::string invalid_integer(const Json& value, std::string_view expected);

Result<std::string> read_text(const Json& value);
Result<std::optional<std::string>> read_text_or_none(const Json& value);
// A text whose value never appears in an error.
Result<std::string> read_secret_text(const Json& value);
Result<std::optional<std::string>> read_secret_text_or_none(const Json& value);
Result<std::optional<bool>> read_bool_or_none(const Json& value);
Result<std::vector<std::string>> read_text_list(const Json& value);
Result<std::optional<std::vector<std::string>>> read_text_list_or_none(const Json& value);
Result<std::int64_t> read_i64(const Json& value);
Result<double> read_f64(const Json& value);

// An integer without fraction or exponent, within T's range.
template <std::unsigned_integral T>
Result<T> read_unsigned(const Json& value, std::string_view word) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return fail(invalid_integer(value, word));
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
      return fail(invalid_integer(value, word));
    return static_cast<T>(n);
  }
  return fail(invalid_type(value, word));
}

}  // namespace pelgo::from_window
