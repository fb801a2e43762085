// The message operations end to end: real workers on Dovecot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "remote/ops_testing.h"
#include "service/flags.h"
#include "service/live_testing.h"
#include "service/moved.h"
#include "service/moving.h"
#include "support/holding_proxy.h"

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
  // The order of delivery matters: in the new user's empty INBOX "first" gets UID 1 and "second"
  // UID 2, and the flag test asks the server by those numbers.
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
  // A change that reached the server must also leave the list of flags still to send, or it would
  // be pushed again.
  EXPECT_TRUE(store_flags_to_send(*live.service->store->lock(), "a1").value().empty());
}

TEST_P(LiveActions, MovesToTrashAreShownAtOnceAndCarriedOut) {
  const std::string first = live.id_of("a1", "INBOX", "first");
  t::WorkerTap tap;
  // A held worker carries nothing out until `release`, so what is shown in Trash before then can
  // only come from the move's own change to the local store.
  tap.put(*live.service, "a1", /*held=*/true);
  ASSERT_TRUE(move_messages(*live, {first}, {.role = "trash"}));
  ASSERT_EQ(live.shown_in("a1", "Trash").size(), 1u);  // before the worker has done anything
  tap.release();
  ASSERT_TRUE(testing::wait_until([&] { return server().uids(user, "Trash").size() == 1; }, 20s));
  // The server having the message does not yet mean that the worker has recorded the result, so
  // the local ids are read only behind this barrier.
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
  // Checked without waiting: the deletion has to be done on the server by the time the call
  // returns.
  EXPECT_THAT(server().uids(user, "Trash"), IsEmpty());
  EXPECT_THAT(live.shown_in("a1", "Trash"), IsEmpty());
}

// The worker is kept waiting on the server's answer to a move while the
// window moves the same message again.
struct MoveWhileMoving : ::testing::Test {
  // The wait decides how a second move ends. Twenty seconds leave time for the proxy to be
  // released; the derived fixture passes 1.5 seconds so that the wait runs out first.
  explicit MoveWhileMoving(std::chrono::milliseconds reply_wait = 20s) : live(reply_wait) {}
  void SetUp() override {
    server.deliver(user, "INBOX", with_id("first"));
    server.deliver(user, "INBOX", with_id("second"));
    AccountConfig config = t::dovecot_account(server, user);
    config.imap.port = proxy.port();
    live.add_account("a1", config, "pw-" + user);
    first = live.id_of("a1", "INBOX", "first");
    second = live.id_of("a1", "INBOX", "second");
    // Set only after both ids are known, so signing in and the first pass go through unhindered.
    // Each test then starts with the first move sent and its answer held back.
    proxy.hold_after(" MOVE ");
    ASSERT_TRUE(move_messages(*live, {first}, {.role = "trash"}));
    ASSERT_TRUE(proxy.wait_held(10s));
  }
  // The order of these members matters: the user and the proxy are both made from the server.
  t::Dovecot& server = o::profile_dovecot(t::CapabilityProfile::full);
  std::string user = o::fresh_user(server, "again");
  t::HoldingProxy proxy{server.imap_port()};
  t::LiveService live;
  std::string first, second;
};

TEST_F(MoveWhileMoving, IsWaitedForAndTriedAgain) {
  t::WorkerTap tap;
  tap.put(*live, "a1");
  // Runs on another thread because it blocks until the proxy is released, which this thread does
  // further down.
  auto again = std::async(std::launch::async, [&] { return move_messages(*live, {first, second}, {.role = "archive"}); });
  // The second move waits for the worker, busy with the first, before it
  // tries again.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const auto sent = tap.commands();
        return std::find(sent.begin(), sent.end(), "barrier") != sent.end();
      },
      60s))
      << "the second move's barrier";
  proxy.release();
  auto moved = again.get();
  ASSERT_TRUE(moved) << moved.error();
  // "first" goes to Trash by the held move and then on to Archive by the second one, so both
  // messages end in Archive and Trash is empty.
  ASSERT_TRUE(testing::wait_until([&] { return server.uids(user, "Archive").size() == 2; }, 20s));
  ASSERT_TRUE(live.barrier("a1"));
  EXPECT_THAT(server.uids(user, "Trash"), IsEmpty());
  EXPECT_THAT(server.uids(user, "INBOX"), IsEmpty());
  EXPECT_EQ(live.shown_in("a1", "Archive").size(), 2u);
}

struct StillMoving : MoveWhileMoving {
  StillMoving() : MoveWhileMoving(1500ms) {}
};

TEST_F(StillMoving, IsRefusedAndTheOthersMoved) {
  // The proxy holds for the whole call, so the wait for the worker runs out and the call comes
  // back with an error.
  auto moved = move_messages(*live, {first, second}, {.role = "archive"});
  proxy.release();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(),
            "That message is still being moved by the last move, so this one was not made. Try again in a moment.");
  // The refusal concerns "first" alone: "second" still reaches Archive, and "first" ends in Trash,
  // where the earlier move was taking it.
  ASSERT_TRUE(testing::wait_until([&] { return server.uids(user, "Archive").size() == 1; }, 20s));
  ASSERT_TRUE(testing::wait_until([&] { return server.uids(user, "Trash").size() == 1; }, 20s));
}

// The worker is kept waiting on the server's answer to a flag change while
// the window changes the same flag back.
TEST(FlagWhileFlagging, TheLaterChangeReachesTheServer) {
  t::Dovecot& server = o::profile_dovecot(t::CapabilityProfile::full);
  const std::string user = o::fresh_user(server, "reflag");
  t::HoldingProxy proxy{server.imap_port()};
  t::LiveService live;
  server.deliver(user, "INBOX", with_id("first"));
  AccountConfig config = t::dovecot_account(server, user);
  config.imap.port = proxy.port();
  live.add_account("a1", config, "pw-" + user);
  const std::string first = live.id_of("a1", "INBOX", "first");

  proxy.hold_after("STORE");
  ASSERT_TRUE(set_message_flags(*live, {first}, {.seen = true}));
  ASSERT_TRUE(proxy.wait_held(10s));
  // Made while the answer to the first change is still held. When that answer comes, it must not
  // strike this newer change off the list of flags to send.
  ASSERT_TRUE(set_message_flags(*live, {first}, {.seen = false}));
  proxy.release();
  ASSERT_TRUE(live.barrier("a1"));  // behind both pushes
  EXPECT_THAT(t::server_flags(server, user, "INBOX", 1), IsEmpty());
  EXPECT_TRUE(store_flags_to_send(*live.service->store->lock(), "a1").value().empty());
  // Fetches again so that the flag shown agrees with the server, not just with the local change.
  live.fetch("a1", "INBOX");
  EXPECT_FALSE(live.shown_in("a1", "INBOX").at(0).seen);
}

INSTANTIATE_TEST_SUITE_P(Profiles, LiveActions, ::testing::ValuesIn(o::all_profiles),
                         [](const auto& info) { return std::string(o::profile_name(info.param)); });

}  // namespace
}  // namespace pelgo
