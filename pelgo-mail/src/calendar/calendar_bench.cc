// The agenda over a realistic store: 2000 invitations in the shapes
// Exchange and Google send, a fifth of them recurring (some daily for ten
// years), expanded for the window's 15 days; and one hostile invitation.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "calendar/calendar.h"

namespace pelgo {
namespace {

constexpr std::int64_t day_ms = 86'400'000;
// 2026-12-14 23:00 UTC: local midnight in Berlin, where the zones are.
constexpr std::int64_t window_from = 1'797'289'200'000;
constexpr std::int64_t window_to = window_from + 15 * day_ms;

// Writes an instant's UTC fields without a "Z", so the reader takes them as wall time in whatever
// zone the line names. For example, window_from becomes 20261214T230000. Fractions of a second are
// dropped.
std::string wall(std::int64_t ms) {
  const std::chrono::sys_seconds t{std::chrono::seconds(ms / 1000)};
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// The lines end in CR LF, so the result can be pasted between other properties as it is.
std::string attendees(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=Person Number " + std::to_string(i) +
           ":mailto:person" + std::to_string(i) + "@example.com\r\n";
  return out;
}

// `rule` must be empty or whole lines ending in CR LF, because UID follows it directly. DTEND
// equals DTSTART, so these meetings have no length. The text also exercises a quoted CN with a
// comma, a description folded in the middle of a word, and a nested VALARM. The number in the UID
// keeps invitations from counting as copies of one another.
std::string exchange(int i, const std::string& start, const std::string& rule) {
  return "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nPRODID:Microsoft Exchange Server 2010\r\nVERSION:2.0\r\n"
         "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
         "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\n"
         "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
         "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
         "BEGIN:VEVENT\r\nORGANIZER;CN=\"Berg, Anna\":mailto:anna.berg@example.com\r\n" +
         attendees(6) +
         "DESCRIPTION;LANGUAGE=de-DE:Hallo zusammen\\,\\n\\nwie besprochen treffen wir uns zur Abstimmung der n\r\n"
         " ächsten Schritte. Bitte bringt die Zahlen aus dem letzten Quartal mit.\\n\\nViele Grüße\\nAnna\\n\r\n" +
         rule + "UID:040000008200E00074C5B7101A82E0080000000" + std::to_string(i) +
         "\r\nSUMMARY;LANGUAGE=de-DE:Abstimmung " + std::to_string(i) +
         "\r\nDTSTART;TZID=W. Europe Standard Time:" + start + "\r\nDTEND;TZID=W. Europe Standard Time:" + start +
         "\r\nCLASS:PUBLIC\r\nPRIORITY:5\r\nDTSTAMP:20261201T091500Z\r\nTRANSP:OPAQUE\r\nSTATUS:CONFIRMED\r\n"
         "SEQUENCE:0\r\nLOCATION;LANGUAGE=de-DE:Raum 4\r\nX-MICROSOFT-CDO-APPT-SEQUENCE:0\r\n"
         "X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\r\nX-MICROSOFT-CDO-INTENDEDSTATUS:BUSY\r\n"
         "BEGIN:VALARM\r\nDESCRIPTION:REMINDER\r\nTRIGGER;RELATED=START:-PT15M\r\nACTION:DISPLAY\r\nEND:VALARM\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The same duties in another property order, with offsets before DTSTART in the zone blocks. The
// alarm has its own SUMMARY after the event's, which would replace the title if nested blocks were
// read as part of the event.
std::string google(int i, const std::string& start, const std::string& rule) {
  return "BEGIN:VCALENDAR\r\nPRODID:-//Google Inc//Google Calendar 70.9054//EN\r\nVERSION:2.0\r\n"
         "CALSCALE:GREGORIAN\r\nMETHOD:REQUEST\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
         "X-LIC-LOCATION:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
         "TZNAME:CEST\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
         "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
         "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\n"
         "DTSTART;TZID=Europe/Berlin:" + start + "\r\nDTEND;TZID=Europe/Berlin:" + start + "\r\n" + rule +
         "DTSTAMP:20261201T120000Z\r\nORGANIZER;CN=Jonas Keller:mailto:jonas.keller@example.org\r\n"
         "UID:" + std::to_string(i) + "kq2l0v9s3c1m8d4r6t5b2n0ap@google.com\r\n" + attendees(4) +
         "CREATED:20261201T115900Z\r\nDESCRIPTION:Bitte die Liste mitbringen\\, danke!\\n\\n-::~:~::~:~:~:~:~:~:~:~\r\n"
         " :~:~:~::~:~::-\\nJoin with Google Meet: https://meet.example.org/abc-defg-hij\\n\r\n"
         "LAST-MODIFIED:20261201T120000Z\r\nLOCATION:\r\nSEQUENCE:0\r\nSTATUS:CONFIRMED\r\n"
         "SUMMARY:Stand " + std::to_string(i) + "\r\nTRANSP:OPAQUE\r\nBEGIN:VALARM\r\nACTION:EMAIL\r\n"
         "DESCRIPTION:This is an event reminder\r\nSUMMARY:Alarm notification\r\n"
         "ATTENDEE:mailto:jonas.keller@example.org\r\nTRIGGER:-P0DT0H30M0S\r\nEND:VALARM\r\nEND:VEVENT\r\n"
         "END:VCALENDAR\r\n";
}

std::vector<StoredInvite> store() {
  std::vector<StoredInvite> out;
  for (int i = 0; i < 2000; ++i) {
    std::string rule;
    // 7919 leaves 119 when divided by 120 and shares no factor with it, so the starts cover 120
    // different days, from 60 before the window's start to 59 after. For i = 1 the remainder is
    // 119, which is 59 days after. The LL suffix makes the product 64 bits wide.
    std::int64_t start = window_from - 60 * day_ms + (i * 7919LL % 120) * day_ms + 9 * 3'600'000;
    // One in five recurs, 400 in all, and i / 5 % 4 deals them out evenly, 100 to each kind of
    // rule.
    if (i % 5 == 0) {
      switch (i / 5 % 4) {
        case 0:  // daily for ten years
          // About 3650 daily dates lie before the window, which makes this the longest run-up in
          // the store. i % 7 shifts the first day.
          start = window_from - 3650 * day_ms + 8 * 3'600'000 + (i % 7) * day_ms;
          rule = "RRULE:FREQ=DAILY\r\n";
          break;
        case 1:
          start -= 400 * day_ms;
          // This case falls on i = 5, 25, 45 and so on, all odd, so the text comes from
          // exchange(), whose VTIMEZONE defines the zone that EXDATE names.
          rule = "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;INTERVAL=1\r\nEXDATE;TZID=W. Europe Standard Time:" +
                 wall(start + 7 * day_ms) + "\r\n";
          break;
        case 2:
          start -= 900 * day_ms;
          rule = "RRULE:FREQ=MONTHLY;BYDAY=2TU\r\n";
          break;
        default:
          start -= 200 * day_ms;
          // UNTIL lies two years past the window, so the limit is read and compared but does not
          // end the series early.
          rule = "RRULE:FREQ=WEEKLY;UNTIL=20281231T000000Z;BYDAY=TH\r\n";
      }
    }
    const std::string body = i % 2 ? exchange(i, wall(start), rule) : google(i, wall(start), rule);
    // Messages are spread over three accounts, and their dates step back one minute at a time, so
    // no two are equal.
    out.push_back({"acc:" + std::to_string(i % 3) + ":" + std::to_string(i), "acc" + std::to_string(i % 3), body,
                   window_from - i * 60'000LL});
  }
  return out;
}

void BM_AgendaWindow(benchmark::State& state) {
  (void)set_local_zone_for_tests("Europe/Berlin");
  // The zone is pinned and the store built before the loop, so neither is timed and the result
  // does not depend on the computer's own zone.
  const std::vector<StoredInvite> invites = store();
  std::size_t count = 0;
  for (auto _ : state) {
    const auto occ = occurrences_in_range(invites, window_from, window_to);
    count = occ.size();
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(occ.data());
  }
  // Reports how many occurrences the last pass found, so that a change in speed can be told from a
  // change in the result.
  state.counters["occurrences"] = static_cast<double>(count);
}
BENCHMARK(BM_AgendaWindow)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

// Builds one calendar that goes past several of the reader's limits: 400 observances where a zone
// keeps 200, and 20,000 EXDATEs where an event keeps 10,000. Its events then strain the expansion
// in different ways.
StoredInvite hostile() {
  std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Z\r\n";
  for (std::size_t i = 0; i < 400; ++i)
    zone += "BEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
            "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=" + std::to_string(i % 12 + 1) + "\r\nEND:STANDARD\r\n";
  zone += "END:VTIMEZONE\r\n";
  std::string exdates = "EXDATE;TZID=Z:";
  // The dates step back one second at a time from the window's start, so they are all different
  // and cover about five and a half hours.
  for (int i = 0; i < 20'000; ++i) exdates += wall(window_from - i * 1000LL) + ",";
  std::string by_day = "MO";
  // Thousands of repeated weekdays, and month days below, measure what duplicate entries cost in
  // an expansion.
  for (int i = 0; i < 3000; ++i) by_day += ",TU";
  std::string month_days = "1";
  for (int i = 0; i < 3100; ++i) month_days += "," + std::to_string(i % 31 + 1);
  // FREQ=SECONDLY is refused by read_rule, which leaves that event without a rule. The daily
  // series from year 1 has about 740,000 dates before the window, more than
  // max_expansion_candidates allows. The other three start near enough to reach the window.
  const std::string body =
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n" + zone +
      "BEGIN:VEVENT\r\nUID:every-second\r\nDTSTART;TZID=Z:00010101T000000\r\n"
      "RRULE:FREQ=SECONDLY;COUNT=1000000000\r\n" + exdates + "\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:daily-from-year-one\r\nDTSTART;TZID=Z:00010101T000000\r\nRRULE:FREQ=DAILY\r\n" +
      exdates + "\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:daily-near\r\nDTSTART;TZID=Z:" + wall(window_from - 4000 * day_ms) +
      "\r\nRRULE:FREQ=DAILY\r\n" + exdates + "\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:weekly-many-days\r\nDTSTART;TZID=Z:" + wall(window_from - 2 * day_ms) +
      "\r\nRRULE:FREQ=WEEKLY;BYDAY=" + by_day + "\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:monthly-many-days\r\nDTSTART;TZID=Z:" + wall(window_from - 3000 * day_ms) +
      "\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=" + month_days +
      "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return {"h:1:1", "h", body, 0};
}

void BM_HostileInvitation(benchmark::State& state) {
  (void)set_local_zone_for_tests("Europe/Berlin");
  const std::vector<StoredInvite> invites = {hostile()};
  for (auto _ : state) {
    const auto occ = occurrences_in_range(invites, window_from, window_to);
    benchmark::DoNotOptimize(occ.data());
  }
}
// Fewer repetitions than the benchmark above; here too just the aggregates are printed.
BENCHMARK(BM_HostileInvitation)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace pelgo

BENCHMARK_MAIN();
