/*
 * Checks how iCalendar text becomes events and how wall times become UTC milliseconds. Text from
 * files or string literals goes through parse_invitation, and the resulting fields are compared
 * with another reader's JSON, with the system's IANA zones, with the C library, or with values
 * worked out by hand. Several tests build VTIMEZONE blocks and compare the zone read from them
 * with the local zone. That local zone is shared state: PinnedZone sets it for one scope, and
 * tests without a pin use whatever zone the process runs in.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "calendar/calendar.h"
#include "calendar/test_util.h"
#include "support/process.h"
#include "util/json.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using testing::cal_text;
using testing::read_testdata;
using testing::show_day;
using testing::utc_ms;

// Returns a copy, so callers may bind it to a const reference although the Invitation is a
// temporary. A wrong count is recorded as a failure without ending the test, and an empty list
// gives a default event, because front() on an empty vector is undefined.
CalendarEvent only_event(const Invitation& inv) {
  EXPECT_EQ(inv.events.size(), 1u);
  return inv.events.empty() ? CalendarEvent{} : inv.events.front();
}

// ---- agreement with another reader ----

TEST(InvitationOracle, AgreesWithIcalendarOnRealInvitations) {
  // The bare names serve twice: with the testdata directory in front they become the script's
  // arguments, and as they stand they are the keys looked up in its JSON. A new file must appear
  // under its bare name in that output.
  const std::vector<std::string> files = {
      "exchange-weekly.ics",      "google-daily.ics",     "rfc5545-events.ics",
      "rfc5545-group.ics",        "rfc5545-history-zone.ics", "rfc5546-request.ics",
      "rfc5546-recurring.ics",
  };
  std::vector<std::string> argv = {PELGO_SYSTEM_PYTHON, std::string(CALENDAR_TESTDATA) + "/ical_oracle.py"};
  for (const auto& f : files) argv.push_back(std::string(CALENDAR_TESTDATA) + "/" + f);
  std::string output;
  // The test has to stop here on failure, since the output would not be the JSON read next. It is
  // printed because it may hold the script's error text.
  ASSERT_EQ(pelgo::testing::run_command(argv, &output), 0) << output;
  auto oracle = json_parse_strict(output);
  ASSERT_TRUE(oracle) << oracle.error() << output;

  // Where the two readers differ on purpose.
  struct Known {
    std::string_view file, uid, field;
  };
  const Known known[] = {
      // Before a zone's first onset the first onset's TZOFFSETFROM holds;
      // the other reader uses the IANA zone of the same name instead.
      {"rfc5545-group.ics", "guid-1.example.com", "start"},
      {"rfc5545-group.ics", "guid-1.example.com", "end"},
  };
  // An entry matches only if file, UID and field agree, so the same field of another event in that
  // file is still compared normally.
  auto is_known = [&](std::string_view file, std::string_view uid, std::string_view field) {
    for (const Known& k : known)
      if (k.file == file && k.uid == uid && k.field == field) return true;
    return false;
  };

  for (const auto& file : files) {
    SCOPED_TRACE(file);
    const Json& want = (*oracle)[file];
    const Invitation inv = parse_invitation(read_testdata(file));
    EXPECT_EQ(inv.method, want["method"].get<std::string>());
    // Events are paired by position, so a difference in count must end the test before the loop
    // indexes the JSON list.
    ASSERT_EQ(inv.events.size(), want["events"].size());
    for (std::size_t i = 0; i < inv.events.size(); ++i) {
      const CalendarEvent& e = inv.events[i];
      const Json& w = want["events"][i];
      SCOPED_TRACE(e.uid);
      // For a known difference the expectation is turned round: the values must differ. An entry
      // that no longer applies therefore fails, instead of quietly hiding a field from comparison.
      auto check = [&](std::string_view field, auto got, auto expected) {
        if (is_known(file, e.uid, field)) {
          EXPECT_NE(got, expected) << field << " now agrees; drop it from the known list";
        } else {
          EXPECT_EQ(got, expected) << field;
        }
      };
      check("uid", e.uid, w["uid"].get<std::string>());
      check("title", e.title, w["title"].get<std::string>());
      check("location", e.location, w["location"].get<std::string>());
      check("start", e.start, w["start"].get<std::int64_t>());
      if (w.contains("end")) check("end", e.end, w["end"].get<std::int64_t>());
      check("all_day", e.all_day, w["all_day"].get<bool>());
      check("sequence", e.sequence, w["sequence"].get<std::int64_t>());
      // parse_invitation marks the events of a CANCEL calendar as cancelled even without a STATUS
      // line, so the other reader's flag is widened by the method before the two are compared.
      check("cancelled", e.cancelled, w["cancelled"].get<bool>() || inv.method == "CANCEL");
      // Flattened to name, address and partstat in the order of the JSON arrays, so one comparison
      // covers content, count and order.
      std::vector<std::vector<std::string>> attendees;
      for (const Attendee& a : e.attendees) attendees.push_back({a.name, a.address, a.partstat});
      check("attendees", attendees, w["attendees"].get<std::vector<std::vector<std::string>>>());
      if (w.contains("organizer")) {
        const auto org = w["organizer"].get<std::vector<std::string>>();
        check("organizer_address", e.organizer_address, org[1]);
        // The JSON pair is name, then address. An organizer without a name is expected to show the
        // address as its name, which attendees do not do.
        check("organizer_name", e.organizer_name, org[0].empty() ? org[1] : org[0]);
      }
      check("exdates", e.exdates, w["exdates"].get<std::vector<std::int64_t>>());
      // Both readers must have a rule or neither, otherwise the block below would read a "rule"
      // entry that is not there.
      ASSERT_EQ(e.rule.has_value(), w.contains("rule"));
      if (e.rule) {
        const Json& r = w["rule"];
        check("freq", e.rule->freq, r["freq"].get<std::string>());
        check("interval", e.rule->interval, r["interval"].get<std::int64_t>());
        // Here and for UNTIL and RECURRENCE-ID, -1 stands for a missing value on both sides, so
        // one comparison covers presence and value.
        check("count", e.rule->count.value_or(-1), r["count"].is_null() ? -1 : r["count"].get<std::int64_t>());
        check("until", e.rule->until.value_or(-1), r["until"].is_null() ? -1 : r["until"].get<std::int64_t>());
        // Only the number of BYDAY entries is compared here; their ordinals and weekdays are
        // checked in the RecurrenceRules test.
        EXPECT_EQ(e.rule->by_day.size(), r["by_day"].size());
      }
      check("recurrence_id", e.recurrence_id.value_or(-1),
            w.contains("recurrence_id") ? w["recurrence_id"].get<std::int64_t>() : -1);
    }
  }
}

// ---- time zones ----

// The same rules in the two shapes invitations arrive in.
std::string exchange_zone(std::string_view tzid, std::string_view std_from, std::string_view std_to,
                          std::string_view std_rule, std::string_view std_time, std::string_view dst_rule,
                          std::string_view dst_time) {
  // std_from is the offset in force before standard time starts, so it is also the summer offset,
  // and DAYLIGHT uses the same pair swapped. For Berlin, STANDARD goes from +0200 to +0100 and
  // DAYLIGHT from +0100 to +0200. DTSTART gives the time of day on 1 January 1601, and the RRULE
  // picks the actual date.
  std::ostringstream s;
  s << "BEGIN:VTIMEZONE\r\nTZID:" << tzid << "\r\nBEGIN:STANDARD\r\nDTSTART:16010101T" << std_time
    << "\r\nTZOFFSETFROM:" << std_from << "\r\nTZOFFSETTO:" << std_to
    << "\r\nRRULE:FREQ=YEARLY;INTERVAL=1;" << std_rule << "\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T"
    << dst_time << "\r\nTZOFFSETFROM:" << std_to << "\r\nTZOFFSETTO:" << std_from
    << "\r\nRRULE:FREQ=YEARLY;INTERVAL=1;" << dst_rule << "\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  return s.str();
}

// Differs from exchange_zone in ways the reader must not depend on: DAYLIGHT comes first, offsets
// precede DTSTART, BYMONTH precedes BYDAY in the rules passed in, there is no INTERVAL, and extra
// properties appear. The onsets are real change dates, such as 25 October 1970, a last Sunday.
std::string google_zone(std::string_view tzid, std::string_view std_from, std::string_view std_to,
                        std::string_view std_onset, std::string_view std_rule, std::string_view dst_onset,
                        std::string_view dst_rule) {
  std::ostringstream s;
  s << "BEGIN:VTIMEZONE\r\nTZID:" << tzid << "\r\nX-LIC-LOCATION:" << tzid
    << "\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:" << std_to << "\r\nTZOFFSETTO:" << std_from
    << "\r\nTZNAME:S\r\nDTSTART:" << dst_onset << "\r\nRRULE:FREQ=YEARLY;" << dst_rule
    << "\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:" << std_from << "\r\nTZOFFSETTO:" << std_to
    << "\r\nTZNAME:W\r\nDTSTART:" << std_onset << "\r\nRRULE:FREQ=YEARLY;" << std_rule
    << "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  return s.str();
}

// Reads one wall time through the whole parser and gives its start in UTC milliseconds. The TZID
// is quoted on DTSTART but not in the VTIMEZONE, so the quotes must be gone before the names are
// matched.
std::int64_t start_in(const std::string& zone_text, std::string_view tzid, std::string_view wall) {
  const std::string text = "BEGIN:VCALENDAR\r\n" + zone_text + "BEGIN:VEVENT\r\nUID:x\r\nDTSTART;TZID=\"" +
                           std::string(tzid) + "\":" + std::string(wall) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return only_event(parse_invitation(text)).start;
}

// Needs a named variable: an unnamed temporary would be destroyed at the end of its own statement,
// before the code that relies on the zone runs. A name that cannot be set is recorded as a
// failure, but the test goes on.
struct PinnedZone {
  explicit PinnedZone(std::string_view name) { EXPECT_TRUE(set_local_zone_for_tests(name)); }
  ~PinnedZone() { (void)set_local_zone_for_tests(""); }
};

TEST(Zones, ExchangeAndGoogleShapesReadAsTheIanaZone) {
  struct Case {
    std::string iana, exchange, google;
  };
  const Case cases[] = {
      {"Europe/Berlin",
       exchange_zone("W. Europe Standard Time", "+0200", "+0100", "BYDAY=-1SU;BYMONTH=10", "030000",
                     "BYDAY=-1SU;BYMONTH=3", "020000"),
       google_zone("Europe/Berlin", "+0200", "+0100", "19701025T030000", "BYMONTH=10;BYDAY=-1SU",
                   "19700329T020000", "BYMONTH=3;BYDAY=-1SU")},
      {"America/New_York",
       exchange_zone("Eastern Standard Time", "-0400", "-0500", "BYDAY=1SU;BYMONTH=11", "020000",
                     "BYDAY=2SU;BYMONTH=3", "020000"),
       google_zone("America/New_York", "-0400", "-0500", "19701101T020000", "BYMONTH=11;BYDAY=1SU",
                   "19700308T020000", "BYMONTH=3;BYDAY=2SU")},
      // Half an hour of summer time, changing at 02:00 both ways.
      {"Australia/Lord_Howe",
       exchange_zone("Lord Howe Standard Time", "+1100", "+1030", "BYDAY=1SU;BYMONTH=4", "020000",
                     "BYDAY=1SU;BYMONTH=10", "020000"),
       google_zone("Australia/Lord_Howe", "+1100", "+1030", "19700405T020000", "BYMONTH=4;BYDAY=1SU",
                   "19701004T020000", "BYMONTH=10;BYDAY=1SU")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iana);
    // Cuts the TZID out of the zone text, from after the five characters of "TZID:" to the line
    // end, so that the event names exactly the zone defined above it, for example "W. Europe
    // Standard Time" with its spaces.
    const std::string ex_id = c.exchange.substr(c.exchange.find("TZID:") + 5,
                                                c.exchange.find("\r\n", c.exchange.find("TZID:")) -
                                                    c.exchange.find("TZID:") - 5);
    // The event only serves to get hold of the parsed zone; its start is not used. The ZoneRef has
    // to keep the zone alive by itself, since the Invitation it came from is gone after this
    // statement.
    const ZoneRef exchange = only_event(parse_invitation(
        "BEGIN:VCALENDAR\r\n" + c.exchange + "BEGIN:VEVENT\r\nUID:x\r\nDTSTART;TZID=" + ex_id +
        ":20240101T000000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")).zone;
    const ZoneRef google = only_event(parse_invitation(
        "BEGIN:VCALENDAR\r\n" + c.google + "BEGIN:VEVENT\r\nUID:x\r\nDTSTART;TZID=" + c.iana +
        ":20240101T000000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")).zone;
    ASSERT_TRUE(exchange && google);
    // local_time_to_ms reads the pinned zone, while wall_time_to_ms is handed its zone, so the pin
    // affects only the reference value.
    PinnedZone pin(c.iana);
    // Every quarter hour of four years, gaps and repeated hours included.
    int mismatches = 0;
    for (sys_days d = 2023y / 1 / 1; d < sys_days(2027y / 1 / 1); d += std::chrono::days(1)) {
      // Four years hold 1461 * 96 = 140256 quarter hours. Once five mismatches are reported the
      // inner loop no longer runs, so a wrong zone does not flood the log.
      for (int s = 0; s < 86400 && mismatches < 5; s += 900) {
        const WallTime w{d, s, 0};
        const std::int64_t iana = local_time_to_ms(w);
        const std::int64_t a = wall_time_to_ms(w, false, exchange.get());
        const std::int64_t b = wall_time_to_ms(w, false, google.get());
        if (a != iana || b != iana) {
          ++mismatches;
          ADD_FAILURE() << show_day(d) << " " << s << "s: iana " << iana << " exchange " << a << " google " << b;
        }
      }
    }
  }
}

TEST(Zones, InstantsAcrossBerlinChanges) {
  const std::string zone = google_zone("Europe/Berlin", "+0200", "+0100", "19701025T030000",
                                       "BYMONTH=10;BYDAY=-1SU", "19700329T020000", "BYMONTH=3;BYDAY=-1SU");
  struct Case {
    std::string_view wall, utc;
  };
  // 02:30 on 31 March is read with +0100 and gives 01:30Z, which a Berlin clock shows as 03:30.
  // 02:30 on 27 October is read with +0200 and gives 00:30Z; the second 02:30 would be 01:30Z.
  const Case cases[] = {
      {"20240331T013000", "20240331T003000"},
      {"20240331T023000", "20240331T013000"},  // in the gap: the offset before it
      {"20240331T030000", "20240331T010000"},
      {"20241027T023000", "20241027T003000"},  // twice: the earlier
      {"20241027T030000", "20241027T020000"},
      {"20240701T120000", "20240701T100000"},
      {"20241201T120000", "20241201T110000"},
      {"20240115T120000", "20240115T110000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wall);
    EXPECT_EQ(start_in(zone, "Europe/Berlin", c.wall), utc_ms(c.utc));
  }
}

TEST(Zones, HistoryZoneEndsOldRulesAtTheirUntil) {
  // The RFC's full New York history: the 1967 rule ends in 2006, so the
  // week between the last Sunday of October and the first of November
  // is still summer time in 2024.
  const Invitation inv = parse_invitation(read_testdata("rfc5545-history-zone.ics"));
  ASSERT_EQ(inv.events.size(), 3u);
  // 13:00Z is 09:00 at -0400. If the old rule still ran, winter time would have begun on 27
  // October and the same wall time would give 14:00Z.
  EXPECT_EQ(inv.events[0].start, utc_ms("20241030T130000"));
  EXPECT_EQ(inv.events[1].start, utc_ms("19850601T130000"));
  // Under the newer rule summer time starts on the second Sunday of March, 10 March in 2024, so
  // this date already has -0400.
  EXPECT_EQ(inv.events[2].start, utc_ms("20240320T130000"));
}

TEST(Zones, ObservanceRulesAndFallbacks) {
  // One observance with an earlier onset: its offset holds.
  const std::string one =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Somewhere\r\nBEGIN:STANDARD\r\nDTSTART:20000101T000000\r\n"
      "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  EXPECT_EQ(start_in(one, "Europe/Somewhere", "20240310T100000"), utc_ms("20240310T090000"));
  // Before every onset: the earliest onset's TZOFFSETFROM.
  EXPECT_EQ(start_in(one, "Europe/Somewhere", "19990310T100000"), utc_ms("19990310T070000"));
  // An unknown TZID, and a zone without onsets, fall back to the local zone.
  const std::string no_onset =
      "BEGIN:VTIMEZONE\r\nTZID:Empty\r\nBEGIN:STANDARD\r\nTZOFFSETTO:+0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  // 36000 seconds after midnight is 10:00, the wall time used in the calls below. Going through
  // local_time_to_ms keeps the fallback checks independent of the zone the machine runs in.
  const WallTime w{2024y / 3 / 10, 36000, 0};
  EXPECT_EQ(start_in(one, "Elsewhere", "20240310T100000"), local_time_to_ms(w));
  EXPECT_EQ(start_in(no_onset, "Empty", "20240310T100000"), local_time_to_ms(w));
  // Two zones of one TZID: the later one counts.
  const std::string later =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Somewhere\r\nBEGIN:STANDARD\r\nDTSTART:20000101T000000\r\n"
      "TZOFFSETTO:-0200\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  EXPECT_EQ(start_in(one + later, "Europe/Somewhere", "20240310T100000"), utc_ms("20240310T120000"));
  // TZID names are exact, letter case included.
  EXPECT_EQ(start_in(one, "europe/somewhere", "20240310T100000"), local_time_to_ms(w));
}

TEST(Zones, NthWeekday) {
  struct Case {
    std::int64_t year, month, n;
    int weekday;
    std::optional<sys_days> want;
  };
  // Weekdays count from 0 for Monday to 6 for Sunday, and a negative n counts from the month's
  // end. February 2024 has four Mondays but a fifth Thursday, the 29th. std::chrono::year ends at
  // 32767, so the last Monday of that December must be found without stepping into the next year,
  // and 40000 must give none instead of wrapping. The INT64 extremes must not overflow.
  const Case cases[] = {
      {2024, 3, -1, 6, 2024y / 3 / 31}, {2024, 10, -1, 6, 2024y / 10 / 27}, {2024, 3, 2, 6, 2024y / 3 / 10},
      {2024, 4, 1, 0, 2024y / 4 / 1},   {2024, 4, 5, 0, 2024y / 4 / 29},    {2024, 2, 5, 0, std::nullopt},
      {2024, 2, 5, 3, 2024y / 2 / 29},  {2024, 2, 0, 0, std::nullopt},      {2024, 13, 1, 0, std::nullopt},
      {2024, 1, INT64_MAX, 0, std::nullopt}, {2024, 1, INT64_MIN, 0, std::nullopt},
      {32767, 12, -1, 0, 32767y / 12 / 25}, {40000, 1, 1, 0, std::nullopt},
      {INT64_MIN, 1, 1, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + " " + std::to_string(c.month) + " " + std::to_string(c.n));
    EXPECT_EQ(nth_weekday(c.year, c.month, c.n, c.weekday), c.want);
  }
}

// The C library's own reading of TZ is the reference for floating times.
std::optional<std::int64_t> libc_local_ms(const WallTime& w) {
  const std::chrono::year_month_day ymd{w.day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = w.seconds / 3600;
  tm.tm_min = w.seconds / 60 % 60;
  tm.tm_sec = w.seconds % 60;
  // -1 lets mktime decide whether summer time applies; 0 would declare the time to be standard
  // time and shift summer results by an hour.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // Leave out the hours that do not exist or exist twice: mktime guesses there.
  std::tm back{};
  localtime_r(&t, &back);
  // mktime moves a time inside a gap to one that exists, so converting back shows a different hour
  // or minute.
  if (back.tm_hour != w.seconds / 3600 || back.tm_min != w.seconds / 60 % 60) return std::nullopt;
  // If the instant an hour before or after shows the same date, hour and minute, the wall time
  // happens twice. On 27 October 2024 in Berlin, 00:30Z and 01:30Z both read 02:30, so either one
  // finds the other.
  for (int probe : {-3600, 3600}) {
    const std::time_t other = t + probe;
    std::tm o{};
    localtime_r(&other, &o);
    if (o.tm_hour == back.tm_hour && o.tm_min == back.tm_min && o.tm_mday == back.tm_mday) return std::nullopt;
  }
  return static_cast<std::int64_t>(t) * 1000;
}

TEST(LocalZone, FloatingTimesReadAsTheCLibraryReadsTz) {
  // localtime_r is not required to read TZ by itself, so it is loaded once before the first
  // conversion.
  tzset();
  int compared = 0;
  // Now, and the years after the zone files list their last change, where
  // the files' own rule takes over.
  std::vector<std::pair<sys_days, int>> walk;
  // The near years are walked in steps of 30 minutes to come close to the changes, the far ones in
  // steps of three hours to keep the run short.
  for (sys_days d = 2024y / 1 / 1; d < sys_days(2026y / 1 / 1); d += std::chrono::days(1)) walk.push_back({d, 1800});
  for (sys_days d = 2036y / 6 / 1; d < sys_days(2046y / 1 / 1); d += std::chrono::days(1)) walk.push_back({d, 3 * 3600});
  for (const auto& [d, step] : walk) {
    for (int s = 0; s < 86400; s += step) {
      const WallTime w{d, s, 0};
      const auto want = libc_local_ms(w);
      if (!want) continue;
      ++compared;
      ASSERT_EQ(local_time_to_ms(w), *want)
          << show_day(d) << " " << s << "s TZ=" << (std::getenv("TZ") ? std::getenv("TZ") : "");
    }
  }
  // The walks give 731 * 48 + 3501 * 8 = 63096 samples. The limit leaves room for skipped gaps and
  // repeats, but fails if libc_local_ms rejects so many that the loop proves little.
  EXPECT_GT(compared, 55000);
}

TEST(LocalZone, GapsTakeTheOffsetBeforeThemAndRepeatsTheEarlier) {
  struct Case {
    std::string_view zone, wall, utc;
  };
  // Lord Howe's gap is only half an hour, 02:00 to 02:30: 02:15 at +10:30 is 15:45Z on the day
  // before. Santiago skips from 00:00 to 01:00, so midnight at -04:00 gives 04:00Z, and its
  // repeated 23:30 is read with the earlier -03:00.
  const Case cases[] = {
      {"Europe/Berlin", "20240331T023000", "20240331T013000"},
      {"Europe/Berlin", "20241027T023000", "20241027T003000"},
      {"America/New_York", "20240310T023000", "20240310T073000"},
      {"America/New_York", "20241103T013000", "20241103T053000"},
      {"Australia/Lord_Howe", "20241006T021500", "20241005T154500"},  // +10:30 before the gap
      {"America/Santiago", "20240908T000000", "20240908T040000"},     // midnight does not exist
      {"America/Santiago", "20240406T233000", "20240407T023000"},     // 23:30 happens twice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::string(c.wall));
    PinnedZone pin(c.zone);
    EXPECT_EQ(local_time_to_ms(parse_date_value(c.wall)->wall), utc_ms(c.utc));
  }
  // A midnight that does not exist still gives the all-day event its day.
  PinnedZone pin("America/Santiago");
  const auto& e = only_event(parse_invitation(cal_text("DTSTART;VALUE=DATE:20240908\r\n")));
  EXPECT_EQ(e.start, utc_ms("20240908T040000"));
  // An all-day event without an end lasts a fixed 24 hours from its start, so this one ends at
  // 01:00 local time on 9 September, not at midnight.
  EXPECT_EQ(e.end, e.start + 86'400'000);
  EXPECT_FALSE(set_local_zone_for_tests("Not/A_Zone"));
}

TEST(Zones, LocalDateOfAnInstant) {
  struct Case {
    std::string_view zone, utc, day;
  };
  // Most cases sit on the edge of a day, where a wrong offset changes the date. 22:00Z on 30 June
  // 2060 is midnight in Berlin at +0200 but still 23:00 on 30 June at +0100. The instant before
  // 1970 is -1000 ms, which must round down to 31 December, not towards zero.
  const Case cases[] = {
      {"Europe/Berlin", "20240330T225959", "20240330"},   // 23:59:59 local
      {"Europe/Berlin", "20240330T230000", "20240331"},   // midnight before the spring change
      {"Europe/Berlin", "20241026T215959", "20241026"},   // summer time, one second to midnight
      {"America/New_York", "20240101T045959", "20231231"},
      {"Pacific/Kiritimati", "20240101T100000", "20240102"},
      {"Europe/Berlin", "20600630T220000", "20600701"},  // past the zone file's listed changes
      {"UTC", "19691231T235959", "19691231"},            // before 1970
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::string(c.utc));
    PinnedZone pin(c.zone);
    EXPECT_EQ(local_date_at(utc_ms(c.utc)), parse_date_value(c.day)->wall.day);
  }
}

// ---- the reader's own rules ----

TEST(Invitation, AttendeesOrganizerAndText) {
  const Invitation inv = parse_invitation(cal_text(
      "DTSTART:20240310T100000Z\r\n"
      "SUMMARY:Team\r\n meeting\\, part\\n2\r\n"
      "LOCATION:Room\\; 1\r\n"
      "ORGANIZER;CN=\"\":mailto:boss@example.com\r\n"
      "ATTENDEE;CN=\"Team, North: Sales\";PARTSTAT=ACCEPTED:MAILTO:north@example.com\r\n"
      "ATTENDEE:mailto:plain@example.com\r\n"
      "ATTENDEE;PARTSTAT=Tentative;PARTSTAT=DECLINED;CN=Ann:mailto:ann@example.com\r\n",
      "UID: a\\,b \r\n"));
  const CalendarEvent& e = only_event(inv);
  // The UID is trimmed, but its backslash stays: unescaping applies to text such as the title and
  // location, while the UID is kept as written.
  EXPECT_EQ(e.uid, "a\\,b");
  // Unfolding removes the line break and the one space after it, so the two words join. Only then
  // do the escapes turn into a comma and a newline.
  EXPECT_EQ(e.title, "Teammeeting, part\n2");
  EXPECT_EQ(e.location, "Room; 1");
  EXPECT_EQ(e.organizer_address, "boss@example.com");
  EXPECT_EQ(e.organizer_name, "boss@example.com");
  // A quoted CN may hold commas and colons without ending the parameter. Of two PARTSTATs the
  // first counts, its value is lowercased, and a missing one becomes needs-action. The mailto
  // prefix is removed in either letter case.
  EXPECT_EQ(e.attendees, (std::vector<Attendee>{{"Team, North: Sales", "north@example.com", "accepted"},
                                                {"", "plain@example.com", "needs-action"},
                                                {"Ann", "ann@example.com", "tentative"}}));
}

TEST(Invitation, StartsEndsAndDurations) {
  const std::int64_t start = utc_ms("20240310T100000");
  struct Case {
    std::string_view lines;
    std::int64_t length;
  };
  // A readable DTEND beats DURATION, an unreadable one gives way to it, and an end before the
  // start is raised to the start. 9223372036854775 seconds are 9223372036854775000 ms, just 807
  // below INT64_MAX, so the duration fits but adding the start would overflow, and the end stops
  // at INT64_MAX.
  const Case cases[] = {
      {"DURATION:PT1H30M\r\n", 5'400'000},
      {"DURATION:-PT1H\r\n", 0},
      {"DURATION:P1W2D\r\n", 9 * 86'400'000LL},
      {"DURATION:PT15\r\n", 0},                               // digits without a unit are ignored
      {"DURATION:1H\r\n", 0},                                 // no P: none
      {"DURATION:PT1H\r\nDURATION:PTxH\r\n", 0},              // a later unreadable one wins
      {"DURATION:P99999999999999999999W\r\n", 0},             // too big: unreadable
      {"DURATION:PT9223372036854775807S\r\n", 0},             // overflows in ms: unreadable
      {"DURATION:PT9223372036854775S\r\n", INT64_MAX - start},  // fits; the end saturates
      {"DTEND:20240310T090000Z\r\n", 0},                      // before the start
      {"DTEND:20240310T113000Z\r\nDURATION:PT1H\r\n", 5'400'000},
      {"DTEND:bad\r\nDURATION:PT1H\r\n", 3'600'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const auto& e = only_event(parse_invitation(cal_text("DTSTART:20240310T100000Z\r\n" + std::string(c.lines))));
    EXPECT_EQ(e.start, start);
    EXPECT_EQ(e.end - e.start, c.length);
    EXPECT_FALSE(e.all_day);
  }
  const auto& day = only_event(parse_invitation(cal_text("DTSTART;VALUE=DATE:20240310\r\n")));
  EXPECT_TRUE(day.all_day);
  EXPECT_EQ(day.start, local_time_to_ms(WallTime{2024y / 3 / 10, 0, 0}));
  EXPECT_EQ(day.end, day.start + 86'400'000);
  const auto& utc = only_event(parse_invitation(cal_text("DTSTART:20240310T100000Z\r\n")));
  ASSERT_TRUE(utc.zone);
  // A time ending in Z must still leave a zone on the event. July is used so that a fallback to a
  // local zone with summer time would show.
  EXPECT_EQ(wall_time_to_ms(WallTime{2024y / 7 / 1, 36000, 0}, false, utc.zone.get()), utc_ms("20240701T100000"));
  EXPECT_EQ(utc.local_start, (WallTime{2024y / 3 / 10, 36000, 0}));
}

TEST(Invitation, RecurrenceRules) {
  struct Case {
    std::string_view rrule;
    std::optional<RecurrenceRule> want;
  };
  // An UNTIL with only a date includes that whole day, so it reads as 23:59:59 local time, 86399
  // seconds after midnight.
  const std::int64_t until_local = local_time_to_ms(WallTime{2024y / 3 / 31, 86399, 0});
  // A by_day pair is ordinal and weekday, with 0 for no ordinal: -1SU gives {-1, 6}. Keys and FREQ
  // ignore letter case, but the lowercase "mo" is dropped. " TU" is accepted with its space, while
  // " 2" in a number list is not. A bad COUNT is ignored and a later one wins, whereas a bad
  // INTERVAL or UNTIL, or a trailing semicolon, discards the whole rule.
  const Case cases[] = {
      {"FREQ=WEEKLY;BYDAY=MO,WE", RecurrenceRule{"WEEKLY", 1, {}, {}, {{0, 0}, {0, 2}}, {}, {}}},
      {"freq=monthly;bymonthday=1,-1,x, 2;interval=2",
       RecurrenceRule{"MONTHLY", 2, {}, {}, {}, {}, {1, -1}}},
      {"FREQ=YEARLY;BYMONTH=1, 2;BYDAY=mo,-1SU, TU;COUNT=x",
       RecurrenceRule{"YEARLY", 1, {}, {}, {{-1, 6}, {0, 1}}, {1}, {}}},
      {"FREQ=DAILY;COUNT=3;COUNT=4", RecurrenceRule{"DAILY", 1, 4, {}, {}, {}, {}}},
      {"FREQ=DAILY;UNTIL=20240331", RecurrenceRule{"DAILY", 1, {}, until_local, {}, {}, {}}},
      {"FREQ=DAILY;UNTIL=20240331T235959Z",
       RecurrenceRule{"DAILY", 1, {}, utc_ms("20240331T235959"), {}, {}, {}}},
      {"FREQ=WEEKLY;", std::nullopt},
      {"FREQ=HOURLY", std::nullopt},
      {"FREQ=DAILY;INTERVAL=0", std::nullopt},
      {"FREQ=DAILY;INTERVAL=99999999999999999999", std::nullopt},
      {"FREQ=DAILY;UNTIL=2024", std::nullopt},
      {"INTERVAL=2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rrule);
    const auto& e = only_event(parse_invitation(cal_text("DTSTART:20240310T100000Z\r\nRRULE:" + std::string(c.rrule) + "\r\n")));
    EXPECT_EQ(e.rule, c.want);
  }
  // A rule that does not read also removes an earlier one.
  const auto& e = only_event(
      parse_invitation(cal_text("DTSTART:20240310T100000Z\r\nRRULE:FREQ=DAILY\r\nRRULE:FREQ=HOURLY\r\n")));
  EXPECT_FALSE(e.rule);
}

TEST(Invitation, ExdatesRecurrenceIdsAndSequence) {
  const std::string zone =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/X\r\nBEGIN:STANDARD\r\nDTSTART:20000101T000000\r\n"
      "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const Invitation inv = parse_invitation(
      "BEGIN:VCALENDAR\r\n" + zone + "BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20240305T100000Z\r\n"
      "EXDATE:20240312T100000Z,bad,20240319T100000Z\r\n"
      "EXDATE;VALUE=DATE:20240312\r\n"
      "EXDATE;TZID=Europe/X:20240326T110000,\r\n"
      "RECURRENCE-ID;TZID=Europe/X;X-NOTE=\"a,b\":20240312T100000\r\n"
      "SEQUENCE: 7 \r\nSTATUS:cancelled\r\nSTATUS:CONFIRMED\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n");
  const CalendarEvent& e = only_event(inv);
  // The three EXDATE lines add up in file order, and "bad" and the empty value after the last
  // comma are skipped without losing their neighbours. The date-only value becomes local midnight,
  // and 11:00 at +0100 becomes 10:00Z.
  EXPECT_EQ(e.exdates, (std::vector<std::int64_t>{utc_ms("20240312T100000"), utc_ms("20240319T100000"),
                                                  local_time_to_ms(WallTime{2024y / 3 / 12, 0, 0}),
                                                  utc_ms("20240326T100000")}));
  // The whole line is kept as written, parameters included, separately from the parsed instant.
  // The quoted comma must not disturb the split at the colon: 10:00 at +0100 gives 09:00Z below.
  EXPECT_EQ(e.recurrence_id_line, "RECURRENCE-ID;TZID=Europe/X;X-NOTE=\"a,b\":20240312T100000");
  EXPECT_EQ(e.recurrence_id, utc_ms("20240312T090000"));
  EXPECT_EQ(e.sequence, 7);
  EXPECT_TRUE(e.cancelled);  // never undone

  const auto& bad = only_event(parse_invitation(cal_text("DTSTART:20240305T100000Z\r\nRECURRENCE-ID:x\r\n")));
  // An unreadable value still leaves the line in place, so a filled recurrence_id_line does not
  // mean that recurrence_id is set.
  EXPECT_EQ(bad.recurrence_id_line, "RECURRENCE-ID:x");
  EXPECT_FALSE(bad.recurrence_id);
}

TEST(Invitation, ComponentsAndMethod) {
  // An alarm's SUMMARY and DESCRIPTION do not touch the event.
  auto inv = parse_invitation(cal_text(
      "SUMMARY:Real\r\nDTSTART:20240305T100000Z\r\nBEGIN:VALARM\r\nSUMMARY:Alarm\r\nTRIGGER:-PT5M\r\n"
      "END:VALARM\r\n"));
  EXPECT_EQ(only_event(inv).title, "Real");

  // Opening a second VEVENT discards the one still open, and the extra END:VEVENT then closes
  // nothing. Within "kept" the readable DTSTART makes up for the bad one, and the METHOD line
  // inside the event does not replace the calendar's own, which is trimmed and uppercased.
  inv = parse_invitation(
      "BEGIN:VCALENDAR\r\nMETHOD: cancel \r\n"
      "BEGIN:VEVENT\r\nUID:no-start\r\nEND:VEVENT\r\n"                          // no DTSTART
      "BEGIN:VEVENT\r\nDTSTART:20240305T100000Z\r\nEND:VEVENT\r\n"              // no UID
      "BEGIN:VEVENT\r\nUID:dropped\r\nDTSTART:20240305T100000Z\r\n"             // left open...
      "BEGIN:vevent\r\nUID:kept\r\nDTSTART:bad\r\nDTSTART:20240305T100000Z\r\nMETHOD:REQUEST\r\n"
      "END:VEVENT\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:open-at-end\r\nDTSTART:20240305T100000Z\r\n");
  EXPECT_EQ(inv.method, "CANCEL");
  ASSERT_EQ(inv.events.size(), 1u);
  EXPECT_EQ(inv.events[0].uid, "kept");
  EXPECT_TRUE(inv.events[0].cancelled);

  EXPECT_TRUE(parse_invitation("").events.empty());
  EXPECT_TRUE(parse_invitation("\xff\xfe garbage \0 :::;;;\"").events.empty());
}

TEST(Invitation, CapsWhatOneCalendarHolds) {
  std::string text = "BEGIN:VCALENDAR\r\n";
  // Ten more events than allowed: the surplus is dropped, and the calendar as a whole is still
  // accepted.
  for (std::size_t i = 0; i < max_calendar_events + 10; ++i)
    text += "BEGIN:VEVENT\r\nUID:" + std::to_string(i) + "\r\nDTSTART:20240305T100000Z\r\nEND:VEVENT\r\n";
  EXPECT_EQ(parse_invitation(text).events.size(), max_calendar_events);

  std::string many = "DTSTART:20240305T100000Z\r\nEXDATE:";
  // The values are identical, yet the list is expected to reach its cap, so duplicates are stored
  // and count towards it. The same holds for the repeated attendee below.
  for (std::size_t i = 0; i < max_event_exdates + 5; ++i) many += "20240305T100000Z,";
  many += "\r\n";
  for (std::size_t i = 0; i < max_event_attendees + 5; ++i) many += "ATTENDEE:mailto:a@example.com\r\n";
  const auto& e = only_event(parse_invitation(cal_text(many)));
  EXPECT_EQ(e.exdates.size(), max_event_exdates);
  EXPECT_EQ(e.attendees.size(), max_event_attendees);

  // Lines past the cap are not read: the event never closes.
  std::string long_text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nDTSTART:20240305T100000Z\r\n";
  // This loop alone adds max_calendar_lines lines after the four above, which puts END:VEVENT
  // beyond the cap, and an event that is never closed is not returned.
  for (std::size_t i = 0; i < max_calendar_lines; ++i) long_text += "X:1\r\n";
  long_text += "END:VEVENT\r\n";
  EXPECT_TRUE(parse_invitation(long_text).events.empty());
}

}  // namespace
}  // namespace pelgo
