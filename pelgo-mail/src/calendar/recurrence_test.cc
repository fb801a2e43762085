/*
 * Feeds small calendar texts through parse_invitation and compares the start times that
 * expand_recurrence returns for a range, in milliseconds since the epoch, with expected lists.
 * Most expectations are written out here as UTC wall times, while one test takes them from a
 * Python script run as a separate process. The wording test skips the parser and builds its rules
 * by hand. The calls share no state, so each case stands alone.
 */
#include <gtest/gtest.h>

#include "calendar/calendar.h"
#include "calendar/test_util.h"
#include "support/process.h"
#include "util/json.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using testing::cal_text;
using testing::read_testdata;
using testing::utc_ms;

constexpr std::int64_t day_ms = 86'400'000;

CalendarEvent event_of(const std::string& props) {
  // The size check does not stop the caller, so a parse that yields no event goes on with a
  // default event instead of calling front() on an empty list.
  const Invitation inv = parse_invitation(cal_text(props));
  EXPECT_EQ(inv.events.size(), 1u);
  return inv.events.empty() ? CalendarEvent{} : inv.events.front();
}

std::vector<std::int64_t> utc_list(std::initializer_list<std::string_view> walls) {
  std::vector<std::int64_t> out;
  for (auto w : walls) out.push_back(utc_ms(w));
  return out;
}

// The New York zone with its history, as the RFC examples use it.
std::string ny_zone() {
  const std::string text = read_testdata("rfc5545-history-zone.ics");
  const auto begin = text.find("BEGIN:VTIMEZONE");
  // The 15 is the length of the searched text: 13 characters and the CRLF. The block thus keeps
  // its last line end and can be put straight before BEGIN:VEVENT. The search matches only if the
  // file has CRLF line ends.
  const auto end = text.find("END:VTIMEZONE\r\n") + 15;
  return text.substr(begin, end - begin);
}

