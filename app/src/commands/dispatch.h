// commands/dispatch.h: what the dispatcher's table tells about a name.
// Private to the command layer and its tests.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>

#include "commands/frame.h"

namespace pelgo {

// Finds a row of `rows` (anything with a `name`) by its whole name, among
// the rows of the name's length only. The groups are sized from the table
// itself, so a name of any length may join it; a lookup is a constant
// expression, so reading past a group would not build.
template <const auto& rows>
class NameIndex {
  static constexpr std::size_t count = std::size(rows);
  static constexpr std::size_t longest = [] {
    std::size_t n = 0;
    for (const auto& row : rows) n = row.name.size() > n ? row.name.size() : n;
    return n;
  }();
  // Row numbers by name length: those of length n are order[first[n]] up
  // to order[first[n + 1]].
  struct Groups {
    std::array<std::size_t, count> order{};
    std::array<std::size_t, longest + 2> first{};
  };
  static constexpr Groups groups = [] {
    Groups g;
    for (const auto& row : rows) ++g.first[row.name.size() + 1];
    for (std::size_t n = 1; n < g.first.size(); ++n) g.first[n] += g.first[n - 1];
    std::array<std::size_t, longest + 2> next = g.first;
    for (std::size_t i = 0; i < count; ++i) g.order[next[rows[i].name.size()]++] = i;
    return g;
  }();

 public:
  static constexpr const std::remove_reference_t<decltype(rows[0])>* find(std::string_view name) {
    if (name.size() > longest) return nullptr;
    for (std::size_t i = groups.first[name.size()]; i < groups.first[name.size() + 1]; ++i)
      if (rows[groups.order[i]].name == name) return &rows[groups.order[i]];
    return nullptr;
  }
};

// The family of an asynchronous command's failed job; none for a
// synchronous command or a name that is no command.
std::optional<Family> command_family(std::string_view name);

}  // namespace pelgo
