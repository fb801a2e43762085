/*
 * Runs occurrences_in_range over calendar texts built in memory and checks which occurrences come
 * back. Texts are put together by event() and calendar(), stored invitations list them with
 * message, account and date, and seen() cuts each result down to title, message and start. The
 * cases cover the choice between copies of one UID, cancellations and changed occurrences, and the
 * edges and order of the range. Nothing is shared between tests but the constant window.
 */
#include <gtest/gtest.h>

#include "calendar/calendar.h"
#include "calendar/test_util.h"

namespace pelgo {
namespace {

using testing::utc_ms;

// An empty method leaves the METHOD line out altogether, which is itself a case under test.
std::string calendar(std::string_view method, std::string_view events) {
  std::string text = "BEGIN:VCALENDAR\r\n";
  if (!method.empty()) text += "METHOD:" + std::string(method) + "\r\n";
  return text + std::string(events) + "END:VCALENDAR\r\n";
}

// `extra` goes straight before END:VEVENT, so it must be whole lines ending in CR LF. The fixed
// DURATION gives these events a length of one hour.
std::string event(std::string_view uid, std::string_view title, std::string_view start, std::string_view extra = "") {
  return "BEGIN:VEVENT\r\nUID:" + std::string(uid) + "\r\nSUMMARY:" + std::string(title) + "\r\nDTSTART:" +
         std::string(start) + "\r\nDURATION:PT1H\r\nORGANIZER;CN=Org:mailto:org@example.com\r\n" +
         std::string(extra) + "END:VEVENT\r\n";
}

// The window opens at midnight on 4 March 2024, and its end is exclusive.
const std::int64_t from = utc_ms("20240304T000000");
const std::int64_t to = from + 1'296'000'000;  // 15 days

struct Seen {
  std::string title, message;
  std::int64_t start;
  bool operator==(const Seen&) const = default;
};

// Vectors of Seen compare whole, so an expectation fixes the number and the order of results as
// well as their fields.
std::vector<Seen> seen(const std::vector<StoredInvite>& invites) {
  std::vector<Seen> out;
  for (const Occurrence& o : occurrences_in_range(invites, from, to)) out.push_back({o.title, o.message, o.start});
  return out;
}

TEST(Agenda, WhichCopyCounts) {
  const std::string v0 = calendar("REQUEST", event("m", "v0", "20240305T100000Z", "SEQUENCE:0\r\n"));
  const std::string v1 = calendar("REQUEST", event("m", "v1", "20240306T100000Z", "SEQUENCE:1\r\n"));
  // v1 has the older message date (1 against 2), so winning here shows that SEQUENCE is weighed
  // before the date.
  const std::vector<Seen> want_v1 = {{"v1", "b", utc_ms("20240306T100000")}};
  // Highest SEQUENCE, whatever the order.
  EXPECT_EQ(seen({{"a", "acc", v0, 2}, {"b", "acc", v1, 1}}), want_v1);
  EXPECT_EQ(seen({{"b", "acc", v1, 1}, {"a", "acc", v0, 2}}), want_v1);
  // Equal SEQUENCE: the newer message; equal dates too: the later in the list.
  const std::string v0b = calendar("REQUEST", event("m", "v0b", "20240307T100000Z"));
  // v0b has no SEQUENCE, which reads as 0 and so ties with v0. Date 9 then beats 5.
  EXPECT_EQ(seen({{"b", "acc", v0b, 9}, {"a", "acc", v0, 5}}), (std::vector<Seen>{{"v0b", "b", utc_ms("20240307T100000")}}));
  EXPECT_EQ(seen({{"a", "acc", v0, 5}, {"b", "acc", v0b, 5}}), (std::vector<Seen>{{"v0b", "b", utc_ms("20240307T100000")}}));
  // The same invitation in two accounts: once, from the newer message.
  const auto both = occurrences_in_range({{"a1:1:1", "a1", v0, 3}, {"a2:2:2", "a2", v0, 4}}, from, to);
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].account, "a2");
  EXPECT_EQ(both[0].message, "a2:2:2");
  EXPECT_EQ(both[0].organizer, "Org");
  EXPECT_EQ(both[0].end - both[0].start, 3'600'000);
}

