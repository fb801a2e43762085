#include "shell/ascii_json.h"

#include <algorithm>
#include <cstdint>

namespace pelgo {
namespace {

void put_escape(std::string& out, std::uint32_t unit) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 15];
}

}  // namespace

std::string ascii_json(std::string json) {
  const auto first = std::find_if(json.begin(), json.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (first == json.end()) return json;
  std::string out;
  out.reserve(json.size() + json.size() / 8);
  out.append(json.begin(), first);
  const auto* p = reinterpret_cast<const unsigned char*>(json.data()) + (first - json.begin());
  const auto* end = reinterpret_cast<const unsigned char*>(json.data()) + json.size();
  while (p < end) {
    const unsigned lead = *p;
    if (lead < 0x80) {
      out += static_cast<char>(*p++);
      continue;
    }
    // For é, the bytes C3 A9, `more` is 1, the mask 0x1F leaves 3, and (3 << 6) | 0x29 is 0xE9.
    const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    std::uint32_t code = lead & (0x3F >> more);
    ++p;
    for (int i = 0; i < more && p < end; ++i) code = (code << 6) | (*p++ & 0x3F);
    if (code >= 0x10000) {
      // For U+1F600 this leaves 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200,
      // give DE00.
      code -= 0x10000;
      put_escape(out, 0xD800 + (code >> 10));
      put_escape(out, 0xDC00 + (code & 0x3FF));
    } else {
      put_escape(out, code);
    }
  }
  return out;
}

}  // namespace pelgo
