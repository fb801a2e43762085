/*
 * Turns a single parsed JSON value into a C++ value, or fails with a sentence naming what was
 * found and what was expected. A reader checks the value's kind first; on a mismatch the plain
 * readers pass it to invalid_type, which has found describe it, while the secret readers use
 * found_kind so that the content stays out. Where null is allowed, it becomes an empty optional
 * before any kind check, and other values go on to the ordinary check. Nothing is shared between
 * calls but constants.
 */
#include "commands/value_kinds.h"

#include <array>
#include <charconv>
#include <cmath>

namespace pelgo::from_window {

namespace {

constexpr std::string_view expected_string = "a string";
constexpr std::string_view expected_boolean = "a boolean";
constexpr std::string_view expected_sequence = "a sequence";

// Shortest text that reads back as the same number, never in exponent form,
// and with a decimal point so that 2.0 is not taken for an integer.
std::string float_text(double d) {
  // Handled before the formatting, since the point check at the end would turn "inf" into "inf.0".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // In fixed form the largest double has 309 digits before the point, and the smallest ones need
  // some 325 places after it, so 400 characters hold either with its sign.
  std::array<char, 400> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  std::string text = ec == std::errc{} ? std::string(buf.data(), end) : std::to_string(d);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The value must already be an integer. The unsigned kind is read as 64 unsigned bits because
// 18446744073709551615 would come out as -1 through int64.
std::string integer_text(const Json& value) {
  return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                    : std::to_string(value.get<std::int64_t>());
}

}  // namespace

std::string found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + integer_text(value) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + json_quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    // Objects land here, as would any kind without a case of its own.
    default:
      return "map";
  }
}

namespace {

// The same without the value itself ("integer", "string"): for values that
// must never reach the screen, such as a password.
std::string found_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

}  // namespace

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + found(value) + ", expected " + std::string(expected);
}

// For a value of the right kind but outside the range: 300 read as u8 gives "invalid value:
// integer `300`, expected u8". The value must hold an integer, as its digits are printed.
std::string invalid_integer(const Json& value, std::string_view expected) {
  return "invalid value: integer `" + integer_text(value) + "`, expected " + std::string(expected);
}

Result<std::string> read_text(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, expected_string));
  return value.get<std::string>();
}

Result<std::optional<std::string>> read_text_or_none(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_text(value);
  if (!text) return fail(text.error());
  return std::optional(std::move(*text));
}

// Builds the sentence itself because invalid_type would print the value: 1234 sent here gives
// "invalid type: integer, expected a string".
Result<std::string> read_secret_text(const Json& value) {
  if (!value.is_string())
    return fail("invalid type: " + found_kind(value) + ", expected " + std::string(expected_string));
  return value.get<std::string>();
}

Result<std::optional<std::string>> read_secret_text_or_none(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_secret_text(value);
  if (!text) return fail(text.error());
  return std::optional(std::move(*text));
}

Result<std::optional<bool>> read_bool_or_none(const Json& value) {
  if (value.is_null()) return std::optional<bool>();
  if (!value.is_boolean()) return fail(invalid_type(value, expected_boolean));
  return std::optional(value.get<bool>());
}

Result<std::vector<std::string>> read_text_list(const Json& value) {
  if (!value.is_array()) return fail(invalid_type(value, expected_sequence));
  std::vector<std::string> texts;
  texts.reserve(value.size());
  // Stops at the first element that is not a string and drops those already read. The error
  // describes that element and not its position: ["a",7] gives "invalid type: integer `7`,
  // expected a string".
  for (const Json& element : value) {
    auto text = read_text(element);
    if (!text) return fail(text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

Result<std::optional<std::vector<std::string>>> read_text_list_or_none(const Json& value) {
  if (value.is_null()) return std::optional<std::vector<std::string>>();
  auto texts = read_text_list(value);
  if (!texts) return fail(texts.error());
  return std::optional(std::move(*texts));
}

Result<std::int64_t> read_i64(const Json& value) {
  // is_number_integer is true for the unsigned kind too, hence the second test. The parser stores
  // -5 as signed and 5 as unsigned, so 5 takes the branch below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Compared while still unsigned: 9223372036854775808, one past the maximum, is refused here,
    // where a cast first would make it negative.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(invalid_integer(value, i64_word));
    return static_cast<std::int64_t>(n);
  }
  return fail(invalid_type(value, i64_word));
}

Result<double> read_f64(const Json& value) {
  // Integers pass as well, so 10 reads as 10.0; beyond 2^53 they may be rounded.
  if (!value.is_number()) return fail(invalid_type(value, f64_word));
  return value.get<double>();
}

}  // namespace pelgo::from_window
