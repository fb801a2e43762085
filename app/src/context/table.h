// context/table.h: the read-only perfect-hash tables of embedded files,
// fixed at build time by the generator and read without any work at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelgo {

struct SipHash128 {
  std::uint64_t first = 0;   // the first 64-bit half of the output
  std::uint64_t second = 0;
};

// SipHash with `c` compression and `d` finalisation rounds, 128-bit output.
SipHash128 siphash_128(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);
// The 64-bit output of the same family (the reference test vectors use it).
std::uint64_t siphash_64(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

struct HashPair {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// The slot a key falls into: SipHash-1-3 over the key keyed (0, key); the
// upper half of the first word picks the pair, the pair displaces the rest.
// `pairs` and `slots` must not be empty.
std::size_t perfect_slot(std::uint64_t key, std::span<const HashPair> pairs, std::size_t slots,
                         std::string_view name);

// A map whose entries each have a `key` member; a slot is a hit only when its
// key equals the name looked up.
template <class Entry>
struct PerfectMap {
  std::uint64_t key = 0;
  std::span<const HashPair> pairs;
  std::span<const Entry> entries;

  const Entry* find(std::string_view name) const {
    if (pairs.empty() || entries.empty()) return nullptr;
    const Entry& e = entries[perfect_slot(key, pairs, entries.size(), name)];
    return e.key == name ? &e : nullptr;
  }
};

}  // namespace pelgo
