// service/channel.h: the hand-overs between threads of the mail service.
//
// Channel: unbounded, first in first out, any number of senders (copies of
// a Sender), one Receiver. A send never waits. Once the receiver is gone a
// send hands its item back, and whatever was still queued is dropped, so
// the reply channels inside queued commands close.
//
// Reply: a single-use channel for one answer. Its sending end travels in a
// command and is consumed by its one send; dropping it unsent closes the
// channel, which the waiting side sees at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "util/result.h"

namespace pelgo {

enum class ReceiveFailure {
  timeout,  // nothing arrived in time; senders remain
  closed,   // every sender is gone and nothing is queued
};

namespace channel_detail {

template <class T>
struct State {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> items;     // guarded by mu
  int senders = 0;         // guarded by mu
  bool receiver = true;    // guarded by mu
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class Reply;
template <class T>
class ReplyReceiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();
template <class T>
std::pair<Reply<T>, ReplyReceiver<T>> make_reply();

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the item, or hands it back when the receiver is gone (or this
  // sender is empty).
  Expected<void, T> send(T item) const {
    if (!state_) return std::unexpected(std::move(item));
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver) return std::unexpected(std::move(item));
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return {};
  }

  bool connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->receiver;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; waits at most `limit`. Items queued before the last
  // sender left are still handed out before `closed`.
  template <class Rep, class Period>
  Expected<T, ReceiveFailure> receive_for(std::chrono::duration<Rep, Period> limit) {
    if (!state_) return std::unexpected(ReceiveFailure::closed);
    std::unique_lock lock(state_->mu);
    const bool woke = state_->ready.wait_for(lock, limit, [this] {
      return !state_->items.empty() || state_->senders == 0;
    });
    if (!state_->items.empty()) {
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }
    return std::unexpected(woke ? ReceiveFailure::closed : ReceiveFailure::timeout);
  }

  Expected<T, ReceiveFailure> receive() {
    if (!state_) return std::unexpected(ReceiveFailure::closed);
    std::unique_lock lock(state_->mu);
    state_->ready.wait(lock, [this] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::unexpected(ReceiveFailure::closed);
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver = false;
      dropped.swap(state_->items);
    }
    // The items die outside the lock: a queued command's reply channel
    // wakes its waiting sender as it goes.
    dropped.clear();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// The sending end of a reply channel; move-only, answered at most once.
template <class T>
class Reply {
 public:
  Reply() = default;
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // An answer the waiting side no longer wants is dropped.
  void send(T value) && {
    Sender<T> sender = std::move(sender_);
    (void)sender.send(std::move(value));
  }

  explicit operator bool() const { return sender_.connected(); }

 private:
  friend std::pair<Reply<T>, ReplyReceiver<T>> make_reply<T>();
  explicit Reply(Sender<T> sender) : sender_(std::move(sender)) {}
  Sender<T> sender_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;

  // The answer, or timeout, or closed as soon as the Reply was dropped
  // unanswered.
  template <class Rep, class Period>
  Expected<T, ReceiveFailure> wait_for(std::chrono::duration<Rep, Period> limit) {
    return receiver_.receive_for(limit);
  }

 private:
  friend std::pair<Reply<T>, ReplyReceiver<T>> make_reply<T>();
  explicit ReplyReceiver(Receiver<T> receiver) : receiver_(std::move(receiver)) {}
  Receiver<T> receiver_;
};

template <class T>
std::pair<Reply<T>, ReplyReceiver<T>> make_reply() {
  auto [sender, receiver] = make_channel<T>();
  return {Reply<T>(std::move(sender)), ReplyReceiver<T>(std::move(receiver))};
}

}  // namespace pelgo
