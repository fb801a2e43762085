/*
 * Checks ascii_json on a value with accents, characters past U+FFFF and line separators: the
 * result must be pure ASCII and parse back to the same value, and plain text must come back
 * unchanged.
 */
#include "shell/ascii_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

using nlohmann::json;
using pelgo::ascii_json;

namespace {

bool ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TEST(AsciiJson, MeansTheSameAndHasNothingPastAscii) {
  const json value = {{"é", "café \"quoted\" \\ ünïcödé"}, {"astral", "😀 a 𝄞"}, {"separators", "\u2028\u2029"},
                      {"plain", "no change"}, {"n", {1, 2.5, nullptr}}};
  // dump leaves these characters as raw UTF-8 by default, which gives ascii_json something to
  // convert.
  const std::string text = ascii_json(value.dump());
  EXPECT_TRUE(ascii(text)) << text;
  EXPECT_EQ(json::parse(text), value);
  EXPECT_NE(text.find("\\ud83d\\ude00"), std::string::npos) << "a character past U+FFFF is a surrogate pair";
  const std::string plain = R"({"a":"b","c":[1,2]})";
  EXPECT_EQ(ascii_json(plain), plain);
}

}  // namespace
