// util/json_text.h: the scan shared by the writers of JSON strings and the
// checks of stored JSON texts: the bytes that go out as they are.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pelgo {

// Marks, by its top bit, each of eight bytes that needs a closer look: a
// control character, '"', '\\' or a byte of a multi-byte sequence. The
// first byte marked is exact (borrows only run upwards); later marks may
// be false.
inline std::uint64_t json_special_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  const auto zeros = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  return ((bytes - 0x20 * ones) & ~bytes & highs) | zeros(bytes ^ ('"' * ones)) | zeros(bytes ^ ('\\' * ones)) |
         (bytes & highs);
}

// The first byte at or after `i` that a JSON string cannot hold as it is
// (a control character, '"' or '\\') or that begins a multi-byte sequence;
// text.size() when there is none.
inline std::size_t json_plain_end(std::string_view text, std::size_t i) {
  const char* const data = text.data();
  const std::size_t n = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    while (n - i >= 8) {
      std::uint64_t eight;
      std::memcpy(&eight, data + i, 8);
      if (const std::uint64_t marked = json_special_bytes(eight)) return i + std::countr_zero(marked) / 8;
      i += 8;
    }
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return i;
  }
  return n;
}

}  // namespace pelgo
