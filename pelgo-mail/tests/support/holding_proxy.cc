/*
 * Relays loopback connections to a server and can stop the server's bytes at a chosen point. The
 * acceptor thread pairs a client with an upstream connection and starts two pumps, one per
 * direction. pump_up looks for the trigger in what the client sends and sets held; pump_down waits
 * on held before it passes anything on. Both live in one State, so a hold begun on one connection
 * stops the answers on every other.
 */
#include "support/holding_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pelgo::testing {

struct HoldingProxy::State {
  std::uint16_t target = 0;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable changed;
  std::string trigger;  // guarded by mu; empty: none armed
  bool held = false;    // guarded by mu
  std::thread acceptor;
  std::vector<std::thread> pumps;  // guarded by mu until the acceptor has ended
  std::vector<int> fds;  // guarded by mu; shut down at the end
};

namespace {

int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error here, where SIGPIPE would end the whole test binary.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Client to server; arms the hold when the trigger passes.
void pump_up(HoldingProxy::State& s, int from, int to) {
  std::string seen;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    {
      // The hold is set before the bytes that complete the trigger are sent on, so the server
      // cannot answer them before pump_down sees held. Clearing the trigger makes it work once per
      // hold_after().
      std::lock_guard lock(s.mu);
      if (!s.trigger.empty()) {
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find(s.trigger) != std::string::npos) {
          s.trigger.clear();
          s.held = true;
          seen.clear();
          s.changed.notify_all();
        } else if (seen.size() > 65536) {
          // The tail is kept so that a trigger split over two reads is still found: of 70000
          // bytes, 65904 go and the last 4096 stay.
          seen.erase(0, seen.size() - 4096);
        }
      }
    }
    if (!write_all(to, buf, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// Server to client; waits while held.
void pump_down(HoldingProxy::State& s, int from, int to) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    {
      // The chunk already read waits in buf and goes out first after the release; later bytes stay
      // in the socket, so their order is kept.
      std::unique_lock lock(s.mu);
      s.changed.wait(lock, [&] { return !s.held || s.stopping.load(); });
    }
    if (!write_all(to, buf, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace

HoldingProxy::HoldingProxy(std::uint16_t target_port) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.target = target_port;
  s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname() reads it back for port().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.listen_fd < 0 || bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s.listen_fd, 8) != 0 || getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("the holding proxy could not listen");
  s.port = ntohs(addr.sin_port);
  s.acceptor = std::thread([state = state_] {
    State& s = *state;
    for (;;) {
      // The timeout lets the thread look at stopping about ten times a second; a blocking accept
      // would keep the destructor's join waiting.
      pollfd p{s.listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (s.stopping) return;
        continue;
      }
      const int client = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = connect_to(s.target);
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(s.mu);
      s.fds.push_back(client);
      s.fds.push_back(server);
      s.pumps.emplace_back([state, client, server] { pump_up(*state, client, server); });
      s.pumps.emplace_back([state, client, server] { pump_down(*state, server, client); });
    }
  });
}

HoldingProxy::~HoldingProxy() {
  State& s = *state_;
  s.stopping = true;
  s.acceptor.join();  // no pump is added after it has ended
  {
    std::lock_guard lock(s.mu);
    s.held = false;
    // Shutting down wakes pumps blocked in recv() or send(). The descriptors are closed only after
    // the joins, so no pump can touch a reused number.
    for (int fd : s.fds) ::shutdown(fd, SHUT_RDWR);
  }
  s.changed.notify_all();
  for (std::thread& pump : s.pumps) pump.join();
  for (int fd : s.fds) ::close(fd);
  ::close(s.listen_fd);
}

std::uint16_t HoldingProxy::port() const { return state_->port; }

void HoldingProxy::hold_after(std::string text) {
  std::lock_guard lock(state_->mu);
  state_->trigger = std::move(text);
}

bool HoldingProxy::wait_held(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // False means the timeout passed without a hold in force.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->held; });
}

void HoldingProxy::release() {
  {
    std::lock_guard lock(state_->mu);
    state_->held = false;
  }
  state_->changed.notify_all();
}

}  // namespace pelgo::testing
