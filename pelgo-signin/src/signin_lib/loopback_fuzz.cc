// What a browser, or anything else on this machine, may send to the
// sign-in listener: the bytes go over a real loopback connection and the
// listener reads them as it does in a sign-in. A second connection with a
// plain refusal ends each wait, so an input that carries no answer costs no
// time-out. Nothing may crash, and a code or an error read is one the
// request line carries.
//
// One listening socket serves every input (each wait takes a duplicate of
// it): a new listener per input would take a new port each time, and with
// the closed connections' ports in TIME_WAIT the machine's ports run out
// within seconds. Connections to the one port reuse those ports instead.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "signin_lib/loopback.h"

namespace {

using pelgo::UniqueFd;

// An input whose connection cannot be made is skipped, not a fault of the
// listener.
std::optional<UniqueFd> connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // Out of ports: give the closed ones a moment to come free again.
  if (errno == EADDRNOTAVAIL || errno == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return std::nullopt;
}

void send_all(const UniqueFd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the listener may close early: its answer counts
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Connections a wait ended before taking, left for no later input to read.
void drop_waiting(const UniqueFd& listener) {
  while (UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC))) {
  }
}

const pelgo::BoundListener* shared_listener() {
  static const std::optional<pelgo::BoundListener> bound = [] {
    auto made = pelgo::bind_loopback_listener();
    return made ? std::optional(std::move(*made)) : std::nullopt;
  }();
  return bound ? &*bound : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)pelgo::parse_redirect_request(bytes);

  const pelgo::BoundListener* bound = shared_listener();
  if (!bound) return -1;
  const UniqueFd& socket = bound->listener.socket;
  drop_waiting(socket);
  UniqueFd own(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!own) return -1;
  // The listener reads at most 16 KiB, and loopback buffers hold more, so
  // both sends finish before the wait begins.
  auto sender = connect_to(bound->port);
  if (!sender) return -1;
  send_all(*sender, bytes.substr(0, pelgo::redirect_request_limit + 1024));
  ::shutdown(sender->get(), SHUT_WR);
  auto closer = connect_to(bound->port);
  if (!closer) return -1;
  send_all(*closer, "GET /?error=fuzz_end HTTP/1.1\r\n\r\n");
  ::shutdown(closer->get(), SHUT_WR);

  auto got = pelgo::await_redirect(pelgo::LoopbackListener{std::move(own)},
                                   {.total = std::chrono::seconds(10), .per_connection = std::chrono::seconds(5)});
  drop_waiting(socket);
  if (got && got->code && bytes.find("code=") == std::string_view::npos) std::abort();
  return 0;
}
