/*
 * Relays TCP connections on loopback to a server and, once armed, breaks them after a chosen
 * number of server lines, optionally killing a process first. One thread accepts connections, and
 * each accepted one gets a detached thread that copies bytes both ways and counts line ends from
 * the server. They share a State that arm(), victim() and fired() reach under its mutex. For a
 * kill, victim() has to follow arm(), which clears the process id.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace pelgo::testing {

// Held through shared pointers by the proxy, the acceptor and each pair's thread, so a detached
// thread can finish after the proxy is gone.
struct FaultProxy::State {
  std::uint16_t upstream = 0;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  std::mutex mu;  // guards everything below
  std::size_t count = 0, limit = 0;
  std::string from;      // the line counting starts at; empty: at once
  bool counting = false;
  Action action = Action::none;
  // 0 means not known yet; a kill that is due waits until victim() sets it.
  pid_t target = 0;
  bool fired = false;
  std::set<int> open;  // every socket of every pair, for a cut
  std::size_t pairs = 0;

  // Shuts every socket down: each pair's thread then sees the end.
  void cut_all() {
    // The caller holds `mu`. Sockets are only shut down here, since closing belongs to the thread
    // that reads them.
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);
  }
};

namespace {

int connect_upstream(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test program.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Passes the server's bytes on up to the n-th line end, then acts. `line`
// holds the start of a line that a read cut. Answers false when the pair
// must end.
bool pass_from_server(FaultProxy::State& s, std::string& line, int client, const char* data, std::size_t n) {
  std::size_t at = 0;
  while (at < n) {
    const void* nl = std::memchr(data + at, '\n', n - at);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1 : n;
    line.append(data + at, end - at);
    bool act = false;
    if (nl) {
      std::lock_guard lock(s.mu);
      if (s.action != FaultProxy::Action::none && !s.fired) {
        // The line that contains `from` counts itself: with a limit of 1 the action follows that
        // very line, with 2 the one after it.
        if (!s.counting) s.counting = line.find(s.from) != std::string::npos;
        if (s.counting) act = ++s.count == s.limit;
      }
    }
    if (nl) line.clear();
    // Sent before acting, so the n-th line still goes to the client. With a limit of 2 and
    // "a\nb\nc\n" in one read, a and b are passed on and c is dropped.
    if (!write_all(client, data + at, end - at)) return false;
    at = end;
    if (!act) continue;
    for (;;) {
      std::unique_lock lock(s.mu);
      if (s.action == FaultProxy::Action::kill && s.target == 0) {
        // The lock is released while waiting, because victim() needs it to set the process id.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      // The kill comes before the cut, so the process gets no chance to react to a lost
      // connection.
      if (s.action == FaultProxy::Action::kill) ::kill(s.target, SIGKILL);
      s.fired = true;
      s.cut_all();
      return false;
    }
  }
  return true;
}

void run_pair(std::shared_ptr<FaultProxy::State> s, int client, int server) {
  char buf[16384];
  std::string line;
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  bool going = true;
  while (going && !s->stopping) {
    // The 100 ms limit lets an idle pair notice `stopping`.
    if (::poll(fds, 2, 100) < 0) break;
    for (int i = 0; i < 2 && going; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t r = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (r <= 0) {
        going = false;
        break;
      }
      going = i == 0 ? write_all(server, buf, static_cast<std::size_t>(r))
                     : pass_from_server(*s, line, client, buf, static_cast<std::size_t>(r));
    }
  }
  // Erasing and closing happen under one lock, so cut_all() cannot hit a descriptor number that
  // has already been reused.
  std::lock_guard lock(s->mu);
  s->open.erase(client);
  s->open.erase(server);
  ::close(client);
  ::close(server);
  --s->pairs;
}

}  // namespace

FaultProxy::FaultProxy(std::uint16_t upstream_port) : state_(std::make_shared<State>()) {
  state_->upstream = upstream_port;
  state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is 0, so the system picks a free one, which getsockname() then reads back.
  if (state_->listener < 0 || ::bind(state_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(state_->listener, 16) != 0 ||
      ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error(std::string("the fault proxy could not listen: ") + std::strerror(errno));
  state_->port = ntohs(a.sin_port);
  state_->acceptor = std::thread([s = state_] {
    while (!s->stopping) {
      pollfd p{s->listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = connect_upstream(s->upstream);
      if (server < 0) {
        ::close(client);
        continue;
      }
      {
        // Registered before the thread starts, so a cut or the destructor already sees the new
        // pair.
        std::lock_guard lock(s->mu);
        s->open.insert(client);
        s->open.insert(server);
        ++s->pairs;
      }
      std::thread(run_pair, s, client, server).detach();
    }
  });
}

FaultProxy::~FaultProxy() {
  state_->stopping = true;
  // Joined before the listener is closed, as the acceptor still polls it; afterwards no new pair
  // can appear.
  state_->acceptor.join();
  ::close(state_->listener);
  // The pairs end within one poll; they hold the state themselves.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->pairs == 0) return;
      // Repeated each round to wake threads blocked in a send; the wait ends after about two
      // seconds at most.
      state_->cut_all();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::uint16_t FaultProxy::port() const { return state_->port; }

// Resets the count and the fired mark, so one proxy can be armed again. An empty `from` starts
// counting at the next line end, also on connections already open.
void FaultProxy::arm(std::size_t n, Action action, std::string from) {
  std::lock_guard lock(state_->mu);
  state_->count = 0;
  state_->limit = n;
  state_->counting = from.empty();
  state_->from = std::move(from);
  state_->action = action;
  state_->target = 0;
  state_->fired = false;
}

void FaultProxy::victim(pid_t pid) {
  std::lock_guard lock(state_->mu);
  state_->target = pid;
}

bool FaultProxy::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

}  // namespace pelgo::testing
