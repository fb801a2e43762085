// commands/record_reader.h: the one reading engine behind every record the
// window sends. A record is read from a JSON object (members in ascending
// key order, unknown keys skipped, the first bad value reported before any
// missing required field) or from an array of its fields in their order.
// Private to the command layer.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commands/value_kinds.h"
#include "util/json.h"
#include "util/result.h"

namespace pelgo::from_window {

template <class R>
struct Field {
  std::string_view key;
  Status (*read)(R& record, const Json& value);
  bool required = false;    // object form: absent gives "missing field `key`"
  bool may_end_array = false;  // array form: may be left off the end
};

// Stores a read value, or hands its error on.
template <class T, class U>
Status into(T& field, Result<U> read) {
  if (!read) return fail(std::move(read.error()));
  field = std::move(*read);
  return {};
}

template <class R, std::size_t N>
Result<R> read_record(const Json& value, std::string_view name, const std::array<Field<R>, N>& fields) {
  const std::string record = "struct " + std::string(name);
  R out{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    // Json keeps its members sorted by key, so this is ascending byte order.
    for (auto member = value.begin(); member != value.end(); ++member) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != member.key()) continue;
        if (auto read = fields[i].read(out, member.value()); !read) return fail(std::move(read.error()));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !seen[i]) return fail("missing field `" + std::string(fields[i].key) + "`");
    return out;
  }
  if (value.is_array()) {
    const std::size_t given = value.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i < given) {
        if (auto read = fields[i].read(out, value[i]); !read) return fail(std::move(read.error()));
      } else if (!fields[i].may_end_array) {
        return fail("invalid length " + std::to_string(i) + ", expected " + record + " with " + std::to_string(N) +
                    " elements");
      }
    }
    if (given > N) return fail("invalid length " + std::to_string(given) + ", expected fewer elements in array");
    return out;
  }
  return fail(invalid_type(value, record));
}

// A list of records: an array, each element read by `reader`.
template <class R>
Result<std::vector<R>> read_records(const Json& value, Result<R> (*reader)(const Json&)) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<R> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    auto read = reader(element);
    if (!read) return fail(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

}  // namespace pelgo::from_window