TEST(RecurrenceOracle, AgreesWithDateutilOnTheRfcExamples) {
  std::string output;
  // The script prints its cases as JSON on its output. If it fails, that same output is the
  // message shown, and nothing after this runs.
  ASSERT_EQ(pelgo::testing::run_command(
                {PELGO_SYSTEM_PYTHON, std::string(CALENDAR_TESTDATA) + "/rrule_oracle.py"}, &output),
            0)
      << output;
  auto cases = json_parse_strict(output);
  ASSERT_TRUE(cases) << cases.error();
  const std::string zone = ny_zone();
  for (const Json& c : *cases) {
    const std::string rrule = c["rrule"].get<std::string>();
    SCOPED_TRACE(c["dtstart"].get<std::string>() + " " + rrule);
    // The zone block goes ahead of the event, so the TZID on DTSTART names a definition within the
    // same calendar.
    const Invitation inv = parse_invitation("BEGIN:VCALENDAR\r\n" + zone +
                                            "BEGIN:VEVENT\r\nUID:x\r\nDTSTART;TZID=America/New_York:" +
                                            c["dtstart"].get<std::string>() + "\r\nRRULE:" + rrule +
                                            "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    ASSERT_EQ(inv.events.size(), 1u);
    const auto want = c["starts"].get<std::vector<std::int64_t>>();
    // 40 * 366 days is a little over 40 years, and the end is counted from the event's own start
    // because each case has a different DTSTART.
    auto got = expand_recurrence(inv.events[0], inv.events[0].start, inv.events[0].start + 40 * 366 * day_ms, {});
    // The script's list may be only the beginning of a longer series, so extra starts are cut off.
    // Too few starts are not padded and still fail the comparison.
    if (got.size() > want.size()) got.resize(want.size());
    EXPECT_EQ(got, want);
  }
}

TEST(Recurrence, SingleEventsOverlapTheRange) {
  // The range is half open: `from` belongs to it and `to` does not. An event counts when it
  // overlaps the range, even if it starts earlier, so 23:00 plus one hour and one second is in by
  // that one second.
  const std::int64_t from = utc_ms("20240304T000000"), to = from + day_ms;
  struct Case {
    std::string_view props;
    std::size_t count;
  };
  const Case cases[] = {
      {"DTSTART:20240304T000000Z\r\n", 1},                         // length 0 at `from`
      {"DTSTART:20240305T000000Z\r\n", 0},                         // at `to`
      {"DTSTART:20240303T230000Z\r\nDURATION:PT1H\r\n", 0},       // ends at `from`
      {"DTSTART:20240303T230000Z\r\nDURATION:PT1H1S\r\n", 1},
      {"DTSTART:20240304T100000Z\r\nEXDATE:20240304T100000Z\r\n", 1},  // no rule: no EXDATE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props);
    // The skip list names 10:00 on the 4th, which is the start of the last case. That case still
    // expects one result, so without a rule the skip list has no effect, just like EXDATE.
    EXPECT_EQ(expand_recurrence(event_of(std::string(c.props)), from, to, {utc_ms("20240304T100000")}).size(),
              c.count);
  }
}

TEST(Recurrence, DeparturesAndLimits) {
  // All cases share the year 2024 as their range, so what a rule gives from 2025 on does not show
  // up in the lists.
  const std::int64_t from = utc_ms("20240101T000000"), to = utc_ms("20250101T000000");
  struct Case {
    std::string_view dtstart, rule, extra;
    std::vector<std::int64_t> want;
    std::size_t first = 0;  // compare only the first few when not zero
  };
  // A month that lacks the wanted day is passed over and does not use up COUNT: day 31 gives
  // March, May and July, and 5MO gives 29 April, 29 July and 30 September. With
  // BYMONTH=13,5;BYMONTHDAY=20 the month 13 is dropped and the day comes from DTSTART, hence 1 May
  // and not 20 May.
  const Case cases[] = {
      // COUNT counts the excluded instance too.
      {"20240304T100000Z", "FREQ=DAILY;COUNT=3", "EXDATE:20240305T100000Z\r\n",
       utc_list({"20240304T100000", "20240306T100000"})},
      // The week's Monday lies before DTSTART and is not counted.
      {"20240306T100000Z", "FREQ=WEEKLY;BYDAY=FR,MO;COUNT=3", "",
       utc_list({"20240308T100000", "20240311T100000", "20240315T100000"})},
      // MONTHLY BYDAY without a number: the first such weekday only.
      {"20240304T100000Z", "FREQ=MONTHLY;BYDAY=MO;COUNT=3", "",
       utc_list({"20240304T100000", "20240401T100000", "20240506T100000"})},
      {"20240329T100000Z", "FREQ=MONTHLY;BYDAY=-1FR;COUNT=2", "", utc_list({"20240329T100000", "20240426T100000"})},
      {"20240301T100000Z", "FREQ=MONTHLY;BYDAY=5MO;COUNT=3", "",
       utc_list({"20240429T100000", "20240729T100000", "20240930T100000"})},
      {"20240331T100000Z", "FREQ=MONTHLY;COUNT=3", "",
       utc_list({"20240331T100000", "20240531T100000", "20240731T100000"})},
      {"20240331T100000Z", "FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=3", "",
       utc_list({"20240331T100000", "20240430T100000", "20240531T100000"})},
      {"20240331T100000Z", "FREQ=MONTHLY;BYMONTHDAY=0", "", {}},
      // YEARLY: BYMONTH in date order, and only the first BYDAY entry.
      {"20240101T100000Z", "FREQ=YEARLY;BYMONTH=3,1;COUNT=2", "", utc_list({"20240101T100000", "20240301T100000"})},
      {"20240101T100000Z", "FREQ=YEARLY;BYMONTH=5;BYDAY=2SU,-1SU", "", utc_list({"20240512T100000"})},
      {"20240101T100000Z", "FREQ=YEARLY;BYMONTH=13,5;BYMONTHDAY=20", "", utc_list({"20240501T100000"})},
      // A duplicated entry gives the occurrence twice.
      {"20240304T100000Z", "FREQ=WEEKLY;BYDAY=MO,MO;COUNT=2", "", utc_list({"20240304T100000", "20240304T100000"})},
      // UNTIL keeps an occurrence exactly at it; COUNT and UNTIL: the first to end.
      {"20240304T100000Z", "FREQ=DAILY;UNTIL=20240306T100000Z", "",
       utc_list({"20240304T100000", "20240305T100000", "20240306T100000"})},
      {"20240304T100000Z", "FREQ=DAILY;UNTIL=20240310T100000Z;COUNT=2", "",
       utc_list({"20240304T100000", "20240305T100000"})},
      {"20240304T100000Z", "FREQ=DAILY;UNTIL=20240305T100000Z;COUNT=5", "",
       utc_list({"20240304T100000", "20240305T100000"})},
      // 6000 days before the range: the 5000-period walk never reaches it.
      {"20070909T100000Z", "FREQ=DAILY", "", {}},
      {"20100909T100000Z", "FREQ=DAILY", "", utc_list({"20240101T100000", "20240102T100000"}), 2},
      // Overflowing periods end the walk quietly.
      {"20240304T100000Z", "FREQ=DAILY;INTERVAL=9223372036854775807", "", utc_list({"20240304T100000"})},
      {"20240304T100000Z", "FREQ=YEARLY;INTERVAL=40000", "", utc_list({"20240304T100000"})},
      {"20240304T100000Z", "FREQ=MONTHLY;BYDAY=9223372036854775807MO", "", {}},
      {"20240304T100000Z", "FREQ=DAILY;COUNT=0", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dtstart) + " " + std::string(c.rule));
    const CalendarEvent e =
        event_of("DTSTART:" + std::string(c.dtstart) + "\r\nRRULE:" + std::string(c.rule) + "\r\n" + std::string(c.extra));
    // Without this check a lost rule could go unnoticed: the case from 2007 wants an empty list,
    // and a single event in 2007 would give one too.
    ASSERT_TRUE(e.rule);
    auto got = expand_recurrence(e, from, to, {});
    // Only a longer list is cut, so a result with fewer than `first` starts still fails.
    if (c.first != 0 && got.size() > c.first) got.resize(c.first);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Recurrence, SkipListAndRangeStart) {
  // The instance on the 6th runs until 11:00, so it is still going on when the range opens at
  // 10:30 and is returned with its own start of 10:00. The 4th and 5th are over by then, and the
  // 7th is on the skip list.
  const CalendarEvent e = event_of("DTSTART:20240304T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=5\r\n");
  // The walk starts at DTSTART: COUNT still ends it on the 8th.
  EXPECT_EQ(expand_recurrence(e, utc_ms("20240306T103000"), utc_ms("20240401T000000"), {utc_ms("20240307T100000")}),
            utc_list({"20240306T100000", "20240308T100000"}));
}

TEST(Recurrence, UtcStaysUtcAndFloatingStaysLocal) {
  // Across the local zone's changes in spring and autumn, whatever TZ is.
  const std::int64_t from = utc_ms("20240101T000000"), to = utc_ms("20250101T000000");
  const CalendarEvent utc = event_of("DTSTART:20240101T090000Z\r\nRRULE:FREQ=WEEKLY\r\n");
  // Seconds since the epoch modulo 86400 give the UTC time of day, which must stay at 32400, or
  // 09:00, for each week.
  for (std::int64_t s : expand_recurrence(utc, from, to, {})) EXPECT_EQ((s / 1000) % 86400, 9 * 3600);
  const CalendarEvent floating = event_of("DTSTART:20240101T090000\r\nRRULE:FREQ=WEEKLY\r\n");
  const auto starts = expand_recurrence(floating, local_time_to_ms(WallTime{2024y / 1 / 1, 0, 0}),
                                        local_time_to_ms(WallTime{2025y / 1 / 1, 0, 0}), {});
  // 1 January 2024 is a Monday, and 52 weeks later is 30 December, so the year holds 53 starts.
  // The range bounds are local midnights as well, which keeps this count the same in any zone.
  ASSERT_EQ(starts.size(), 53u);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // The weeks are added to the calendar date and the result is turned into milliseconds
    // afterwards. Adding 7 * 86400 seconds to the first start would be an hour off after a clock
    // change.
    const WallTime wall{std::chrono::sys_days(2024y / 1 / 1) + std::chrono::days(7 * i), 9 * 3600, 0};
    EXPECT_EQ(starts[i], local_time_to_ms(wall));
  }
  // All-day events are local midnights.
  const CalendarEvent day = event_of("DTSTART;VALUE=DATE:20240330\r\nRRULE:FREQ=DAILY;COUNT=3\r\n");
  // The three days are 30 and 31 March and 1 April. Many European zones change their clocks on 31
  // March 2024, so steps of 24 hours would miss the last midnight there.
  const auto days = expand_recurrence(day, local_time_to_ms(WallTime{2024y / 1 / 1, 0, 0}), to, {});
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[2], local_time_to_ms(WallTime{2024y / 4 / 1, 0, 0}));
}

