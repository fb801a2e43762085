/*
 * Checks the channel and its single-use replies with real threads, mostly by what the receiving
 * side is told. The channel tests cover order within a sender, the difference between a timeout
 * and a closed channel, and what becomes of items when the receiver goes first. The reply test
 * covers an answer, a reply dropped unsent and an answer that comes too late. Waits that should
 * succeed have limits of a second or more, so a lost wake-up fails a test instead of hanging it.
 */
#include "service/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace pelgo {
namespace {

using namespace std::chrono_literals;

struct Item {
  int sender = 0;
  int seq = 0;
};

TEST(Channel, ManySendersEachKeepTheirOrder) {
  constexpr int senders = 8;
  constexpr int per_sender = 2000;
  auto [sender, receiver] = make_channel<Item>();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s)
    threads.emplace_back([s, copy = sender] {
      // A failed ASSERT in here returns from the lambda, so it ends this thread's sending and not
      // the test.
      for (int i = 0; i < per_sender; ++i) ASSERT_TRUE(copy.send(Item{s, i}));
    });
  sender = Sender<Item>();  // only the threads' copies keep it open now

  // The next number expected from each sender, starting at 0 when it is first seen. Senders may
  // interleave freely; a lost, doubled or reordered item breaks the count.
  std::map<int, int> next;
  int received = 0;
  for (;;) {
    auto item = receiver.receive_for(10s);
    if (!item) {
      EXPECT_EQ(item.error(), ReceiveFailure::closed);
      break;
    }
    EXPECT_EQ(item->seq, next[item->sender]++) << "sender " << item->sender;
    ++received;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, senders * per_sender);
}

TEST(Channel, TimeoutClosedAndItemsLeftBehindAreToldApart) {
  auto [sender, receiver] = make_channel<int>();
  // The sender is still alive, so an empty queue means a timeout and not a closed channel.
  auto waited = receiver.receive_for(20ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), ReceiveFailure::timeout);

  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(sender.send(2));
  sender = Sender<int>();
  // What was queued before the last sender left still arrives, in order.
  EXPECT_EQ(receiver.receive_for(1s).value_or(0), 1);
  EXPECT_EQ(receiver.receive_for(1s).value_or(0), 2);
  // Returns at once despite the limit, since the queue is empty and no sender is left.
  auto closed = receiver.receive_for(10s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ReceiveFailure::closed);
}

TEST(Channel, ReceiverDroppedMidSendHandsItemsBackAndClosesQueuedReplies) {
  auto [sender, receiver] = make_channel<Reply<int>>();
  std::vector<ReplyReceiver<int>> queued_answers;
  for (int i = 0; i < 3; ++i) {
    auto [reply, answer] = make_reply<int>();
    ASSERT_TRUE(sender.send(std::move(reply)));
    queued_answers.push_back(std::move(answer));
  }

  std::atomic<int> accepted = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int s = 0; s < 4; ++s)
    threads.emplace_back([&, copy = sender] {
      for (int i = 0; i < 5000; ++i) {
        auto [reply, answer] = make_reply<int>();
        auto sent = copy.send(std::move(reply));
        if (sent) {
          ++accepted;
          continue;
        }
        // The item comes back whole: answering it still reaches its receiver.
        std::move(sent.error()).send(7);
        EXPECT_EQ(answer.wait_for(10s).value_or(0), 7);
        ++refused;
      }
    });
  // Gives the threads time to start, so the receiver is likely to vanish amid their 20,000 sends.
  // The test demands some refusals but no accepted send, as timing decides that.
  std::this_thread::sleep_for(2ms);
  { auto gone = std::move(receiver); }
  for (auto& t : threads) t.join();

  EXPECT_FALSE(sender.connected());
  EXPECT_EQ(accepted + refused, 4 * 5000);
  EXPECT_GT(refused, 0);
  // These three were queued and not received, so dropping the receiver destroyed their replies
  // unsent.
  for (auto& answer : queued_answers) {
    auto got = answer.wait_for(10s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ReceiveFailure::closed);
  }
}

TEST(Reply, OneAnswerOrClosedAtOnce) {
  {
    auto [reply, answer] = make_reply<std::string>();
    // The lambda must be mutable, because sending consumes the reply it holds.
    std::thread t([r = std::move(reply)]() mutable { std::move(r).send("bytes"); });
    EXPECT_EQ(answer.wait_for(10s).value_or(""), "bytes");
    t.join();
  }
  {
    auto [reply, answer] = make_reply<std::string>();
    const auto start = std::chrono::steady_clock::now();
    std::thread t([r = std::move(reply)] {});  // dropped unanswered
    auto got = answer.wait_for(60s);
    t.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ReceiveFailure::closed);
    // Were the drop unnoticed, the wait would last its full 60 seconds, so 30 tells the two apart
    // even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
  {
    auto [reply, answer] = make_reply<std::string>();
    auto got = answer.wait_for(10ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ReceiveFailure::timeout);
    { auto gone = std::move(answer); }
    EXPECT_FALSE(reply);
    std::move(reply).send("late");  // nobody waits: dropped
  }
}

}  // namespace
}  // namespace pelgo
