// calendar/text.h: the calendar reader's own text and date helpers.
// Private to the calendar folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelgo::cal {

// Leading and trailing Unicode white space removed.
std::string_view trim(std::string_view text);

// Optional sign then one or more digits and nothing else; none on overflow.
std::optional<std::int64_t> read_int64(std::string_view text);
std::optional<std::uint32_t> read_uint32(std::string_view text);

// The dates the date library can represent: years -32767..32767.
inline constexpr std::int64_t min_year = -32767;
inline constexpr std::int64_t max_year = 32767;
std::chrono::sys_days min_day();

// A valid date, or none (month or day out of range, year outside the range).
std::optional<std::chrono::sys_days> make_date(std::int64_t year, std::int64_t month,
                                               std::int64_t day);
// d + n days, or none when the result leaves the range.
std::optional<std::chrono::sys_days> add_days(std::chrono::sys_days d, std::int64_t n);

// Seconds since 1970-01-01 of a wall time read as UTC (no overflow: the
// date range keeps it far inside 64 bits).
std::int64_t wall_seconds(std::chrono::sys_days day, std::int32_t seconds);

// Monday = 0 .. Sunday = 6.
int weekday_of(std::chrono::sys_days d);

}  // namespace pelgo::cal
