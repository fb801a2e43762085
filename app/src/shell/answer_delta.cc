#include "shell/answer_delta.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "commands/result_records.h"

namespace pelgo {
namespace {

// Bytes `a` and `b` have in common from their starts, at most `max`.
std::size_t common_length(const char* a, const char* b, std::size_t max) {
  std::size_t n = 0;
  for (; n + 8 <= max; n += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) return n + std::countr_zero(x ^ y) / 8;
      break;
    }
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

// A match is looked up by the block of bytes it starts with; one found
// that way is taken only when it runs on well past the block, since the
// field names every row repeats would otherwise cut the pieces small.
constexpr std::size_t block = 32;
constexpr std::size_t found_at_least = 96;
// Four words mixed: cheap enough to take afresh at every place looked at.
std::uint64_t block_hash(const char* p) {
  std::uint64_t w[4];
  std::memcpy(w, p, sizeof w);
  return (w[0] * 0x9E3779B97F4A7C15ull) ^ std::rotl(w[1] * 0xC2B2AE3D27D4EB4Full, 17) ^
         std::rotl(w[2] * 0x165667B19E3779F9ull, 31) ^ std::rotl(w[3] * 0xD6E8FEB86659FD93ull, 47);
}

struct Pieces {
  std::string out = "[";
  std::size_t literal = 0, count = 0;

  void next() {
    if (count++ > 0) out += ',';
  }
  void text(std::string_view s) {
    if (s.empty()) return;
    next();
    literal += s.size();
    append_json_text(out, s);
  }
  void copy(std::size_t offset, std::size_t length) {
    next();
    out += '[' + std::to_string(offset) + ',' + std::to_string(length) + ']';
  }
};

}  // namespace

std::optional<std::string> text_delta(std::string_view base, std::string_view text) {
  if (base.size() < block || text.size() < block || base.size() >= UINT32_MAX) return std::nullopt;

  // Every whole block of the base by its hash; a later block with the same
  // hash takes the slot.
  const std::size_t blocks = base.size() / block;
  const int bits = std::bit_width(blocks * 2);
  constexpr std::uint32_t empty = UINT32_MAX;
  std::vector<std::uint32_t> table(std::size_t{1} << bits, empty);
  const auto slot = [bits](std::uint64_t h) { return (h * 0x9E3779B97F4A7C15ull) >> (64 - bits); };
  for (std::size_t k = 0; k < blocks; ++k) table[slot(block_hash(base.data() + k * block))] = static_cast<std::uint32_t>(k * block);

  Pieces pieces;
  std::size_t i = 0, literal_from = 0;
  std::ptrdiff_t shift = 0;  // base offset less text offset of the last piece copied
  const std::size_t most_literal = text.size() / 4;
  // Takes base[from...] as the text at `at`, grown back over the literal
  // that waits before it.
  const auto take = [&](std::size_t at, std::size_t from, std::size_t length) {
    while (at > literal_from && from > 0 && text[at - 1] == base[from - 1]) --at, --from, ++length;
    pieces.text(text.substr(literal_from, at - literal_from));
    pieces.copy(from, length);
    shift = static_cast<std::ptrdiff_t>(from) - static_cast<std::ptrdiff_t>(at);
    i = literal_from = at + length;
  };
  const auto run_from = [&](std::size_t at, std::size_t from) {
    return common_length(text.data() + at, base.data() + from, std::min(text.size() - at, base.size() - from));
  };
  while (i + block <= text.size()) {
    // Where the last piece left off, the same alignment most often goes on.
    const std::ptrdiff_t along = static_cast<std::ptrdiff_t>(i) + shift;
    if (along >= 0 && static_cast<std::size_t>(along) + block <= base.size()) {
      const std::size_t n = run_from(i, static_cast<std::size_t>(along));
      if (n >= block) {
        take(i, static_cast<std::size_t>(along), n);
        continue;
      }
    }
    if (const std::uint32_t k = table[slot(block_hash(text.data() + i))]; k != empty) {
      const std::size_t n = run_from(i, k);
      if (n >= found_at_least) {
        take(i, k, n);
        continue;
      }
    }
    if (pieces.literal + (++i - literal_from) > most_literal) return std::nullopt;
  }
  pieces.text(text.substr(literal_from));
  if (pieces.literal > most_literal || pieces.count > text.size() / 256) return std::nullopt;
  pieces.out += ']';
  return std::move(pieces.out);
}

std::optional<std::size_t> KeptAnswers::slot_for(std::string_view call, std::string_view text) const {
  if (call.empty() || text.empty() || text.size() > largest || text.front() != '[') return std::nullopt;
  std::size_t slot = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].answer.call == call) return i;
    if (slots_[i].used < slots_[slot].used) slot = i;
  }
  return slot;
}

const KeptAnswers::Answer* KeptAnswers::base(std::size_t slot, std::string_view call) const {
  const Answer& kept = slots_.at(slot).answer;
  return kept.text && kept.call == call ? &kept : nullptr;
}

void KeptAnswers::keep(std::size_t slot, Answer answer) { slots_.at(slot) = {std::move(answer), ++uses_}; }

void KeptAnswers::drop(std::size_t slot, std::string_view id) {
  if (slots_.at(slot).answer.id == id) slots_.at(slot) = {};
}

void KeptAnswers::clear() { slots_ = {}; }

}  // namespace pelgo
