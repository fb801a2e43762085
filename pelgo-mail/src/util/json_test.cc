#include "util/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelgo {
namespace {

using ::testing::HasSubstr;

TEST(Json, CompactEscapesOnlyWhatItMust) {
  Json v = Json::object();
  v["z"] = "a/\"\\\x01\b\t\n\f\r\x1f\xC3\xA9";
  v["a"] = 1;
  EXPECT_EQ(json_compact(v), R"({"a":1,"z":"a/\"\\\u0001\b\t\n\f\r\u001f)" "\xC3\xA9\"}");
}

TEST(Json, InvalidUtf8IsReplacedNotFatal) {
  EXPECT_EQ(json_quote("bad\xFFtext"), "\"bad\xEF\xBF\xBDtext\"");
}

TEST(Json, StrictReaderRefusesDuplicatesAndTrailingText) {
  EXPECT_TRUE(json_parse_strict(" {\"a\":{\"b\":1},\"b\":2}\r\n\t"));
  EXPECT_THAT(json_parse_strict(R"({"a":1,"a":2})").error(), HasSubstr("duplicate field `a`"));
  EXPECT_THAT(json_parse_strict(R"({"o":{"k":1,"k":1}})").error(), HasSubstr("`k`"));
  // The same key in sibling objects is fine.
  EXPECT_TRUE(json_parse_strict(R"([{"k":1},{"k":2}])"));
  EXPECT_FALSE(json_parse_strict("{} x"));
  EXPECT_FALSE(json_parse_strict(""));
  EXPECT_FALSE(json_parse_strict("{}{}"));
}

// The parser underneath skips a byte-order mark and stops at a NUL byte.
TEST(Json, StrictReaderRefusesAByteOrderMarkAndNulBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{\"a\":1}", "byte-order mark"},
      {"{\"email\":\"a@x\"}\0{\"email\":\"evil@x\"}"s, "byte 16: a NUL byte"},
      {"{\"email\":\"a@x\"}\0"s, "byte 16: a NUL byte"},
      {"\0{}"s, "byte 1: a NUL byte"},
      {" \0"s, "NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto r = json_parse_strict(c.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.error));
  }
  EXPECT_TRUE(json_parse_strict("\"\\u0000\""));  // escaped, it is only text
}

// Ordinary rules for files other programs may have written: the last of
// two equal keys counts, but the text is still exactly one value.
TEST(Json, PlainReaderKeepsTheLastKeyAndRefusesWhatIsNotOneValue) {
  using namespace std::string_literals;
  auto last = json_parse(" {\"a\":1,\"b\":2,\"a\":3}\n");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*last, Json::parse(R"({"a":3,"b":2})"));
  for (const std::string& text : {"{\"a\":1}\0{\"a\":2}"s, "{\"a\":1}\0"s, "\xEF\xBB\xBF{\"a\":1}"s, "{} {}"s, ""s}) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(json_parse(text));
  }
}

}  // namespace
}  // namespace pelgo

namespace pelgo {
namespace {

std::string nested(std::size_t levels, const std::string& inside = "") {
  return std::string(levels, '[') + inside + std::string(levels, ']');
}

TEST(Json, BothReadersRefuseDocumentsNestedPastTheLimit) {
  struct Case {
    std::string text;
    bool read;
  };
  const std::string deepest = std::string(json_max_depth - 1, '[') + "{\"a\":1}" + std::string(json_max_depth - 1, ']');
  const Case cases[] = {
      {nested(json_max_depth), true},
      {deepest, true},
      {nested(json_max_depth + 1), false},
      {nested(200000), false},
      // Brackets in strings, escaped quotes included, are text.
      {nested(json_max_depth, "\"" + std::string(1000, '[') + "\\\"[{\""), true},
      // Broken text deeper than the limit is refused for its depth.
      {std::string(json_max_depth + 1, '{'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
    for (auto* reader : {&json_parse_strict, &json_parse}) {
      auto r = reader(c.text);
      if (c.read) {
        EXPECT_TRUE(r) << r.error();
      } else {
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), HasSubstr("nested more than 128 levels deep"));
      }
    }
  }
}

}  // namespace
}  // namespace pelgo
