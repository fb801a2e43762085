/*
 * Recognises Unicode white space in UTF-8 text and trims it from both ends. The prefix check
 * decodes one character; the suffix check reuses it on ever longer tails, so both ends follow the
 * same table of code points.
 */
#include "util/white_space.h"

#include <cstdint>

namespace pelgo {

namespace {

bool white_code_point(std::uint32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character that ends at text[end - 1]; 0 when none fits.
std::size_t white_space_suffix(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    // The match must fill the whole tail: for " a" the prefix is 1 byte of 2, so nothing is
    // trimmed.
    if (white_space_prefix(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::size_t white_space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (b(0) < 0x80) return white_code_point(b(0)) ? 1 : 0;
  // Every non-ASCII white-space character is two or three bytes long.
  if (b(0) >= 0xC2 && b(0) <= 0xDF && text.size() >= 2 && (b(1) & 0xC0) == 0x80) {
    const std::uint32_t c = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return white_code_point(c) ? 2 : 0;
  }
  if (b(0) >= 0xE0 && b(0) <= 0xEF && text.size() >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    const std::uint32_t c = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    // The lower bound refuses overlong forms: E0 82 A0 would otherwise decode to 0xA0 and pass as
    // a no-break space.
    return c >= 0x800 && white_code_point(c) ? 3 : 0;
  }
  return 0;
}

// The result is a view into the caller's text; all-white input ends up empty.
std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (const std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace pelgo
