#include "util/log.h"

#include <gtest/gtest.h>

namespace pelgo {
namespace {

TEST(Notice, IsOneLineWhateverItsWordsHold) {
  ::testing::internal::CaptureStderr();
  notice("a1: the server refused a move from In\r\nbox to Arch\nive: No\r");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pelgo-mail: a1: the server refused a move from In  box to Arch ive: No \n");
}

}  // namespace
}  // namespace pelgo
