// A loopback proxy in front of a server, for faults at an exact point of a
// conversation: it passes bytes both ways as they are (any protocol),
// counts the lines the server sends, and right after passing the n-th one
// either cuts every connection or kills a process with SIGKILL, once.
//
//   FaultProxy proxy(dovecot.imap_port());
//   proxy.arm(7, FaultProxy::Action::cut);   // connect to proxy.port()
//   proxy.arm(1, FaultProxy::Action::kill, "354 ");  // then proxy.victim(pid)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pelgo::testing {

class FaultProxy {
 public:
  enum class Action { none, cut, kill };

  explicit FaultProxy(std::uint16_t upstream_port);  // throws std::runtime_error
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const;
  // Counting starts afresh from here, or with `from`, at the first server
  // line that contains it (that line is the first). With `kill`, the
  // victim must be named before the n-th line; until then the proxy holds
  // the line back.
  void arm(std::size_t n, Action action, std::string from = {});
  void victim(pid_t pid);
  // Whether the action happened since the last arm.
  bool fired() const;

  struct State;  // shared with the connection threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelgo::testing
