/*
 * Checks, repairs, encodes and cuts UTF-8 text. One decoder step judges the sequence at a
 * position, and both the validity check and the repair walk the text with it, the one stopping at
 * the first bad sequence, the other replacing it and going on.
 */
#include "util/utf8.h"

namespace pelgo {

// `i` must lie inside the text, since the first byte is read unchecked.
std::size_t utf8_sequence_at(std::string_view text, std::size_t i, std::size_t& consumed) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  consumed = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The second byte's range is narrowed to shut out overlong forms after 0xE0 and surrogates
    // after 0xED; below, likewise overlong forms after 0xF0 and values past U+10FFFF after 0xF4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return 0;
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    // Grows with each good byte: E2 82 at the end of the text fails with 2 consumed, while ED A0
    // fails with 1.
    consumed = k + 1;
  }
  return need + 1;
}

bool utf8_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII runs are most of any text: skip them without the full check.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t consumed = 0;
    const std::size_t n = utf8_sequence_at(text, i, consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_repair(std::string_view text) {
  if (utf8_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t consumed = 0;
    const std::size_t n = utf8_sequence_at(text, i, consumed);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // At least 1 even on failure, so the loop moves on.
      i += consumed;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+0391 gives 0xC0 | 0x0E = CE, then 0x80 | 0x11 = 91.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte cut off; while it is a continuation byte the cut moves back.
  // "h\xC3\xA9llo" cut at 2 backs up to 1 and leaves "h".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace pelgo
