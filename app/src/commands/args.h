// commands/args.h: the arguments of one call, read key by key in the
// command's declared order. The text is parsed at the first key read, in
// the command's own task; a command that reads no key never parses it.
//
// Each reader answers either the value or the shell's argument error for
// that key, ready to be the call's answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace pelgo {

class Args {
 public:
  Args(std::string_view command, std::string text) : command_(command), text_(std::move(text)) {}

  Result<std::string> text(std::string_view key);
  Result<std::vector<std::string>> text_list(std::string_view key);
  Result<double> number(std::string_view key);
  Result<std::uint64_t> unsigned_integer(std::string_view key);
  // Absent and null both read as none.
  Result<std::optional<std::int64_t>> time_or_null(std::string_view key);
  Result<std::optional<std::uint8_t>> small_number_or_null(std::string_view key);
  Result<std::optional<std::string>> text_or_null(std::string_view key);
  // Any value, null included; the key must be present.
  Result<Json> any(std::string_view key);
  // A value whose wrong kind is named without showing it.
  Result<std::string> secret_text(std::string_view key);

  // A record, read by its reader (Result<R> reader(const Json&)).
  template <class Reader>
  auto record(std::string_view key, Reader reader) -> decltype(reader(std::declval<const Json&>())) {
    auto value = find(key, false);
    if (!value) return fail(value.error());
    auto read = reader(**value);
    if (!read) return fail(invalid(key, read.error()));
    return read;
  }

 private:
  // The value under `key`; nullptr when it is absent and may be.
  Result<const Json*> find(std::string_view key, bool absent_reads_null);
  template <class T>
  Result<T> read(std::string_view key, bool absent_reads_null, Result<T> (*reader)(const Json&));
  std::string invalid(std::string_view key, std::string_view why) const;

  std::string command_;
  std::string text_;
  bool parsed_ = false;
  std::optional<Json> object_;  // none: the arguments are not a JSON object
  std::string too_deep_;  // the reader's sentence when they nest too deeply
};

}  // namespace pelgo
