// Time zones: a calendar's own VTIMEZONE blocks, and the computer's local
// zone through the date library.
#include <date/tz.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>

#include "calendar/calendar.h"
#include "calendar/posix_tz.h"
#include "calendar/text.h"

namespace pelgo {

namespace {

std::int64_t to_ms(const WallTime& wall, std::int64_t offset_seconds) {
  return (cal::wall_seconds(wall.day, wall.seconds) - offset_seconds) * 1000 +
         wall.nanoseconds / 1'000'000;
}

// ---- the local zone ----

// A zone of the system's database with the footer rule of its file, which
// the date library does not apply: past the file's last listed change
// (2037 in the files Debian ships) the offsets come from that rule.
struct LocalZone {
  const date::time_zone* zone = nullptr;
  std::int64_t last_change = 0;  // seconds since 1970
  std::optional<cal::PosixRule> tail;
};

std::optional<cal::PosixRule> footer_rule(const std::string& name) {
  std::ifstream in("/usr/share/zoneinfo/" + name, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n')
    return std::nullopt;
  const auto open = data.rfind('\n', data.size() - 2);
  if (open == std::string::npos) return std::nullopt;
  return cal::PosixRule::parse(std::string_view(data).substr(open + 1, data.size() - open - 2));
}

const LocalZone* with_footer(const date::time_zone* zone) {
  if (zone == nullptr) return nullptr;
  static std::mutex mu;
  static std::map<const date::time_zone*, std::unique_ptr<LocalZone>> known;  // never shrinks
  std::lock_guard lock(mu);
  auto& slot = known[zone];
  if (!slot) {
    slot = std::make_unique<LocalZone>();
    slot->zone = zone;
    try {
      const date::sys_seconds far{std::chrono::seconds(std::int64_t{253'402'300'799})};  // 9999-12-31
      slot->last_change = zone->get_info(far).begin.time_since_epoch().count();
      slot->tail = footer_rule(std::string(zone->name()));
    } catch (...) {
      slot->tail.reset();
    }
  }
  return slot.get();
}

// nullptr stands for UTC.
std::atomic<const LocalZone*> pinned_zone{nullptr};
std::atomic<bool> pinned{false};

const date::time_zone* find_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

// TZ as the C library reads it: ":" before a name is allowed, a path under
// the zone folder names that zone, and an empty or unknown value is UTC.
const date::time_zone* zone_from_tz(std::string_view tz) {
  if (!tz.empty() && tz[0] == ':') tz.remove_prefix(1);
  for (std::string_view prefix : {"/usr/share/zoneinfo/", "/usr/lib/zoneinfo/"}) {
    if (tz.starts_with(prefix)) tz.remove_prefix(prefix.size());
  }
  if (tz.empty()) return nullptr;
  return find_zone(tz);
}

const LocalZone* system_zone() {
  static const LocalZone* zone = [] () -> const LocalZone* {
    try {
      return with_footer(date::current_zone());
    } catch (...) {
      return nullptr;
    }
  }();
  return zone;
}

const LocalZone* local_zone() {
  if (pinned.load(std::memory_order_acquire)) return pinned_zone.load(std::memory_order_acquire);
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return system_zone();
  // The lookup is a search over every zone name; remember the last answer.
  thread_local std::string last_tz;
  thread_local const LocalZone* last_zone = nullptr;
  thread_local bool have_last = false;
  if (!have_last || last_tz != tz) {
    last_tz = tz;
    last_zone = with_footer(zone_from_tz(last_tz));
    have_last = true;
  }
  return last_zone;
}

}  // namespace

Status set_local_zone_for_tests(std::string_view name) {
  if (name.empty()) {
    pinned.store(false, std::memory_order_release);
    return {};
  }
  const date::time_zone* zone = find_zone(name);
  if (zone == nullptr) return fail("There is no time zone named " + std::string(name) + ".");
  pinned_zone.store(with_footer(zone), std::memory_order_release);
  pinned.store(true, std::memory_order_release);
  return {};
}

std::chrono::sys_days local_date_at(std::int64_t ms) {
  const std::int64_t utc_s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  std::int64_t offset = 0;
  if (const LocalZone* local = local_zone(); local != nullptr) {
    if (local->tail && utc_s - 2 * 86'400 > local->last_change) {
      offset = local->tail->offset_at(utc_s);
    } else {
      try {
        offset = local->zone->get_info(date::sys_seconds{std::chrono::seconds(utc_s)}).offset.count();
      } catch (...) {
        offset = 0;
      }
    }
  }
  const std::int64_t wall_s = utc_s + offset;
  const std::int64_t days = wall_s >= 0 ? wall_s / 86'400 : -((-wall_s + 86'399) / 86'400);
  return std::chrono::sys_days{std::chrono::days{days}};
}

std::int64_t local_time_to_ms(const WallTime& wall) {
  const LocalZone* local = local_zone();
  if (local == nullptr) return to_ms(wall, 0);
  const std::int64_t wall_s = cal::wall_seconds(wall.day, wall.seconds);
  // A day clear of the last listed change, so both readings agree near it.
  if (local->tail && wall_s - 2 * 86'400 > local->last_change)
    return to_ms(wall, local->tail->offset_for_wall(wall_s));
  std::int64_t offset = 0;
  try {
    const date::local_seconds ls{std::chrono::seconds(wall_s)};
    // For a time inside a gap `first` is the period before it; for one
    // that occurs twice, `first` is the earlier.
    offset = local->zone->get_info(ls).first.offset.count();
  } catch (...) {
    offset = 0;
  }
  return to_ms(wall, offset);
}

std::optional<std::chrono::sys_days> nth_weekday(std::int64_t year, std::int64_t month,
                                                 std::int64_t n, int weekday) {
  // Beyond the fifth week no month has the day; stopping here also keeps
  // the day arithmetic far from overflow.
  if (n == 0 || n > 5 || n < -5 || weekday < 0 || weekday > 6) return std::nullopt;
  const auto first = cal::make_date(year, month, 1);
  if (!first) return std::nullopt;
  const std::chrono::year_month_day ymd{*first};
  std::chrono::sys_days d;
  if (n > 0) {
    const int forward = (weekday - cal::weekday_of(*first) + 7) % 7;
    d = *first + std::chrono::days((n - 1) * 7 + forward);
  } else {
    const std::chrono::sys_days last{ymd.year() / ymd.month() / std::chrono::last};
    const int back = (cal::weekday_of(last) - weekday + 7) % 7;
    d = last - std::chrono::days((-n - 1) * 7 + back);
  }
  const std::chrono::year_month_day got{d};
  if (got.year() != ymd.year() || got.month() != ymd.month()) return std::nullopt;
  return d;
}

// ---- a calendar's own zones ----

Zone::Zone(std::vector<Observance> observances) : observances_(std::move(observances)) {
  for (std::uint32_t i = 0; i < observances_.size(); ++i) {
    const Observance& o = observances_[i];
    if (!o.onset) continue;
    fixed_.push_back({*o.onset, i, 0});
    for (std::uint32_t r = 0; r < o.rdates.size(); ++r) fixed_.push_back({o.rdates[r], i, r + 1});
    if (o.by_month && o.by_day) ruled_.push_back(i);
  }
  // Equal instants keep the order they were gathered in: the first wins.
  std::stable_sort(fixed_.begin(), fixed_.end(),
                   [](const Onset& a, const Onset& b) { return a.at < b.at; });
}

std::optional<std::int32_t> Zone::offset_at(const WallTime& wall) const {
  if (fixed_.empty()) return std::nullopt;
  // The latest onset at or before the wall time; on a tie the first
  // gathered (observance order, then onset, RDATEs, last year's rule,
  // this year's rule).
  const Onset* latest = nullptr;
  auto it = std::upper_bound(fixed_.begin(), fixed_.end(), wall,
                             [](const WallTime& w, const Onset& o) { return w < o.at; });
  if (it != fixed_.begin()) {
    auto first_equal = std::prev(it);
    while (first_equal != fixed_.begin() && std::prev(first_equal)->at == first_equal->at)
      --first_equal;
    latest = &*first_equal;
  }
  Onset ruled_best{};
  bool have_ruled = false;
  const std::int64_t year = static_cast<int>(std::chrono::year_month_day(wall.day).year());
  for (std::uint32_t i : ruled_) {
    const Observance& o = observances_[i];
    const auto order_base = static_cast<std::uint32_t>(o.rdates.size()) + 1;
    for (std::int64_t k = 0; k < 2; ++k) {
      const auto d = nth_weekday(year - 1 + k, *o.by_month, o.by_day->ordinal, o.by_day->weekday);
      if (!d || *d < o.onset->day) continue;
      const Onset cand{WallTime{*d, o.onset->seconds, o.onset->nanoseconds}, i,
                       order_base + static_cast<std::uint32_t>(k)};
      if (wall < cand.at) continue;
      // Onsets are local times before the change, hence offset_from.
      if (o.until && (cal::wall_seconds(cand.at.day, cand.at.seconds) - o.offset_from) * 1000 > *o.until)
        continue;
      const Onset* best = have_ruled ? &ruled_best : latest;
      const bool better =
          best == nullptr || best->at < cand.at ||
          (best->at == cand.at && std::tie(cand.observance, cand.order) < std::tie(best->observance, best->order));
      if (better) {
        ruled_best = cand;
        have_ruled = true;
      }
    }
  }
  if (have_ruled) latest = &ruled_best;
  if (latest == nullptr) return observances_[fixed_.front().observance].offset_from;
  const Observance& o = observances_[latest->observance];
  // A wall time that the clocks skip when they go forward is read with the
  // offset before the gap, as for the local zone.
  if (o.offset_to > o.offset_from) {
    const WallTime gap_end{latest->at.day, latest->at.seconds, latest->at.nanoseconds};
    const std::int64_t into = cal::wall_seconds(wall.day, wall.seconds) -
                              cal::wall_seconds(gap_end.day, gap_end.seconds);
    if (into < static_cast<std::int64_t>(o.offset_to) - o.offset_from) return o.offset_from;
  }
  return o.offset_to;
}

ZoneRef utc_zone() {
  static const ZoneRef zone = [] {
    Observance o;
    o.onset = WallTime{cal::min_day(), 0, 0};
    return std::make_shared<const Zone>(std::vector<Observance>{o});
  }();
  return zone;
}

std::int64_t wall_time_to_ms(const WallTime& wall, bool utc, const Zone* zone) {
  if (utc) return to_ms(wall, 0);
  if (zone != nullptr) {
    if (auto offset = zone->offset_at(wall)) return to_ms(wall, *offset);
  }
  return local_time_to_ms(wall);
}

}  // namespace pelgo
