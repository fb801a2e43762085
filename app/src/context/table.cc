/*
 * Computes the keyed hash behind the embedded-file tables and turns it into a table index. Both
 * public hashes absorb the name through one shared routine, then finish with different constants.
 * The generator lays entries out with the same slot function that lookups use, so a change to this
 * arithmetic misplaces keys in tables already generated.
 */
#include "context/table.h"

#include <bit>
#include <cstring>

namespace pelgo {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
  std::uint64_t word() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// Puts the lowest byte first whatever the machine's order; n is at most 8, and 0 gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

SipState compress(int c, std::uint64_t k0, std::uint64_t k1, std::string_view bytes, bool wide) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le(p + i, 8);
    s.v3 ^= m;
    s.rounds(c);
    s.v0 ^= m;
  }
  // At most 7 bytes remain, leaving the top byte for the length modulo 256: a 10-byte name has 2
  // tail bytes and 10 in the top byte. An empty name still absorbs this word.
  const std::uint64_t last = load_le(p + whole, bytes.size() - whole) | (std::uint64_t{bytes.size()} << 56);
  s.v3 ^= last;
  s.rounds(c);
  s.v0 ^= last;
  return s;
}

}  // namespace

SipHash128 siphash_128(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s = compress(c, k0, k1, bytes, true);
  s.v2 ^= 0xee;
  s.rounds(d);
  SipHash128 out;
  out.first = s.word();
  // The second half continues from the state that gave the first, so the order matters.
  s.v1 ^= 0xdd;
  s.rounds(d);
  out.second = s.word();
  return out;
}

std::uint64_t siphash_64(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s = compress(c, k0, k1, bytes, false);
  s.v2 ^= 0xff;
  s.rounds(d);
  return s.word();
}

std::size_t perfect_slot(std::uint64_t key, std::span<const HashPair> pairs, std::size_t slots,
                         std::string_view name) {
  const SipHash128 h = siphash_128(1, 3, 0, key, name);
  const auto g = static_cast<std::uint32_t>(h.first >> 32);
  const auto f1 = static_cast<std::uint32_t>(h.first);
  const auto f2 = static_cast<std::uint32_t>(h.second);
  const HashPair& pair = pairs[g % pairs.size()];
  // With d1 = 2, d2 = 3, f1 = 10 and f2 = 4 the index is 27; 5 slots give slot 2.
  const std::uint32_t index = pair.d2 + f1 * pair.d1 + f2;  // modulo 2^32 by the type
  return index % slots;
}

}  // namespace pelgo
