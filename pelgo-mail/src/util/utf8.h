// util/utf8.h: UTF-8 checks and repair.
#pragma once

#include <string>
#include <string_view>

namespace pelgo {

bool utf8_valid(std::string_view text);

// The length of the valid sequence starting at text[i], or 0 with
// `consumed` set to the length of the maximal invalid subpart to replace.
std::size_t utf8_sequence_at(std::string_view text, std::size_t i, std::size_t& consumed);

// The same, with two-byte sequences (letters with marks: most of what
// mail holds past ASCII) checked here, without a call.
inline std::size_t utf8_sequence_here(std::string_view text, std::size_t i, std::size_t& consumed) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 >= 0xC2 && b0 <= 0xDF && text.size() - i >= 2 && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80)
    return 2;
  return utf8_sequence_at(text, i, consumed);
}

// Each maximal invalid sequence becomes U+FFFD, as the Unicode standard's
// "substitution of maximal subparts" practice says.
std::string utf8_repair(std::string_view text);

// Appends one code point as UTF-8; a surrogate or a value past U+10FFFF
// becomes U+FFFD.
void utf8_append(std::string& out, char32_t cp);

// The longest prefix of at most max_bytes bytes that ends on a character
// boundary (text is assumed valid).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace pelgo
