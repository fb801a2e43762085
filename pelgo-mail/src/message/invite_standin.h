// message/invite_standin.h: a small reader of invitations with the records
// and functions of the calendar subsystem, used by the message display
// until that subsystem is built. It reads what the display shows (METHOD,
// UID, SUMMARY, LOCATION, ORGANIZER, ATTENDEE, STATUS, DTSTART, DTEND,
// RRULE's FREQ, INTERVAL and BYDAY); times without "Z" are read as UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelgo::invite_standin {

struct WeekdayNum {
  std::int64_t ordinal = 0;
  std::uint8_t weekday = 0;  // 0 = Monday
};

struct RecurrenceRule {
  std::string freq;
  std::int64_t interval = 1;
  std::optional<std::int64_t> count;
  std::optional<std::int64_t> until;
  std::vector<WeekdayNum> by_day;
  std::vector<std::uint32_t> by_month;
  std::vector<std::int64_t> by_month_day;
};

struct Attendee {
  std::string name;
  std::string address;
  std::string partstat;
};

struct CalendarEvent {
  std::string uid;
  std::string title;
  std::string location;
  std::string organizer_name;
  std::string organizer_address;
  std::vector<Attendee> attendees;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool all_day = false;
  std::optional<RecurrenceRule> rule;
  std::int64_t sequence = 0;
  bool cancelled = false;
};

struct Invitation {
  std::string method;
  std::vector<CalendarEvent> events;
};

Invitation parse_invitation(std::string_view text);
std::string describe_recurrence(const RecurrenceRule& rule);

}  // namespace pelgo::invite_standin
