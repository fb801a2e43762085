#include "util/display_name.h"

#include <gtest/gtest.h>

namespace pelgo {
namespace {

// One process, one name: the cases run in order within this test.
TEST(DisplayName, SetOnceFilteredAndDefaulted) {
  EXPECT_FALSE(app_display_name());
  EXPECT_EQ(display_name_or_default(), "PelgoWorks Mail");
  apply_display_name("  PelgoWorks\tMail 1.2.0-rc.1+b7 <ü>\r\n ");
  EXPECT_EQ(app_display_name(), "PelgoWorksMail 1.2.0-rc.1+b7");
  apply_display_name("Other");
  EXPECT_EQ(display_name_or_default(), "PelgoWorksMail 1.2.0-rc.1+b7");
}

}  // namespace
}  // namespace pelgo
