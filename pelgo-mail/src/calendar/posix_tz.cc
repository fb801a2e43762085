/*
 * Parses a POSIX TZ string and answers which UTC offset holds at an instant or for a wall time.
 * The small readers each take their part off the front of a shared view, so parse calls them in
 * the order of the grammar and demands that nothing is left over. The result holds a standard
 * offset and, if the zone has summer time, a second offset with two yearly change dates. offset_at
 * turns those dates into instants around the year asked about, and offset_for_wall tests its
 * candidates through offset_at.
 */
#include "calendar/posix_tz.h"

#include <algorithm>
#include <chrono>

#include "calendar/calendar.h"
#include "calendar/text.h"

namespace pelgo::cal {

namespace {

// Checks and skips a zone name, either in angle brackets or at least three letters long; the name
// itself is not kept.
bool read_name(std::string_view& s) {
  if (!s.empty() && s[0] == '<') {
    const auto close = s.find('>');
    if (close == std::string_view::npos) return false;
    s.remove_prefix(close + 1);
    return true;
  }
  std::size_t n = 0;
  while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
  if (n < 3) return false;
  s.remove_prefix(n);
  return true;
}

// Takes at most three digits, so `v` cannot overflow. On failure neither `s` nor `*out` has
// changed.
bool read_number(std::string_view& s, int max, int* out) {
  std::size_t n = 0;
  int v = 0;
  while (n < s.size() && n < 3 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n == 0 || v > max) return false;
  s.remove_prefix(n);
  *out = v;
  return true;
}

// [+-]hh[:mm[:ss]], hours up to 167 (the footer's extension).
bool read_time(std::string_view& s, std::int64_t* out) {
  int sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  int h = 0, m = 0, sec = 0;
  if (!read_number(s, 167, &h)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!read_number(s, 59, &m)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!read_number(s, 59, &sec)) return false;
    }
  }
  *out = sign * (h * 3600 + m * 60 + sec);
  return true;
}

std::int64_t year_of_wall(std::int64_t wall_seconds) {
  // Rounds toward earlier days, as plain division would put the last second of 1969 in 1970: (-1 -
  // 86399) / 86400 = -1.
  const std::chrono::sys_days day{std::chrono::days(wall_seconds >= 0 ? wall_seconds / 86400 : (wall_seconds - 86399) / 86400)};
  return static_cast<int>(std::chrono::year_month_day(day).year());
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// "EST5EDT" gives a standard offset of -18000 and, with the one-hour default, a summer offset of
// -14400. A string that ends after the first offset is a zone without summer time.
std::optional<PosixRule> PosixRule::parse(std::string_view s) {
  PosixRule r;
  std::int64_t posix = 0;
  if (!read_name(s) || !read_time(s, &posix)) return std::nullopt;
  r.std_offset_ = -posix;  // POSIX counts west of Greenwich
  if (s.empty()) return r;
  if (!read_name(s)) return std::nullopt;
  r.dst_offset_ = r.std_offset_ + 3600;
  if (!s.empty() && s[0] != ',') {
    if (!read_time(s, &posix)) return std::nullopt;
    r.dst_offset_ = -posix;
  }
  if (s.empty()) {  // the C library's default rule
    r.start_ = Date{'M', 3, 2, 0, 7200};
    r.end_ = Date{'M', 11, 1, 0, 7200};
    return r;
  }
  // Both change dates are required, each after a comma. Without a "/time" part the field's default
  // of 7200, 02:00, stands.
  for (Date* d : {&r.start_, &r.end_}) {
    if (s.empty() || s[0] != ',') return std::nullopt;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == 'M') {
      s.remove_prefix(1);
      d->kind = 'M';
      if (!read_number(s, 12, &d->month) || d->month < 1 || s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
      if (!read_number(s, 5, &d->week) || d->week < 1 || s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
      if (!read_number(s, 6, &d->day)) return std::nullopt;
    } else if (!s.empty() && s[0] == 'J') {
      s.remove_prefix(1);
      d->kind = 'J';
      if (!read_number(s, 365, &d->day) || d->day < 1) return std::nullopt;
    } else {
      d->kind = 'D';
      if (!read_number(s, 365, &d->day)) return std::nullopt;
    }
    if (!s.empty() && s[0] == '/') {
      s.remove_prefix(1);
      if (!read_time(s, &d->time)) return std::nullopt;
    }
  }
  // Left-over text means the rule was not understood, so it is refused as a whole.
  if (!s.empty()) return std::nullopt;
  return r;
}

std::int64_t PosixRule::transition_wall(const Date& d, std::int64_t year) const {
  std::chrono::sys_days day{};
  if (d.kind == 'M') {
    // Week 5 is the last such weekday; POSIX days count from Sunday.
    const int weekday = (d.day + 6) % 7;
    auto found = pelgo::nth_weekday(year, d.month, d.week == 5 ? -1 : d.week, weekday);
    day = found.value_or(std::chrono::sys_days{});
  } else {
    const auto jan1 = make_date(year, 1, 1).value_or(std::chrono::sys_days{});
    std::int64_t n = d.kind == 'J' ? d.day - 1 : d.day;
    // Day 60 of the 'J' form is 1 March in each year. In a leap year 29 February comes before it,
    // so one more day is added from there on.
    if (d.kind == 'J' && leap(year) && d.day >= 60) ++n;
    day = jan1 + std::chrono::days(n);
  }
  return wall_seconds(day, 0) + d.time;
}

// The latest change at or before `utc` decides. Comparing instants rather than the order within a
// year also serves zones whose summer time runs over New Year.
std::int64_t PosixRule::offset_at(std::int64_t utc) const {
  if (!dst_offset_) return std_offset_;
  const std::int64_t year = year_of_wall(utc + std_offset_);
  // DST begins at a wall time of standard time and ends at one of summer
  // time; look at the changes of this year and its neighbours.
  std::int64_t best_at = INT64_MIN, best = std_offset_;
  // Early in a year the last change usually lies in the year before, so that year must be
  // included.
  for (std::int64_t y = year - 1; y <= year + 1; ++y) {
    const std::int64_t on = transition_wall(start_, y) - std_offset_;
    const std::int64_t off = transition_wall(end_, y) - *dst_offset_;
    if (on <= utc && on > best_at) best_at = on, best = *dst_offset_;
    if (off <= utc && off > best_at) best_at = off, best = std_offset_;
  }
  return best;
}

std::int64_t PosixRule::offset_for_wall(std::int64_t wall) const {
  if (!dst_offset_) return std_offset_;
  const std::int64_t a = std_offset_, b = *dst_offset_;
  // An offset fits a wall time if the instant it leads to has that same offset in force.
  const bool a_ok = offset_at(wall - a) == a;
  const bool b_ok = offset_at(wall - b) == b;
  // With offsets -18000 and -14400, a doubled 01:30 is 06:30 or 05:30 UTC; the larger offset gives
  // the earlier one.
  if (a_ok && b_ok) return std::max(a, b);  // twice: the earlier instant
  if (a_ok) return a;
  if (b_ok) return b;
  return std::min(a, b);  // a gap: clocks went forward from the smaller offset
}

}  // namespace pelgo::cal
