/*
 * Follows one PendingSignIn through its hand-overs and probes the listeners' ports to show who
 * owns each socket: a held listener closes when it is replaced or cancelled, while a taken one
 * stays open until its new owner lets go. The steps share one holder and depend on their order.
 */
#include "app_account/pending_sign_in.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace pelgo {
namespace {

TEST(PendingSignIn, HandsOverReplacesAndCloses) {
  PendingSignIn pending;
  EXPECT_TRUE(cancel_pending_sign_in(pending));  // nothing pending: fine
  EXPECT_EQ(pending.take().error(), "the sign-in was not started");

  auto first = bind_loopback_listener();
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto first_port = first->port;
  ASSERT_TRUE(pending.keep(std::move(first->listener)));
  EXPECT_TRUE(testing::port_accepts(first_port));

  // A second sign-in closes the first one's listener.
  auto second = bind_loopback_listener();
  ASSERT_TRUE(second.has_value());
  const auto second_port = second->port;
  ASSERT_TRUE(pending.keep(std::move(second->listener)));
  EXPECT_FALSE(testing::port_accepts(first_port));

  auto taken = pending.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(testing::port_accepts(second_port));  // the taker owns it now
  // The first take emptied the holder, so a second one is refused although the listener itself is
  // still open.
  EXPECT_EQ(pending.take().error(), "the sign-in was not started");
  EXPECT_TRUE(cancel_pending_sign_in(pending));
  EXPECT_TRUE(testing::port_accepts(second_port));  // a cancel cannot reach a taken listener
  *taken = LoopbackListener{};
  EXPECT_FALSE(testing::port_accepts(second_port));

  // The earlier cancels found nothing to close; this one meets a held listener and must close its
  // port.
  auto third = bind_loopback_listener();
  ASSERT_TRUE(third.has_value());
  const auto third_port = third->port;
  ASSERT_TRUE(pending.keep(std::move(third->listener)));
  ASSERT_TRUE(cancel_pending_sign_in(pending));
  EXPECT_FALSE(testing::port_accepts(third_port));
  EXPECT_EQ(pending.take().error(), "the sign-in was not started");
}

}  // namespace
}  // namespace pelgo
