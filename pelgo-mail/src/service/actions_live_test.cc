// The message operations end to end: real workers on Dovecot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/ops_testing.h"
#include "service/flags.h"
#include "service/live_testing.h"
#include "service/moved.h"
#include "service/moving.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace t = pelgo::testing;
namespace o = pelgo::ops_testing;

std::string with_id(const std::string& subject) {
  return "From: ann@example.org\r\nTo: me@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@example.org>\r\n\r\nBody of " + subject + ".\r\n";
}

class LiveActions : public ::testing::TestWithParam<t::CapabilityProfile> {
 protected:
  void SetUp() override {
    user = o::fresh_user(server(), "act");
    server().deliver(user, "INBOX", with_id("first"));
    server().deliver(user, "INBOX", with_id("second"));
    live.add_account("a1", t::dovecot_account(server(), user), "pw-" + user);
  }
  t::Dovecot& server() { return o::profile_dovecot(GetParam()); }

  std::string user;
  t::LiveService live;
};

TEST_P(LiveActions, FlagsReachTheServerWithTheirKeywords) {
  const std::string first = live.id_of("a1", "INBOX", "first");
  ASSERT_TRUE(set_message_flags(*live, {first}, {.seen = true, .labels = std::vector<std::string>{"work", "Home"}}));
  ASSERT_TRUE(live.barrier("a1"));  // behind the push
  EXPECT_THAT(t::server_flags(server(), user, "INBOX", 1), UnorderedElementsAre("\\Seen", "Home", "work"));
  EXPECT_THAT(t::server_flags(server(), user, "INBOX", 2), IsEmpty());
  EXPECT_TRUE(store_flags_to_send(*live.service->store->lock(), "a1").value().empty());
}

TEST_P(LiveActions, MovesToTrashAreShownAtOnceAndCarriedOut) {
  const std::string first = live.id_of("a1", "INBOX", "first");
  ASSERT_TRUE(move_messages(*live, {first}, {.role = "trash"}));
  ASSERT_EQ(live.shown_in("a1", "Trash").size(), 1u);  // before the worker has done anything
  ASSERT_TRUE(testing::wait_until([&] { return server().uids(user, "Trash").size() == 1; }, 20s));
  ASSERT_TRUE(live.barrier("a1"));
  EXPECT_EQ(server().uids(user, "INBOX").size(), 1u);
  // Found again in its new folder under the id the window had.
  const std::string now = live.id_of("a1", "Trash", "first");
  auto located = locate_messages(*live, {first});
  ASSERT_TRUE(located) << located.error();
  ASSERT_EQ(located->size(), 1u);
  EXPECT_EQ(located->front().second, now);

  // Deleting it for good, from the trash.
  ASSERT_TRUE(delete_messages(*live, {now}));
  EXPECT_THAT(server().uids(user, "Trash"), IsEmpty());
  EXPECT_THAT(live.shown_in("a1", "Trash"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Profiles, LiveActions, ::testing::ValuesIn(o::all_profiles),
                         [](const auto& info) { return std::string(o::profile_name(info.param)); });

}  // namespace
}  // namespace pelgo
