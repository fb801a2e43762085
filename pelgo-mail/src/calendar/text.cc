/*
 * Trims Unicode white space, reads whole decimal numbers and does date arithmetic within min_year
 * to max_year. The readers and date makers report bad input or overflow as an empty optional. The
 * dates they return lie between first_day and last_day, and add_days measures its result against
 * those same two limits.
 */
#include "calendar/text.h"

#include <limits>

namespace pelgo::cal {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the character that starts at text[i] (length in *len); invalid
// sequences decode as one byte that is not white space.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t* len) {
  const auto b = static_cast<unsigned char>(text[i]);
  *len = 1;
  if (b < 0x80) return b;
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  // A stray continuation byte, or a character cut off by the end of the text, gives U+FFFD, which
  // is not white space and so stops trimming.
  if (n == 0 || i + n > text.size()) return 0xFFFD;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(text[i + k]);
    if ((cb & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (cb & 0x3F);
  }
  *len = n;
  return c;
}

// The start of the character that ends just before text[end].
std::size_t char_start_before(std::string_view text, std::size_t end) {
  // Needs end > 0, which the loop in trim guarantees.
  std::size_t i = end - 1;
  std::size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  return i;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(text, begin, &len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = char_start_before(text, end);
    std::size_t len = 0;
    const char32_t c = decode_at(text, start, &len);
    // The character must end exactly at `end`. For a space followed by a stray 0x80, the step back
    // lands on the space, whose length 1 does not reach `end`, so the stray byte is kept.
    if (start + len != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::int64_t> read_int64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  if (!negative) {
    // "-9223372036854775808" is accepted, but the same digits without the minus reach the minimum
    // too, and that cannot be negated.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<std::uint32_t> read_uint32(std::string_view text) {
  // A plus sign is allowed but a minus is not, so even "-0" is refused.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint32_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

namespace {
using namespace std::chrono;
constexpr sys_days first_day = sys_days(year(static_cast<int>(min_year)) / January / 1);
constexpr sys_days last_day = sys_days(year(static_cast<int>(max_year)) / December / 31);
}  // namespace

std::chrono::sys_days min_day() { return first_day; }

std::optional<std::chrono::sys_days> make_date(std::int64_t y, std::int64_t m, std::int64_t d) {
  using namespace std::chrono;
  // The ranges are checked before the narrowing casts, which could otherwise turn a huge number
  // into a plausible date. ok() then rejects days such as 30 February.
  if (y < min_year || y > max_year || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(m)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

std::optional<std::chrono::sys_days> add_days(std::chrono::sys_days d, std::int64_t n) {
  std::int64_t count = 0;
  // n may be negative. The overflow check must come first, as a wrapped sum could fall back into
  // the permitted range.
  if (__builtin_add_overflow(d.time_since_epoch().count(), n, &count)) return std::nullopt;
  if (count < first_day.time_since_epoch().count() || count > last_day.time_since_epoch().count())
    return std::nullopt;
  return std::chrono::sys_days{std::chrono::days(count)};
}

std::int64_t wall_seconds(std::chrono::sys_days day, std::int32_t seconds) {
  // Widened before multiplying, because the day count's own type may be too narrow for the
  // seconds.
  return static_cast<std::int64_t>(day.time_since_epoch().count()) * 86'400 + seconds;
}

int weekday_of(std::chrono::sys_days d) {
  // ISO numbers run from 1 for Monday to 7 for Sunday, so the result is 0 to 6.
  return static_cast<int>(std::chrono::weekday(d).iso_encoding()) - 1;
}

}  // namespace pelgo::cal
