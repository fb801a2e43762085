/*
 * Builds message text by copying a pattern piece by piece with arguments put in its places, and by
 * closing loose text with a full stop.
 */
#include "util/sentence.h"

#include "util/white_space.h"

namespace pelgo {

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto next = args.begin();
  std::size_t pos = 0;
  while (true) {
    const auto place = pattern.find("{}", pos);
    if (place == std::string_view::npos || next == args.end()) break;
    out.append(pattern.substr(pos, place - pos));
    out.append(*next++);
    // The search goes on in the pattern, not in `out`, so a "{}" inside an argument is never
    // filled.
    pos = place + 2;
  }
  out.append(pattern.substr(pos));
  return out;
}

std::string as_sentence(std::string_view text) {
  std::string out(trim_white_space(text));
  if (!out.empty() && !out.ends_with('.') && !out.ends_with('!') && !out.ends_with('?')) out += '.';
  return out;
}

}  // namespace pelgo
