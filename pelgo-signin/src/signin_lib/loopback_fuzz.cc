// What a browser, or anything else on this machine, may send to the
// sign-in listener: the bytes go over a real loopback connection and the
// listener reads them as it does in a sign-in. A second connection with a
// plain refusal ends each wait, so an input that carries no answer costs no
// time-out. Nothing may crash, and a code or an error read is one the
// request line carries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signin_lib/loopback.h"

namespace {

using pelgo::UniqueFd;

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

void send_all(const UniqueFd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the listener may close early: its answer counts
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)pelgo::parse_redirect_request(bytes);

  auto bound = pelgo::bind_loopback_listener();
  if (!bound) std::abort();
  // The listener reads at most 16 KiB, and loopback buffers hold more, so
  // both sends finish before the wait begins.
  UniqueFd sender = connect_to(bound->port);
  send_all(sender, bytes.substr(0, pelgo::redirect_request_limit + 1024));
  ::shutdown(sender.get(), SHUT_WR);
  UniqueFd closer = connect_to(bound->port);
  send_all(closer, "GET /?error=fuzz_end HTTP/1.1\r\n\r\n");
  ::shutdown(closer.get(), SHUT_WR);

  auto got = pelgo::await_redirect(std::move(bound->listener),
                                   {.total = std::chrono::seconds(10), .per_connection = std::chrono::seconds(5)});
  if (got && got->code && bytes.find("code=") == std::string_view::npos) std::abort();
  return 0;
}