TEST(Agenda, CancellationsAndMethods) {
  // COUNT=5 from 4 March gives 10:00 on the 4th to the 8th, all within the window.
  const std::string series =
      calendar("REQUEST", event("s", "Series", "20240304T100000Z", "SEQUENCE:1\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"));
  const std::string cancel_same = calendar("CANCEL", event("s", "Series", "20240304T100000Z", "SEQUENCE:1\r\n"));
  const std::string cancel_lower = calendar("CANCEL", event("s", "Series", "20240304T100000Z", "SEQUENCE:0\r\n"));
  // A cancellation with an equal SEQUENCE takes the series away; one with a lower SEQUENCE does
  // nothing, although its message is newer.
  EXPECT_TRUE(seen({{"a", "x", series, 1}, {"b", "x", cancel_same, 2}}).empty());
  EXPECT_EQ(seen({{"a", "x", series, 1}, {"b", "x", cancel_lower, 2}}).size(), 5u);

  // The third occurrence moved; then the same change cancelled.
  const std::string moved = calendar(
      "REQUEST", event("s", "Moved", "20240306T150000Z", "SEQUENCE:2\r\nRECURRENCE-ID:20240306T100000Z\r\n"));
  // STATUS cancels this one date from within a REQUEST, whereas METHOD:CANCEL marks the events of
  // a whole calendar.
  const std::string dropped = calendar("REQUEST", event("s", "Series", "20240306T100000Z",
                                                        "SEQUENCE:2\r\nRECURRENCE-ID:20240306T100000Z\r\n"
                                                        "STATUS:CANCELLED\r\n"));
  const auto with_move = seen({{"a", "x", series, 1}, {"b", "x", moved, 2}});
  ASSERT_EQ(with_move.size(), 5u);
  EXPECT_EQ(with_move[1], (Seen{"Series", "a", utc_ms("20240305T100000")}));
  // The change replaces the 10:00 start it names, so the total stays at five, and 15:00 on the 6th
  // still sorts before the 7th.
  EXPECT_EQ(with_move[2], (Seen{"Moved", "b", utc_ms("20240306T150000")}));
  EXPECT_EQ(with_move[3], (Seen{"Series", "a", utc_ms("20240307T100000")}));
  const auto with_drop = seen({{"a", "x", series, 1}, {"b", "x", dropped, 2}});
  EXPECT_EQ(with_drop.size(), 4u);
  for (const Seen& s : with_drop) EXPECT_NE(s.start, utc_ms("20240306T100000"));
  // A cancelled series takes its changed occurrence with it; an orphan change shows.
  EXPECT_TRUE(seen({{"a", "x", series, 1}, {"b", "x", moved, 2}, {"c", "x", cancel_same, 3}}).empty());
  EXPECT_EQ(seen({{"b", "x", moved, 2}}).size(), 1u);

  // Only REQUEST, PUBLISH, CANCEL and no METHOD are read.
  for (std::string_view m : {"REPLY", "COUNTER", "REFRESH", "ADD"})
    EXPECT_TRUE(seen({{"a", "x", calendar(m, event("r", "R", "20240305T100000Z")), 1}}).empty()) << m;
  // Lower-case "request" passes because parse_invitation upper-cases the method.
  for (std::string_view m : {"", "PUBLISH", "request"})
    EXPECT_EQ(seen({{"a", "x", calendar(m, event("r", "R", "20240305T100000Z")), 1}}).size(), 1u) << m;
}

TEST(Agenda, RangeEdgesAndOrder) {
  // Zero has no length and starts exactly at `from`, so it counts. Before ends exactly at `from`,
  // so it does not overlap the window.
  const std::string zero = "BEGIN:VEVENT\r\nUID:z\r\nSUMMARY:Zero\r\nDTSTART:20240304T000000Z\r\nEND:VEVENT\r\n";
  const std::string before = "BEGIN:VEVENT\r\nUID:b\r\nSUMMARY:Before\r\nDTSTART:20240303T230000Z\r\n"
                             "DTEND:20240304T000000Z\r\nEND:VEVENT\r\n";
  EXPECT_EQ(seen({{"a", "x", calendar("", zero + before), 1}}), (std::vector<Seen>{{"Zero", "a", from}}));

  // The four events at 10:00 are given out of title order. Titles compare by byte, so "Budget"
  // comes first and "budget" last, and "Team" precedes the longer "Team sync".
  const std::string same = event("1", "budget", "20240305T100000Z") + event("2", "Team sync", "20240305T100000Z") +
                           event("3", "Budget", "20240305T100000Z") + event("4", "Team", "20240305T100000Z") +
                           event("5", "Early", "20240305T090000Z");
  std::vector<std::string> titles;
  for (const Seen& s : seen({{"a", "x", calendar("REQUEST", same), 1}})) titles.push_back(s.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Early", "Budget", "Team", "Team sync", "budget"}));
}

}  // namespace
}  // namespace pelgo
