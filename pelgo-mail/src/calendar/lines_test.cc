/*
 * Exercises the content-line reader and the value readers through the functions of
 * calendar/calendar.h. Text goes in as literals and the parsed result is compared whole, with an
 * empty optional standing for input that must be refused. Larger groups are tables of input and
 * expected result, run in a loop that names the failing input. The cases share no state, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "calendar/calendar.h"

namespace pelgo {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// Fixes how folds, mixed line ends and blank lines combine; the expected strings show which
// characters a fold consumes.
TEST(UnfoldLines, FoldsAndLineEnds) {
  struct Case {
    std::string_view text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"SUMMARY:Team\r\n meeting\r\n", {"SUMMARY:Teammeeting"}},
      {"A:1\r\n\tb\r\n  c\r\nB:2", {"A:1b c", "B:2"}},  // one space or tab only
      {"A:1\r\r\n", {"A:1\r"}},                          // CR CR LF keeps one CR
      {"A:1\n\r\n b\n\nB:2\n", {"A:1b", "B:2"}},         // empty pieces skip
      {" lead\nA:1", {" lead", "A:1"}},                  // nothing to continue yet
      {"", {}},
  };
  for (const Case& c : cases) {
    // Adds the input text to a failure message, since the loop would otherwise not tell which row
    // failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unfold_lines(c.text), c.lines);
  }
}

// Covers the split at the first unquoted colon and what quotes protect: the comma, colon and space
// in the CN value all survive.
TEST(ContentLine, QuotesParamsAndNames) {
  auto line = parse_content_line(
      "ATTENDEE;CN=\"Team, North: Sales\";PARTSTAT=ACCEPTED:MAILTO:north@example.com");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->name, "ATTENDEE");
  EXPECT_EQ(line->params, (std::vector<LineParam>{{"CN", "Team, North: Sales"}, {"PARTSTAT", "ACCEPTED"}}));
  EXPECT_EQ(line->value, "MAILTO:north@example.com");
  EXPECT_EQ(calendar_address(line->value), "north@example.com");

  // Lower-case names of lines and parameters must come back upper-cased.
  line = parse_content_line("x-custom;x-param=1:v");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->name, "X-CUSTOM");
  EXPECT_EQ(line->params, (std::vector<LineParam>{{"X-PARAM", "1"}}));

  // A parameter without '=' is dropped, but the line itself still parses.
  line = parse_content_line("DTSTART;bogus:20240101");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->name, "DTSTART");
  EXPECT_TRUE(line->params.empty());

  line = parse_content_line("X;A=\"x;y=z\":a:b; c");  // quoted ';' stays text
  ASSERT_TRUE(line);
  EXPECT_EQ(line->params, (std::vector<LineParam>{{"A", "x;y=z"}}));
  EXPECT_EQ(line->value, "a:b; c");

  EXPECT_FALSE(parse_content_line("no colon here"));
  // The quote is never closed, so the colon after it counts as quoted and the line has no
  // separator.
  EXPECT_FALSE(parse_content_line("X;A=\"open:quote"));
}

TEST(Values, UnescapeText) {
  // In the C++ literal each backslash is doubled; the text ends in a single lone backslash, which
  // must disappear.
  EXPECT_EQ(unescape_text("a\\,b\\nc\\Nd\\;\\\\e\\"), "a,b\nc\nd;\\e");
  EXPECT_EQ(unescape_text(" keep  "), " keep  ");
}

// Checks both accepted shapes, date and date-time, along with near misses that must be refused.
TEST(Values, DateValues) {
  // The expected times use 36900 for 10:15:00, that is 10 * 3600 + 15 * 60.
  const sys_days d = 2024y / 3 / 10;
  struct Case {
    std::string_view text;
    std::optional<DateValue> want;
  };
  const Case cases[] = {
      {"20240310", DateValue{{d, 0, 0}, false, true}},
      {" 20240310T101500Z ", DateValue{{d, 36900, 0}, true, false}},
      {"20240310T101500ZZ", DateValue{{d, 36900, 0}, true, false}},
      {"20240310T101500", DateValue{{d, 36900, 0}, false, false}},
      {"20240310T1015", std::nullopt},
      {"2024-03-10", std::nullopt},
      {"20240230", std::nullopt},          // no such day
      {"20240310T241500", std::nullopt},   // no such hour
      {"20240310T101500+0100", std::nullopt},
      {"20240310t101500", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_date_value(c.text), c.want);
  }
  // The space after the comma is trimmed, while "bad" and the empty last piece are skipped.
  // 09:00:00 is 32400 seconds.
  EXPECT_EQ(parse_date_list("20240310, 20240311T090000Z,bad,"),
            (std::vector<WallTime>{{d, 0, 0}, {d + std::chrono::days(1), 32400, 0}}));
}

TEST(Values, OffsetsWeekdaysNumbers) {
  struct Offset {
    std::string_view text;
    std::optional<std::int32_t> want;
  };
  // Rows with an odd number of digits pin down that leftovers are ignored: in "+0100459" the
  // seconds are "45" and the 9 is not read, so the result is 3645.
  const Offset offsets[] = {{"+0100", 3600},   {"-0530", -19800}, {"+013045", 5445}, {"+01", std::nullopt},
                            {"0100", 3600},    {" -0000 ", 0},    {"+01x0", std::nullopt},
                            {"+01005", 3600},  {"+0100459", 3645}, {"+0é00", std::nullopt}};
  for (const Offset& c : offsets) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_utc_offset(c.text), c.want);
  }
  struct Day {
    std::string_view text;
    std::optional<WeekdayNum> want;
  };
  // Weekdays count from Monday as 0. A bare sign, a lower-case code and an ordinal too large for
  // 64 bits must each be refused.
  const Day days[] = {{"MO", WeekdayNum{0, 0}},   {"-1SU", WeekdayNum{-1, 6}}, {"+2TU", WeekdayNum{2, 1}},
                      {" 53FR ", WeekdayNum{53, 4}}, {"mo", std::nullopt},      {"1XX", std::nullopt},
                      {"+SU", std::nullopt},      {"U", std::nullopt},
                      {"99999999999999999999MO", std::nullopt}};
  for (const Day& c : days) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_weekday_num(c.text), c.want);
  }
  // " 3" is missing from the result because list pieces are not trimmed.
  EXPECT_EQ(parse_month_list("1,+2, 3,-4,x"), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(parse_month_list("4294967295,4294967296"), (std::vector<std::uint32_t>{4294967295u}));
  // Both edges of the 64-bit range: the smallest value reads, and one past the largest gives none
  // rather than wrapping.
  EXPECT_EQ(parse_signed_integer("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_signed_integer("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_signed_integer(" 1"), std::nullopt);
  EXPECT_EQ(parse_signed_integer("-"), std::nullopt);
}

// Addresses lose a "mailto:" prefix in any case but keep the case of the rest. Quoting is
// triggered by a comma, colon or semicolon, not by a double quote alone.
TEST(Values, Addresses) {
  EXPECT_EQ(calendar_address("  MailTo: Ann@Example.com "), "Ann@Example.com");
  EXPECT_EQ(calendar_address("\u00a0ann@example.com\u3000"), "ann@example.com");  // Unicode spaces
  EXPECT_EQ(calendar_address("urn:uuid:1"), "urn:uuid:1");
  EXPECT_EQ(quote_param_value("Doe, Jane"), "\"Doe, Jane\"");
  EXPECT_EQ(quote_param_value("say \"hi\": now"), "\"say hi: now\"");
  EXPECT_EQ(quote_param_value("Plain \"x\""), "Plain \"x\"");
}

}  // namespace
}  // namespace pelgo
