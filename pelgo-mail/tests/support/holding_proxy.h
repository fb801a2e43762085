// A TCP relay on loopback in front of a real server that can hold back the
// server's answers: once the client has sent a chosen text, nothing more
// of the server's reaches the client until release(). For a client kept
// waiting on a reply at an exact point of its conversation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace pelgo::testing {

class HoldingProxy {
 public:
  explicit HoldingProxy(std::uint16_t target_port);
  ~HoldingProxy();
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  std::uint16_t port() const;
  // The next time a client sends `text`, the server's answers stop there.
  void hold_after(std::string text);
  // Waits until the hold has begun.
  bool wait_held(std::chrono::milliseconds timeout) const;
  // Lets everything held through, and what follows.
  void release();

  struct State;  // shared with the relay's threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelgo::testing
