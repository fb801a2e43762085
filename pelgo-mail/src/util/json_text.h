// util/json_text.h: the scan shared by the writers of JSON strings and the
// checks of stored JSON texts: the bytes that go out as they are.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// One bit for each of sixteen bytes that needs a closer look, as above
// (every mark exact).
inline unsigned json_special_mask(__m128i v) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  // The top bit of v itself marks the bytes from 0x80 up.
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, quote), _mm_or_si128(backslash, v))));
}
#endif

// The first byte at or after `i` that a JSON string cannot hold as it is
// (a control character, '"' or '\\') or that begins a multi-byte sequence;
// text.size() when there is none.
inline std::size_t json_plain_end(std::string_view text, std::size_t i) {
  const char* const data = text.data();
  const std::size_t n = text.size();
#if defined(__SSE2__)
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    if (const unsigned marked = json_special_mask(v)) return i + static_cast<std::size_t>(std::countr_zero(marked));
    i += 16;
  }
  if (n >= 16 && i < n) {
    // The last few bytes in one look at the sixteen that end the text.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + n - 16));
    const unsigned marked = json_special_mask(v) >> (16 - (n - i));
    return marked ? i + static_cast<std::size_t>(std::countr_zero(marked)) : n;
  }
#endif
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

// Copies fewer than sixteen bytes in at most two overlapping moves, with
// no call: a text's last bytes, after the sixteen-byte steps.
inline void json_short_copy(char* out, const char* in, std::size_t n) {
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, in + n - 8, 8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, in, 4);
    std::memcpy(&b, in + n - 4, 4);
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
  } else {
    for (std::size_t k = 0; k < n; ++k) out[k] = in[k];
  }
}

// The same scan, copying to `out` the bytes it passes; returns where it
// stopped. The copy runs sixteen bytes ahead of the check, so up to
// fifteen bytes past those passed are written too: `out` needs room for
// sixteen bytes more than it is given.
inline std::size_t json_plain_copy(char* out, std::string_view text, std::size_t i) {
#if defined(__SSE2__)
  const char* const data = text.data();
  const std::size_t n = text.size();
  const std::size_t start = i;
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (i - start)), v);
    if (const unsigned marked = json_special_mask(v)) return i + static_cast<std::size_t>(std::countr_zero(marked));
    i += 16;
  }
  const std::size_t end = json_plain_end(text, i);
  if (i < end && n - start >= 16) {
    // The sixteen bytes that end the text, to their places: those before
    // `i` are there already, those past `end` are written over later.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (n - 16 - start)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + n - 16)));
  } else {
    json_short_copy(out + (i - start), data + i, end - i);
  }
  return end;
#else
  const std::size_t end = json_plain_end(text, i);
  std::memcpy(out, text.data() + i, end - i);
  return end;
#endif
}

}  // namespace pelgo
