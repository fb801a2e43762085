// A binary of its own: the display name is set once per process, and the
// other tests need it unset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "smtp/smtp.h"
#include "util/display_name.h"

namespace pelgo {
namespace {

TEST(Generator, SetDisplayNameNamesTheWriter) {
  apply_display_name("PelgoWorks Mail 2.4.1\r\n<b>");
  AccountConfig account;
  account.email = "ann@example.com";
  Draft draft;
  draft.to = {{"", "bob@example.org"}};
  draft.html = "<p>x</p>";
  auto m = build_message_to_send(account, draft, {}, std::nullopt);
  ASSERT_TRUE(m) << m.error();
  EXPECT_THAT(m->bytes, ::testing::HasSubstr("\r\nUser-Agent: PelgoWorks Mail 2.4.1b\r\n"));
  EXPECT_THAT(m->bytes, ::testing::HasSubstr("<meta name=\"generator\" content=\"PelgoWorks Mail 2.4.1b\">"));
  auto reply = build_reply_mail(account, {"", "olga@example.org"}, "s", "t", "BEGIN:VCALENDAR\r\n");
  ASSERT_TRUE(reply);
  EXPECT_THAT(reply->bytes, ::testing::HasSubstr("\r\nUser-Agent: PelgoWorks Mail 2.4.1b\r\n"));
}

}  // namespace
}  // namespace pelgo
