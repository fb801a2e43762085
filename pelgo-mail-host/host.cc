// pelgo-mail-host: the native-messaging host Thunderbird starts for the
// PelgoMail add-on. It relays nothing yet: it says so and ends, leaving
// standard input unread, so the add-on sees its port close and tries again
// later.
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

constexpr std::string_view unavailable_notice =
    "pelgo-mail-host: the Thunderbird bridge is not available on this system yet\n";

int report_unavailable() {
  // write(2) rather than a stream: nothing buffered, nothing else opened.
  std::string_view rest = unavailable_notice;
  while (!rest.empty()) {
    ssize_t written = write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return 1;
}

int host_main() { return report_unavailable(); }

}  // namespace

int main() { return host_main(); }
