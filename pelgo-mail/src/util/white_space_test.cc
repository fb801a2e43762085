#include "util/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace pelgo {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\r\n", "x"},
      {"\u00A0\u2003\u3000x\u2029\u0085", "x"},  // no-break, em space, ideographic, paragraph, NEL
      {"\u200Bx\u200B", "\u200Bx\u200B"},        // zero-width space is not white space
      {"x\xE2\x80", "x\xE2\x80"},                // a cut sequence stays
      {"\xA0x", "\xA0x"},                        // a lone continuation byte is no space
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_white_space(c.in), c.out);
  }
  EXPECT_TRUE(is_blank(" \u00A0\n"));
  EXPECT_FALSE(is_blank(" . "));
}

}  // namespace
}  // namespace pelgo
