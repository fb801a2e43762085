// calendar/calendar.h: meeting invitations (iCalendar text) read into
// events, with the time-zone model of one calendar.
//
// Every function here is pure and may run on any thread at once; the only
// shared input is the computer's local time zone (TZ first, else the
// system's zone). Reading never fails: what cannot be read is skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "util/result.h"

namespace pelgo {

// ---- Lines and values ------------------------------------------------------

struct LineParam {
  std::string name;   // upper-cased
  std::string value;  // as written, double quotes removed
  bool operator==(const LineParam&) const = default;
};

struct ContentLine {
  std::string name;  // upper-cased
  std::vector<LineParam> params;
  std::string value;  // as written after the colon
  bool operator==(const ContentLine&) const = default;
};

// A date of the proleptic Gregorian calendar with a time of day, without
// any zone or offset.
struct WallTime {
  std::chrono::sys_days day{};
  std::int32_t seconds = 0;      // of the day, 0..86399
  std::int32_t nanoseconds = 0;  // 0..999,999,999
  auto operator<=>(const WallTime&) const = default;
};

struct DateValue {
  WallTime wall;
  bool utc = false;        // the value ended in "Z"
  bool date_only = false;  // a DATE, not a DATE-TIME
  bool operator==(const DateValue&) const = default;
};

struct WeekdayNum {
  std::int64_t ordinal = 0;  // 0 when the entry has no number
  int weekday = 0;           // 0 = Monday .. 6 = Sunday
  bool operator==(const WeekdayNum&) const = default;
};

std::vector<std::string> unfold_lines(std::string_view text);
std::optional<ContentLine> parse_content_line(std::string_view line);
std::optional<LineParam> parse_line_param(std::string_view piece);
std::string unescape_text(std::string_view value);
std::optional<DateValue> parse_date_value(std::string_view value);
std::vector<WallTime> parse_date_list(std::string_view value);
std::optional<std::int32_t> parse_utc_offset(std::string_view value);
std::optional<WeekdayNum> parse_weekday_num(std::string_view piece);
std::vector<std::uint32_t> parse_month_list(std::string_view value);
std::optional<std::int64_t> parse_signed_integer(std::string_view piece);
std::string calendar_address(std::string_view value);

// A parameter value, double-quoted (its own double quotes dropped) when it
// holds ",", ":" or ";".
std::string quote_param_value(std::string_view value);

// ---- Time zones --------------------------------------------------------------

// One STANDARD or DAYLIGHT block of a VTIMEZONE.
struct Observance {
  std::optional<WallTime> onset;
  std::vector<WallTime> rdates;
  std::optional<std::uint32_t> by_month;
  std::optional<WeekdayNum> by_day;
  std::optional<std::int64_t> until;  // ms; the rule's last onset
  std::int32_t offset_to = 0;    // seconds east of UTC
  std::int32_t offset_from = 0;
  bool operator==(const Observance&) const = default;
};

// The observances of one VTIMEZONE, in input order, with the index that
// makes a wall-time lookup cheap. Immutable once built; events that name
// the same zone share one.
class Zone {
 public:
  explicit Zone(std::vector<Observance> observances);
  const std::vector<Observance>& observances() const { return observances_; }

  // The offset in force at a wall time, or none when no observance has an
  // onset (the wall time is then read in the local zone).
  std::optional<std::int32_t> offset_at(const WallTime& wall) const;

