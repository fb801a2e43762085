// The strict and the ordinary JSON reader on arbitrary text: neither may
// crash, both agree when the strict one accepts, what either accepts nests
// no deeper than the limit, and writing a read value and reading it again
// gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json.h"

namespace {

// Bails out past the limit, so a reader that let a deep value through is
// reported, not a stack overflow of the check itself.
std::size_t depth_of(const pelgo::Json& value, std::size_t at = 0) {
  if (at > pelgo::json_max_depth || !value.is_structured()) return at;
  std::size_t deepest = at + 1;
  for (const auto& member : value) deepest = std::max(deepest, depth_of(member, at + 1));
  return deepest;
}

void check(const pelgo::Json& value) {
  if (depth_of(value) > pelgo::json_max_depth) std::abort();
  const std::string text = pelgo::json_compact(value);
  auto again = pelgo::json_parse_strict(text);
  if (!again || pelgo::json_compact(*again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = pelgo::json_parse_strict(text);
  const auto loose = pelgo::json_parse(text);
  if (strict) {
    if (!loose || *loose != *strict) std::abort();
    check(*strict);
  }
  if (loose) check(*loose);
  if (!pelgo::json_depth_check(text) && (strict || loose)) std::abort();
  return 0;
}
