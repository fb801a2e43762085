#include "util/log.h"

#include <gtest/gtest.h>

namespace pelgo {
namespace {

TEST(Notice, IsOneLineWhateverItsWordsHold) {
  ::testing::internal::CaptureStderr();
  notice("a1: the server refused a move from In\r\nbox to Arch\nive: No\r");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pelgo-mail: a1: the server refused a move from In  box to Arch ive: No \n");
  // Terminal controls and other line breaks (vertical tab, form feed) too;
  // bytes of UTF-8 text stay.
  ::testing::internal::CaptureStderr();
  notice("a1: \x1b[2Jgone\x0b\x0c\x7f\t\xc3\xa9");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pelgo-mail: a1:  [2Jgone    \xc3\xa9\n");
}

}  // namespace
}  // namespace pelgo