 private:
  struct Onset {
    WallTime at;
    std::uint32_t observance;
    std::uint32_t order;  // place among the observance's onsets, for ties
  };
  std::vector<Observance> observances_;
  std::vector<Onset> fixed_;          // onsets and RDATEs, sorted
  std::vector<std::uint32_t> ruled_;  // observances with BYMONTH and BYDAY
};

using ZoneRef = std::shared_ptr<const Zone>;

// The zone that keeps times in UTC (for a DTSTART ending in "Z").
ZoneRef utc_zone();

// Milliseconds since the Unix epoch of a wall time: as UTC, in a zone, or
// (no zone, or a zone without onsets) in the local zone.
std::int64_t wall_time_to_ms(const WallTime& wall, bool utc, const Zone* zone);

// A wall time read in the local zone. A time that occurs twice gives the
// earlier instant; one inside a gap is read with the offset before the gap.
std::int64_t local_time_to_ms(const WallTime& wall);

// The local calendar date at an instant (ms since the epoch).
std::chrono::sys_days local_date_at(std::int64_t ms);

// The n-th (n < 0: from the end) given weekday of a month, or none.
std::optional<std::chrono::sys_days> nth_weekday(std::int64_t year, std::int64_t month,
                                                 std::int64_t n, int weekday);

// Pins the local zone to an IANA zone name for tests; an empty name lifts
// the pin. Fails on an unknown name. Not for use while others read times.
Status set_local_zone_for_tests(std::string_view name);

// ---- Invitations -------------------------------------------------------------

struct Attendee {
  std::string name;
  std::string address;
  std::string partstat;  // lower case; "needs-action" when not given
  bool operator==(const Attendee&) const = default;
};

struct RecurrenceRule {
  std::string freq;  // "DAILY", "WEEKLY", "MONTHLY" or "YEARLY"
  std::int64_t interval = 1;
  std::optional<std::int64_t> count;
  std::optional<std::int64_t> until;  // ms
  std::vector<WeekdayNum> by_day;
  std::vector<std::uint32_t> by_month;
  std::vector<std::int64_t> by_month_day;
  bool operator==(const RecurrenceRule&) const = default;
};

struct CalendarEvent {
  std::string uid;
  std::string title;
  std::string location;
  std::string organizer_name;
  std::string organizer_address;
  std::vector<Attendee> attendees;
  std::int64_t start = 0;  // ms
  std::int64_t end = 0;    // ms, never before start
  std::optional<WallTime> local_start;
  bool all_day = false;
  ZoneRef zone;  // DTSTART's zone; null when absent
  std::optional<RecurrenceRule> rule;
  std::vector<std::int64_t> exdates;
  std::optional<std::int64_t> recurrence_id;
  std::optional<std::string> recurrence_id_line;
  std::int64_t sequence = 0;
  bool cancelled = false;
};

struct Invitation {
  std::string method;  // upper-cased, trimmed; empty without METHOD
  std::vector<CalendarEvent> events;
};

// What one calendar may hold; the rest is skipped like an unreadable line.
inline constexpr std::size_t max_calendar_lines = 100'000;
inline constexpr std::size_t max_calendar_events = 5'000;
inline constexpr std::size_t max_event_attendees = 5'000;
inline constexpr std::size_t max_event_exdates = 10'000;
inline constexpr std::size_t max_calendar_exdates = 100'000;
inline constexpr std::size_t max_zone_observances = 200;
inline constexpr std::size_t max_observance_rdates = 1'000;

Invitation parse_invitation(std::string_view text);

// ---- Recurrence ----------------------------------------------------------------

// How many candidate dates one event's expansion looks at, at most; below
// it the walk is the full one.
inline constexpr std::size_t max_expansion_candidates = 200'000;

// Start instants of the occurrences that overlap [from, to), ascending,
// leaving out EXDATEs and `skip` (the starts of overridden occurrences).
std::vector<std::int64_t> expand_recurrence(const CalendarEvent& event, std::int64_t from, std::int64_t to,
                                            const std::vector<std::int64_t>& skip);

// "every Monday and Friday", "every 2 weeks", ...
std::string describe_recurrence(const RecurrenceRule& rule);

// Day d of a month (d <= 0 counts back from its end: -1 is the last day).
std::optional<std::chrono::sys_days> month_day(std::int64_t year, std::int64_t month, std::int64_t d);
// The week of that Monday's days for the BYDAY entries, in entry order.
std::vector<std::chrono::sys_days> week_days(std::chrono::sys_days monday, const std::vector<WeekdayNum>& by_day);

// ---- Agenda ----------------------------------------------------------------------

struct Occurrence {
  std::string uid;
  std::string title;
  std::string location;
  std::string organizer;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool all_day = false;
  std::string account;
  std::string message;
  bool operator==(const Occurrence&) const = default;
};

// The meetings of the stored invitations in [from, to), by start then title.
std::vector<Occurrence> occurrences_in_range(const std::vector<StoredInvite>& invites, std::int64_t from,
                                             std::int64_t to);
Occurrence make_occurrence(const CalendarEvent& event, const std::string& account, const std::string& message,
                           std::int64_t start);

// ---- Replies -----------------------------------------------------------------------

struct InviteReply {
  std::string text;  // the REPLY calendar, folded, CR LF line ends
  std::string title;
  Person organizer;
};

inline constexpr std::string_view reply_called_off = "This meeting was called off, so there is nothing to answer.";
inline constexpr std::string_view reply_for_information =
    "This event was sent for information, with no one to answer.";
inline constexpr std::string_view reply_no_meeting = "There is no meeting in this invitation to answer.";
inline constexpr std::string_view reply_no_organizer =
    "The invitation does not say who sent it, so there is no one to answer.";

// The iTIP REPLY to a stored invitation, for the attendee's status word
// ("ACCEPTED", "TENTATIVE", "DECLINED"), stamped at `stamp` (ms).
Result<InviteReply> build_invite_reply(std::string_view calendar, const Person& attendee, std::string_view partstat,
                                       std::int64_t stamp);

// The line folded at 75 octets, never inside a UTF-8 character, with CR LF.
std::string fold_content_line(std::string_view line);

}  // namespace pelgo
