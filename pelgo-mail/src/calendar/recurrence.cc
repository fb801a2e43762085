// Recurrence: the start instants of an event's occurrences in a range,
// and the words for its rule.
#include <algorithm>

#include "calendar/calendar.h"
#include "calendar/text.h"

namespace pelgo {

namespace {

using std::chrono::sys_days;

// Bounds the loop of expand_recurrence even when periods yield no dates and the candidate limit is
// never reached. A daily rule with interval 1 is followed for 5000 days from its start.
constexpr std::int64_t period_limit = 5000;
// Every offset a zone can give is smaller than this (a VTIMEZONE offset
// reads at most 99:99:99, a real zone stays within a day), so a candidate
// this far before the range cannot reach it.
constexpr std::int64_t offset_bound_ms = 5LL * 86'400'000;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of `b` alone tells
  // which end to stop at.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// Rounds down where C++ division rounds toward zero: -1 by 12 gives -1, not 0. The month
// arithmetic needs this to keep months in 1..12.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Ymd {
  std::int64_t year;
  std::int64_t month;
  std::int64_t day;
};

Ymd ymd_of(sys_days d) {
  const std::chrono::year_month_day ymd{d};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

// The dates of period k into `dates`, or false when the period cannot be
// represented.
bool period_dates(const RecurrenceRule& rule, sys_days d0, std::int64_t n, std::vector<sys_days>& dates) {
  // The caller reuses one vector for all periods; clearing it keeps its capacity.
  dates.clear();
  const Ymd base = ymd_of(d0);
  // A date that does not exist is left out without failing the period: a monthly rule on the 31st
  // has no date in April, yet later months are still visited.
  auto add = [&](std::optional<sys_days> d) {
    if (d) dates.push_back(*d);
  };
  if (rule.freq == "DAILY") {
    const auto d = cal::add_days(d0, n);
    if (!d) return false;
    dates.push_back(*d);
  } else if (rule.freq == "WEEKLY") {
    std::int64_t week_days = 0;
    if (__builtin_mul_overflow(n, 7, &week_days)) return false;
    // Weeks are counted from the Monday of the start's week. The first week can therefore hold
    // dates before the start, which expand_recurrence passes over.
    const auto monday = cal::add_days(d0 - std::chrono::days(cal::weekday_of(d0)), week_days);
    if (!monday) return false;
    if (rule.by_day.empty()) {
      add(cal::add_days(*monday, cal::weekday_of(d0)));
    } else {
      for (const WeekdayNum& w : rule.by_day) add(cal::add_days(*monday, w.weekday));
    }
  } else if (rule.freq == "MONTHLY") {
    std::int64_t m = 0;
    // Months are numbered in one running count. November 2024 is 2024 * 12 + 10 = 24298; three
    // months on is 24301, which splits into year 2025 and month 2.
    if (__builtin_add_overflow(base.year * 12 + (base.month - 1), n, &m)) return false;
    const std::int64_t year = floor_div(m, 12);
    const std::int64_t month = m - year * 12 + 1;
    if (year < cal::min_year || year > cal::max_year) return false;
    if (!rule.by_day.empty()) {
      for (const WeekdayNum& w : rule.by_day)
        add(nth_weekday(year, month, w.ordinal == 0 ? 1 : w.ordinal, w.weekday));
    } else if (!rule.by_month_day.empty()) {
      for (std::int64_t d : rule.by_month_day) add(month_day(year, month, d));
    } else {
      add(month_day(year, month, base.day));
    }
  } else {  // YEARLY
    std::int64_t year = 0;
    if (__builtin_add_overflow(base.year, n, &year) || year > cal::max_year) return false;
    auto one_month = [&](std::int64_t month) {
      if (!rule.by_day.empty()) {
        const WeekdayNum& w = rule.by_day.front();
        add(nth_weekday(year, month, w.ordinal == 0 ? 1 : w.ordinal, w.weekday));
      } else {
        add(month_day(year, month, base.day));
      }
    };
    if (rule.by_month.empty()) {
      one_month(base.month);
    } else {
      for (std::uint32_t month : rule.by_month) one_month(month);
    }
  }
  // Periods hold a handful of dates: an insertion sort, stable, with no
  // buffer to allocate.
  if (dates.size() <= 32) {
    for (std::size_t i = 1; i < dates.size(); ++i) {
      const sys_days d = dates[i];
      std::size_t j = i;
      for (; j > 0 && d < dates[j - 1]; --j) dates[j] = dates[j - 1];
      dates[j] = d;
    }
  } else {
    std::stable_sort(dates.begin(), dates.end());
  }
  return true;
}

}  // namespace

// Negative days count from the month's end: in February 2024 with 29 days, -1 is the 29th, -29 the
// 1st, and -30 gives none.
std::optional<sys_days> month_day(std::int64_t year, std::int64_t month, std::int64_t d) {
  if (month < 1 || month > 12 || d > 31 || d < -31) return std::nullopt;
  if (d > 0) return cal::make_date(year, month, d);
  const auto first = cal::make_date(year, month, 1);
  if (!first) return std::nullopt;
  const std::chrono::year_month_day ymd{*first};
  const auto last = static_cast<std::int64_t>(
      static_cast<unsigned>(std::chrono::year_month_day_last(ymd.year(), std::chrono::month_day_last(ymd.month())).day()));
  const std::int64_t day = last + 1 + d;
  if (day < 1) return std::nullopt;
  return cal::make_date(year, month, day);
}

// The dates keep the order and the duplicates of `by_day`; nothing is sorted here. Days that
// add_days cannot represent are left out.
std::vector<sys_days> week_days(sys_days monday, const std::vector<WeekdayNum>& by_day) {
  std::vector<sys_days> out;
  for (const WeekdayNum& w : by_day)
    if (auto d = cal::add_days(monday, w.weekday)) out.push_back(*d);
  return out;
}

// Returns the starts, in milliseconds, of occurrences that touch the range from `from` up to but
// not including `to`. It walks period by period from the event's start, because COUNT can only be
// applied by counting the earlier occurrences too.
std::vector<std::int64_t> expand_recurrence(const CalendarEvent& event, std::int64_t from, std::int64_t to,
                                            const std::vector<std::int64_t>& skip) {
  std::vector<std::int64_t> out;
  std::int64_t length = 0;
  if (__builtin_sub_overflow(event.end, event.start, &length)) length = INT64_MAX;
  // An event without length is treated as one millisecond long, so that one starting exactly at
  // `from` is still found.
  const std::int64_t overlap = std::max<std::int64_t>(length, 1);
  auto overlaps = [&](std::int64_t s) { return saturating_add(s, overlap) > from; };

  if (!event.rule || !event.local_start) {
    if (event.start < to && overlaps(event.start)) out.push_back(event.start);
    return out;
  }
  const RecurrenceRule& rule = *event.rule;
  const WallTime& local_start = *event.local_start;

  // One sorted list for both exclusions: a lookup per counted candidate.
  std::vector<std::int64_t> excluded(event.exdates);
  excluded.insert(excluded.end(), skip.begin(), skip.end());
  // binary_search in `is_excluded` requires sorted input.
  std::sort(excluded.begin(), excluded.end());
  auto is_excluded = [&](std::int64_t s) { return std::binary_search(excluded.begin(), excluded.end(), s); };

  std::int64_t counted = 0;
  std::size_t candidates = 0;
  std::vector<sys_days> dates;
  for (std::int64_t k = 0; k < period_limit; ++k) {
    std::int64_t n = 0;
    if (__builtin_mul_overflow(k, rule.interval, &n)) return out;
    if (!period_dates(rule, local_start.day, n, dates)) return out;
    for (sys_days date : dates) {
      // Each date counts here, even those before the start or excluded, so this limits the work
      // done rather than the results.
      if (++candidates > max_expansion_candidates) return out;
      const WallTime wall{date, local_start.seconds, local_start.nanoseconds};
      // With a start on Wednesday and days MO and WE, the first week offers a Monday before the
      // event begins. It must not use up COUNT.
      if (wall < local_start) continue;
      // Far before the range a candidate only needs counting: whatever
      // its zone makes of it, it is neither shown nor past UNTIL or `to`.
      const std::int64_t rough = cal::wall_seconds(date, wall.seconds) * 1000 + wall.nanoseconds / 1'000'000;
      // `rough` reads the wall time as UTC, so the true instant differs by the zone offset. The
      // largest one, 99:99:99, is 362439 seconds, below the 432000 of the bound, which makes
      // `latest` an upper limit.
      const std::int64_t latest = rough + offset_bound_ms;
      // The last two conditions make sure that skipping the zone conversion cannot hide a stop at
      // `to` or UNTIL. When this holds, `s` stays 0 and must not be used.
      const bool far_before = !overlaps(latest) && latest < to && (!rule.until || latest <= *rule.until);
      std::int64_t s = 0;
      if (!far_before) {
        s = event.all_day ? local_time_to_ms(wall) : wall_time_to_ms(wall, false, event.zone.get());
        // UNTIL is inclusive: an occurrence exactly at that instant is kept. Returning here relies
        // on the dates being in ascending order.
        if (rule.until && s > *rule.until) return out;
      }
      if ((rule.count && counted >= *rule.count) || (!far_before && s >= to)) return out;
      // Counted before the exclusion test, so an excluded occurrence still uses up one of COUNT: a
      // count of 3 with the second excluded shows two.
      ++counted;
      if (!far_before && overlaps(s) && !is_excluded(s)) out.push_back(s);
    }
  }
  return out;
}

// Days are named only for a weekly rule with interval 1; otherwise the text gives just the
// interval, as in "every 2 weeks".
std::string describe_recurrence(const RecurrenceRule& rule) {
  static constexpr std::string_view names[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  if (rule.freq == "WEEKLY" && !rule.by_day.empty() && rule.interval == 1) {
    std::string head;
    auto name = [](const WeekdayNum& w) { return w.weekday >= 0 && w.weekday < 7 ? names[w.weekday] : "?"; };
    // Joins all days but the last, which follows after "and": MO, WE, FR gives "every Monday,
    // Wednesday and Friday".
    for (std::size_t i = 0; i + 1 < rule.by_day.size(); ++i) {
      if (i > 0) head += ", ";
      head += name(rule.by_day[i]);
    }
    const std::string_view last = name(rule.by_day.back());
    if (rule.by_day.size() == 1) return "every " + std::string(last);
    return "every " + head + " and " + std::string(last);
  }
  // Year is the starting value, so a frequency not matched below is described as yearly, in line
  // with the last branch of period_dates.
  std::string_view one = "year", many = "years";
  if (rule.freq == "MONTHLY") {
    one = "month", many = "months";
  } else if (rule.freq == "WEEKLY") {
    one = "week", many = "weeks";
  } else if (rule.freq == "DAILY") {
    one = "day", many = "days";
  }
  if (rule.interval == 1) return "every " + std::string(one);
  return "every " + std::to_string(rule.interval) + " " + std::string(many);
}

}  // namespace pelgo