TEST(Recurrence, CandidateCapBoundsHostileRules) {
  // With the loop below the rule holds 2001 entries for Monday, and each gives its own occurrence,
  // so one week alone yields 2001 starts.
  std::string by_day = "FREQ=WEEKLY;BYDAY=MO";
  for (int i = 0; i < 2000; ++i) by_day += ",MO";
  const CalendarEvent e = event_of("DTSTART:20240304T100000Z\r\nRRULE:" + by_day + "\r\n");
  // The rule has neither COUNT nor UNTIL and the range has practically no end, so only the cap can
  // stop the walk. As the candidates all lie in the range, the size of the result equals the cap
  // exactly.
  const auto got = expand_recurrence(e, 0, INT64_MAX, {});
  EXPECT_EQ(got.size(), max_expansion_candidates);
}

TEST(Recurrence, Wording) {
  struct Case {
    RecurrenceRule rule;
    std::string_view want;
  };
  // Days are numbered from 0 for Monday to 6 for Sunday, as the cases {0} and {5, 6} show.
  auto rule = [](std::string freq, std::int64_t interval, std::vector<int> days = {}) {
    RecurrenceRule r;
    r.freq = std::move(freq);
    r.interval = interval;
    for (int d : days) r.by_day.push_back({0, d});
    return r;
  };
  // Weekday names appear only for a weekly rule with interval 1. With interval 2, or for a monthly
  // rule, the day list is left out of the sentence, and an unknown frequency is worded as yearly.
  const Case cases[] = {
      {rule("DAILY", 1), "every day"},
      {rule("DAILY", 3), "every 3 days"},
      {rule("WEEKLY", 1, {0}), "every Monday"},
      {rule("WEEKLY", 1, {0, 1, 4}), "every Monday, Tuesday and Friday"},
      {rule("WEEKLY", 1, {5, 6}), "every Saturday and Sunday"},
      {rule("WEEKLY", 1, {2, 2}), "every Wednesday and Wednesday"},
      {rule("WEEKLY", 2, {0}), "every 2 weeks"},
      {rule("WEEKLY", 1), "every week"},
      {rule("MONTHLY", 1, {0}), "every month"},
      {rule("YEARLY", 10), "every 10 years"},
      {rule("SOMETIMES", 1), "every year"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_recurrence(c.rule), c.want);
}

}  // namespace
}  // namespace pelgo
