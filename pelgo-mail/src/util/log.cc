#include "util/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace pelgo {

void notice(std::string_view text) {
  static std::mutex mu;
  std::string line = "pelgo-mail: ";
  // A path or a server's words may hold line breaks; a notice stays one
  // line.
  for (const char c : text) line += c == '\r' || c == '\n' ? ' ' : c;
  line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace pelgo
