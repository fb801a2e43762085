/*
 * Takes one PendingSignIn through empty, kept, replaced, taken and cancelled states, using real
 * loopback listeners. After the steps that should open or close a listener it tries a TCP
 * connection to that listener's port, so the test sees whether the socket is really open and not
 * only what the calls return. Each step starts from the state the one before it left, so their
 * order matters.
 */
#include "account/pending_sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pelgo {
namespace {

// Whether something still listens on 127.0.0.1:port.
bool listening(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake for a listening socket before anyone accepts, so a listener
  // that nobody serves yet still counts as open.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST(PendingSignIn, HandsOverReplacesAndCloses) {
  PendingSignIn pending;
  EXPECT_TRUE(cancel_pending_sign_in(pending));  // nothing pending: fine
  EXPECT_EQ(pending.take().error(), "the sign-in was not started");

  auto first = bind_loopback_listener();
  ASSERT_TRUE(first.has_value()) << first.error();
  // The port is copied out before the listener is moved away, so it can still be probed
  // afterwards.
  const auto first_port = first->port;
  ASSERT_TRUE(pending.keep(std::move(first->listener)));
  EXPECT_TRUE(listening(first_port));

  // A second sign-in closes the first one's listener.
  auto second = bind_loopback_listener();
  ASSERT_TRUE(second.has_value());
  const auto second_port = second->port;
  ASSERT_TRUE(pending.keep(std::move(second->listener)));
  EXPECT_FALSE(listening(first_port));

  auto taken = pending.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(listening(second_port));  // the taker owns it now
  EXPECT_EQ(pending.take().error(), "the sign-in was not started");
  EXPECT_TRUE(cancel_pending_sign_in(pending));
  EXPECT_TRUE(listening(second_port));  // a cancel cannot reach a taken listener
  *taken = LoopbackListener{};
  EXPECT_FALSE(listening(second_port));

  auto third = bind_loopback_listener();
  ASSERT_TRUE(third.has_value());
  const auto third_port = third->port;
  ASSERT_TRUE(pending.keep(std::move(third->listener)));
  ASSERT_TRUE(cancel_pending_sign_in(pending));
  EXPECT_FALSE(listening(third_port));
  EXPECT_EQ(pending.take().error(), "the sign-in was not started");
}

}  // namespace
}  // namespace pelgo
