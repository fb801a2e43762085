// calendar/posix_tz.h: the rule a zone file keeps in its footer (a POSIX
// TZ string) for the years after its last listed change. Private to the
// calendar folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelgo::cal {

class PosixRule {
 public:
  // None when the text is not a rule this reader understands.
  static std::optional<PosixRule> parse(std::string_view text);

  // The offset (seconds east of UTC) for a wall time given as seconds
  // since 1970 read as UTC: a time that occurs twice gives the earlier
  // instant, one inside a gap the offset before it.
  std::int64_t offset_for_wall(std::int64_t wall_seconds) const;
  // The offset in force at an instant (seconds since 1970).
  std::int64_t offset_at(std::int64_t utc) const;

 private:
  struct Date {
    char kind = 'M';  // 'M' (month, week, day), 'J' (1..365, no leap day), 'D' (0..365)
    int month = 0, week = 0, day = 0;
    std::int64_t time = 7200;  // seconds after local midnight
  };
  std::int64_t transition_wall(const Date& d, std::int64_t year) const;  // wall seconds

  std::int64_t std_offset_ = 0;
  std::optional<std::int64_t> dst_offset_;
  Date start_, end_;
};

}  // namespace pelgo::cal
