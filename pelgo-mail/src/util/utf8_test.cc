#include "util/utf8.h"

#include <gtest/gtest.h>

namespace pelgo {
namespace {

TEST(Utf8, RepairReplacesMaximalSubparts) {
  struct Case {
    std::string_view in, out;
  };
  // Expected values follow the Unicode standard's table 3-8 practice.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                           // cut short at the end
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // one subpart, one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(utf8_repair(c.in), c.out);
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out);
  }
}

TEST(Utf8, AppendEncodesEachLengthAndRefusesNonCharacters) {
  // The examples of RFC 3629 section 7, and what may never be encoded.
  struct Case {
    char32_t cp;
    std::string_view bytes;
  };
  const Case cases[] = {
      {U'A', "A"},           {0x391, "\xCE\x91"},         {0xD55C, "\xED\x95\x9C"},
      {0x233B4, "\xF0\xA3\x8E\xB4"}, {0xD800, "\xEF\xBF\xBD"}, {0x110000, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string out;
    utf8_append(out, c.cp);
    EXPECT_EQ(out, c.bytes) << static_cast<unsigned>(c.cp);
  }
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
  EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2), "h");
  EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 3), "h\xC3\xA9");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
}

}  // namespace
}  // namespace pelgo
