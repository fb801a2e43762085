#include "service/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/local_testing.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(FindAccount, MatchesTheIdExactly) {
  testing::LocalService local;
  local.add_account("aBc1", testing::password_account("one@example.org"));
  local.add_account("abc1x", testing::password_account("two@example.org"));

  auto found = find_account(*local.service->store, "aBc1");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->email, "one@example.org");
  for (const char* other : {"abc1", "ABC1", "aBc", "aBc1 ", ""}) {
    SCOPED_TRACE(other);
    auto missing = find_account(*local.service->store, other);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "That account is not in PelgoMail.");
  }

  local.exec("DROP TABLE account");
  auto broken = find_account(*local.service->store, "aBc1");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), StartsWith("The local copy of your mail could not be read: "));
  EXPECT_THAT(broken.error(), HasSubstr("account"));
}

}  // namespace
}  // namespace pelgo
