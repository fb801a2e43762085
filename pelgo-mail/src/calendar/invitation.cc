// Reading a calendar's events: two passes over the unfolded lines, the
// first for the time zones, the second for the events.
#include <unordered_map>

#include "calendar/calendar.h"
#include "calendar/lines.h"
#include "calendar/text.h"
#include "util/ascii.h"

namespace pelgo {

namespace {

using cal::LineView;

// A value made up of nothing but quotes becomes empty, which lets ORGANIZER fall back to the
// address. Quotes inside the text stay.
std::string unquote(std::string_view v) {
  // Parameter values have lost their quotes already; a CN may still carry
  // literal ones at its ends (written as "\"Name\"").
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

std::optional<std::string> first_param(const LineView& line, std::string_view name) {
  return cal::find_param(line.raw_params, name);
}

using ZoneTable = std::unordered_map<std::string, ZoneRef>;

// `zone` is the open VTIMEZONE and `obs` the open block inside it. A zone enters the table at its
// END line, so one that is cut off is not found later, and a second zone of the same name replaces
// the first.
ZoneTable read_zones(const std::vector<LineView>& lines) {
  ZoneTable table;
  std::optional<std::pair<std::string, std::vector<Observance>>> zone;
  std::optional<Observance> obs;
  for (const LineView& line : lines) {
    const std::string_view name = line.name;
    if (name == "BEGIN" || name == "END") {
      const std::string what = ascii_upper(line.value);
      if (name == "BEGIN") {
        if (what == "VTIMEZONE") {
          zone.emplace();
        } else if (what == "STANDARD" || what == "DAYLIGHT") {
          obs.emplace();
        }
      } else if (what == "STANDARD" || what == "DAYLIGHT") {
        // A block outside a VTIMEZONE, or past the limit, is dropped here. The reset still runs,
        // so later lines do not land in it.
        if (obs && zone && zone->second.size() < max_zone_observances) zone->second.push_back(std::move(*obs));
        obs.reset();
      } else if (what == "VTIMEZONE") {
        if (zone) table[zone->first] = std::make_shared<const Zone>(std::move(zone->second));
        zone.reset();
      }
      continue;
    }
    // While a block is open its lines belong to it alone, so a TZID inside one does not rename the
    // zone.
    if (obs) {
      if (name == "DTSTART") {
        // A later DTSTART that does not read also clears an earlier one.
        if (auto d = parse_date_value(line.value)) obs->onset = d->wall;
        else obs->onset.reset();
      } else if (name == "RDATE") {
        for (const WallTime& w : parse_date_list(line.value)) {
          // The limit counts over all RDATE lines of the block, not per line.
          if (obs->rdates.size() >= max_observance_rdates) break;
          obs->rdates.push_back(w);
        }
      } else if (name == "TZOFFSETTO") {
        // An offset that does not read counts as zero, the same as UTC.
        obs->offset_to = parse_utc_offset(line.value).value_or(0);
      } else if (name == "TZOFFSETFROM") {
        obs->offset_from = parse_utc_offset(line.value).value_or(0);
      } else if (name == "RRULE") {
        std::string_view rest = line.value;
        // Without a further ";" `semi` is npos, and substr then yields the whole rest, so the last
        // part is handled before the loop ends.
        while (true) {
          const auto semi = rest.find(';');
          const std::string_view part = rest.substr(0, semi);
          const auto eq = part.find('=');
          if (eq != std::string_view::npos) {
            const std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
            if (key == "BYDAY") {
              // Takes a single entry, such as "-1SU": ordinal -1, weekday 6, the last Sunday.
              if (auto w = parse_weekday_num(value)) obs->by_day = *w;
              else obs->by_day.reset();
            } else if (key == "BYMONTH") {
              if (auto m = cal::read_uint32(value)) obs->by_month = *m;
              else obs->by_month.reset();
            } else if (key == "UNTIL") {
              // Zones that carry their history end old rules this way;
              // without it an old rule would still change clocks today.
              if (auto d = parse_date_value(value)) {
                WallTime w = d->wall;
                // 86,399 is 23:59:59, so an onset on the UNTIL day itself still counts.
                if (d->date_only) w.seconds = 86'399;
                obs->until = wall_time_to_ms(w, true, nullptr);
              } else {
                obs->until.reset();
              }
            }
          }
          if (semi == std::string_view::npos) break;
          rest.remove_prefix(semi + 1);
        }
      }
    } else if (zone && name == "TZID") {
      zone->first = std::string(line.value);
    }
  }
  return table;
}

// Null stands for both no TZID and an unknown one, and wall_time_to_ms then reads the local zone.
// The pointer is borrowed from the table and must not outlive it.
const Zone* zone_named(const ZoneTable& zones, const std::optional<std::string>& tzid) {
  if (!tzid) return nullptr;
  const auto it = zones.find(*tzid);
  return it == zones.end() ? nullptr : it->second.get();
}

// None means the event is treated as having no rule at all. Unknown keys are passed over, but a
// piece without "=" rejects the rule, and so does a ";" at the very end, because it leaves an
// empty last piece.
std::optional<RecurrenceRule> read_rule(std::string_view value) {
  RecurrenceRule rule;
  std::string_view rest = value;
  while (true) {
    const auto semi = rest.find(';');
    const std::string_view piece = rest.substr(0, semi);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key = ascii_upper(piece.substr(0, eq));
    const std::string_view v = piece.substr(eq + 1);
    if (key == "FREQ") {
      rule.freq = ascii_upper(v);
    } else if (key == "INTERVAL") {
      const auto n = cal::read_int64(v);
      // A step of zero or less would not move a series forward, so the rule is refused.
      if (!n || *n <= 0) return std::nullopt;
      rule.interval = *n;
    } else if (key == "COUNT") {
      rule.count = cal::read_int64(v);
    } else if (key == "UNTIL") {
      const auto d = parse_date_value(v);
      // Dropping the rule keeps a series with an unreadable end from running on without one.
      if (!d) return std::nullopt;
      WallTime wall = d->wall;
      // A DATE means the end of that day.
      if (d->date_only) wall.seconds = 86'399;
      // Without a "Z" the limit is read in the local zone, not in DTSTART's, which may not have
      // been read yet.
      rule.until = d->utc ? wall_time_to_ms(wall, true, nullptr) : local_time_to_ms(wall);
    } else if (key == "BYDAY") {
      // A repeated key replaces the earlier list. Entries that do not read are skipped, so
      // "MO,XX,FR" keeps Monday and Friday.
      rule.by_day.clear();
      std::string_view list = v;
      while (true) {
        const auto comma = list.find(',');
        if (auto w = parse_weekday_num(list.substr(0, comma))) rule.by_day.push_back(*w);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    } else if (key == "BYMONTH") {
      rule.by_month = parse_month_list(v);
    } else if (key == "BYMONTHDAY") {
      rule.by_month_day.clear();
      std::string_view list = v;
      while (true) {
        const auto comma = list.find(',');
        if (auto n = parse_signed_integer(list.substr(0, comma))) rule.by_month_day.push_back(*n);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  // A missing FREQ is still empty here and is refused along with the frequencies not listed.
  if (rule.freq != "DAILY" && rule.freq != "WEEKLY" && rule.freq != "MONTHLY" && rule.freq != "YEARLY")
    return std::nullopt;
  return rule;
}

// Seconds of a DURATION value, or none when it does not read.
std::optional<std::int64_t> read_duration_ms(std::string_view value) {
  // The sum is kept in seconds, but the result is in milliseconds: "P1DT2H" is 86,400 + 7,200 =
  // 93,600 seconds and returns 93,600,000.
  std::string_view v = cal::trim(value);
  if (v.empty()) return std::nullopt;
  std::int64_t sign = 1;
  if (v[0] == '-' || v[0] == '+') {
    sign = v[0] == '-' ? -1 : 1;
    v.remove_prefix(1);
  }
  if (v.empty() || v[0] != 'P') return std::nullopt;
  v.remove_prefix(1);
  std::int64_t total = 0;
  std::string digits;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      continue;
    }
    // "T" is just skipped, so M means minutes on either side of it.
    if (c == 'T') continue;
    std::int64_t unit = 0;
    switch (c) {
      case 'D': unit = 86'400; break;
      case 'H': unit = 3'600; break;
      case 'M': unit = 60; break;
      case 'S': unit = 1; break;
      case 'W': unit = 604'800; break;
      default: return std::nullopt;
    }
    // A unit needs a number of its own; `digits` is cleared after each unit for this check.
    if (digits.empty()) return std::nullopt;
    const auto n = cal::read_int64(digits);
    std::int64_t part = 0;
    // A duration past what 64 bits hold cannot be meant; it does not read.
    if (!n || __builtin_mul_overflow(*n, unit, &part) || __builtin_add_overflow(total, part, &total))
      return std::nullopt;
    digits.clear();
  }
  std::int64_t ms = 0;
  // The sign comes in with the conversion: "-PT15M" is 900 times -1000, or -900,000.
  if (__builtin_mul_overflow(total, sign * 1000, &ms)) return std::nullopt;
  return ms;
}

// DTEND as written. It is turned into an instant in close(), once the start is known, since DTEND
// may come before DTSTART.
struct EndValue {
  DateValue date;
  std::optional<std::string> tzid;
};

struct OpenEvent {
  CalendarEvent event;
  std::optional<EndValue> dtend;
  std::optional<std::int64_t> duration;
};

// A sum overflows just when both parts have the same sign, so the sign of b tells which end to
// stop at.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// Instant of a DATE (local midnight) or DATE-TIME (its zone) value.
std::int64_t date_value_ms(const DateValue& d, const Zone* zone) {
  // A DATE has no zone of its own, so the one passed in is ignored.
  if (d.date_only) return local_time_to_ms(d.wall);
  return wall_time_to_ms(d.wall, d.utc, zone);
}

// Fills events line by line. Use one Reader per calendar, because the EXDATE count runs across its
// events, and keep the zone table alive as long as the Reader.
class Reader {
 public:
  explicit Reader(const ZoneTable& zones) : zones_(zones) {}

  // Properties may come in any order. A repeated one mostly replaces the earlier value, while
  // attendees and EXDATEs add up, and a cancellation, once set, is not lifted by a later STATUS.
  void property(OpenEvent& open, const LineView& line) {
    CalendarEvent& e = open.event;
    const std::string_view name = line.name;
    if (name == "UID") {
      e.uid = std::string(cal::trim(line.value));
    } else if (name == "SUMMARY") {
      e.title = unescape_text(line.value);
    } else if (name == "LOCATION") {
      e.location = unescape_text(line.value);
    } else if (name == "SEQUENCE") {
      e.sequence = cal::read_int64(cal::trim(line.value)).value_or(0);
    } else if (name == "STATUS") {
      if (ascii_upper(cal::trim(line.value)) == "CANCELLED") e.cancelled = true;
    } else if (name == "ORGANIZER") {
      e.organizer_address = calendar_address(line.value);
      const std::string cn = unquote(first_param(line, "CN").value_or(""));
      // Without a CN the address serves as the name.
      e.organizer_name = cn.empty() ? e.organizer_address : cn;
    } else if (name == "ATTENDEE") {
      if (e.attendees.size() >= max_event_attendees) return;
      Attendee a;
      a.name = unquote(first_param(line, "CN").value_or(""));
      a.partstat = ascii_lower(first_param(line, "PARTSTAT").value_or("NEEDS-ACTION"));
      a.address = calendar_address(line.value);
      e.attendees.push_back(std::move(a));
    } else if (name == "DTSTART") {
      dtstart(e, line);
    } else if (name == "DTEND") {
      const auto d = parse_date_value(line.value);
      if (!d) {
        open.dtend.reset();
      } else if (d->date_only) {
        // An all-day end is read at local midnight, so its TZID is not kept.
        open.dtend = EndValue{*d, std::nullopt};
      } else {
        auto tzid = first_param(line, "TZID");
        if (tzid) tzid = unquote(*tzid);
        open.dtend = EndValue{*d, std::move(tzid)};
      }
    } else if (name == "DURATION") {
      open.duration = read_duration_ms(line.value);
    } else if (name == "RRULE") {
      e.rule = read_rule(line.value);
    } else if (name == "EXDATE") {
      exdate(e, line);
    } else if (name == "RECURRENCE-ID") {
      recurrence_id(e, line);
    }
  }

  // Settles the end and stores the event. DTEND goes before DURATION, and an all-day event with
  // neither lasts 24 hours. A DTEND of 09:30 after a start at 10:00 gives a negative length, so
  // the end becomes the start.
  void close(OpenEvent& open, std::vector<CalendarEvent>& out) {
    CalendarEvent& e = open.event;
    std::int64_t length = 0;
    if (open.dtend) {
      const EndValue& d = *open.dtend;
      const std::int64_t end_ms =
          d.date.date_only ? local_time_to_ms(d.date.wall)
                           : wall_time_to_ms(d.date.wall, d.date.utc, zone_named(zones_, d.tzid));
      if (__builtin_sub_overflow(end_ms, e.start, &length)) length = 0;
    } else if (open.duration) {
      length = *open.duration;
    } else if (e.all_day) {
      length = 86'400'000;
    }
    e.end = length < 0 ? e.start : saturating_add(e.start, length);
    // An event needs a UID and a DTSTART that was read; local_start is the sign of the latter.
    if (e.uid.empty() || !e.local_start || out.size() >= max_calendar_events) return;
    out.push_back(std::move(e));
  }

 private:
  void dtstart(CalendarEvent& e, const LineView& line) {
    const auto d = parse_date_value(line.value);
    if (!d) return;
    auto tzid = first_param(line, "TZID");
    if (tzid) tzid = unquote(*tzid);
    const auto value_param = first_param(line, "VALUE");
    // VALUE=DATE makes the event all-day even when the value carries a time.
    e.all_day = d->date_only || (value_param && iequals(*value_param, "DATE"));
    e.zone.reset();
    if (tzid) {
      const auto it = zones_.find(*tzid);
      if (it != zones_.end()) e.zone = it->second;
    }
    // The zone must be set before this line. One that is not in the table stays null, and the time
    // is then read as local.
    e.start = e.all_day ? local_time_to_ms(d->wall) : wall_time_to_ms(d->wall, d->utc, e.zone.get());
    e.local_start = d->wall;
    // The start has already been read as UTC; this records the zone for later use and overrides
    // any TZID.
    if (d->utc) e.zone = utc_zone();
  }

  void exdate(CalendarEvent& e, const LineView& line) {
    auto tzid = first_param(line, "TZID");
    if (tzid) tzid = unquote(*tzid);
    const Zone* zone = zone_named(zones_, tzid);
    std::string_view rest = line.value;
    while (true) {
      const auto comma = rest.find(',');
      // Checked before each date, so a full list drops the rest of the line. Ten events with
      // 10,000 dates use up the calendar's 100,000.
      if (e.exdates.size() >= max_event_exdates || exdates_ >= max_calendar_exdates) return;
      if (const auto d = parse_date_value(rest.substr(0, comma))) {
        e.exdates.push_back(date_value_ms(*d, zone));
        ++exdates_;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  void recurrence_id(CalendarEvent& e, const LineView& line) {
    // The line is rebuilt from its parsed parameters, and values that lost their quotes get them
    // back where "," ":" or ";" would be misread. It is kept even when the date itself does not
    // read.
    std::string text = "RECURRENCE-ID";
    for (const LineParam& p : cal::parse_params(line.raw_params)) {
      text += ';';
      text += p.name;
      text += '=';
      text += quote_param_value(p.value);
    }
    text += ':';
    text += line.value;
    e.recurrence_id_line = std::move(text);
    const auto d = parse_date_value(line.value);
    if (!d) return;
    auto tzid = first_param(line, "TZID");
    if (tzid) tzid = unquote(*tzid);
    e.recurrence_id = date_value_ms(*d, zone_named(zones_, tzid));
  }

  const ZoneTable& zones_;
  std::size_t exdates_ = 0;  // over the whole calendar
};

}  // namespace

// Both passes run over the same scanned lines. The unfolded lines are views, so `unfolded` has to
// stay in place until the events are read.
Invitation parse_invitation(std::string_view text) {
  cal::UnfoldedLines unfolded;
  cal::unfold_into(text, max_calendar_lines, &unfolded);
  std::vector<LineView> lines;
  lines.reserve(unfolded.lines.size());
  for (std::string_view l : unfolded.lines) {
    if (auto v = cal::scan_line(l)) lines.push_back(std::move(*v));
  }

  // Zones come first because an event may stand before the VTIMEZONE it names.
  const ZoneTable zones = read_zones(lines);
  Reader reader(zones);
  Invitation out;
  std::optional<OpenEvent> open;
  // Counts the blocks open inside the current event, such as a VALARM.
  std::int64_t depth = 0;
  for (const LineView& line : lines) {
    const std::string_view name = line.name;
    if (name == "METHOD" && !open) {
      out.method = std::string(cal::trim(ascii_upper(line.value)));
      continue;
    }
    if (name == "BEGIN") {
      if (iequals(line.value, "VEVENT")) {
        // A new VEVENT discards one still open, and an event without its END line is not stored
        // either.
        open.emplace();
        depth = 0;
      } else if (open) {
        ++depth;
      }
      continue;
    }
    if (name == "END") {
      if (!open) continue;
      if (iequals(line.value, "VEVENT")) {
        reader.close(*open, out.events);
        open.reset();
      } else {
        --depth;
      }
      continue;
    }
    // Lines of nested blocks are passed over; otherwise an alarm's SUMMARY or DURATION would
    // replace the meeting's.
    if (open && depth <= 0) reader.property(*open, line);
  }
  // Done after the loop because METHOD may follow the events it applies to.
  if (out.method == "CANCEL") {
    for (CalendarEvent& e : out.events) e.cancelled = true;
  }
  return out;
}

}  // namespace pelgo
