#include "util/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace pelgo {

void notice(std::string_view text) {
  static std::mutex mu;
  std::string line = "pelgo-mail: ";
  // A path or a server's words may hold line breaks or terminal controls;
  // a notice stays one plain line.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace pelgo
