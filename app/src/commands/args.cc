/*
 * Turns the argument text of one call into typed values, or into a sentence naming the command,
 * for the caller to answer with. The public readers go through `read`, which has `find` look the
 * key up and then hands the value to a kind-specific reader. `find` parses the text once and keeps
 * the outcome, so later keys are looked up in the same object or meet the same failure.
 */
#include "commands/args.h"

#include <exception>

#include "commands/value_kinds.h"

namespace pelgo {

namespace {

using namespace from_window;

Result<std::uint64_t> read_u64(const Json& v) { return read_unsigned<std::uint64_t>(v, u64_word); }
Result<std::uint8_t> read_u8(const Json& v) { return read_unsigned<std::uint8_t>(v, u8_word); }
Result<Json> read_any(const Json& v) { return v; }

// "command {} missing required key {}".
std::string missing_key_error(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

}  // namespace

std::string Args::invalid(std::string_view key, std::string_view why) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(why);
}

Result<const Json*> Args::find(std::string_view key, bool absent_reads_null) {
  if (!parsed_) {
    // Set before the parse, so a failed parse counts as done too: the text is gone afterwards, and
    // later keys go by `too_deep_` and `object_` alone.
    parsed_ = true;
    // Of two equal keys the last one counts, as the page's own JSON does.
    if (auto depth = json_depth_check(text_); !depth) {
      too_deep_ = std::move(depth.error());
    } else {
      try {
        Json value = Json::parse(text_, nullptr, true, false);
        // Text such as `[1]` parses but is no object; it leaves `object_` empty, just as a parse
        // that throws does, and both get the bytes payload sentence below.
        if (value.is_object()) object_ = std::move(value);
      } catch (const std::exception&) {
      }
    }
    // Swapping with a temporary gives the buffer back at once, where `clear()` could keep its
    // capacity for the life of this object.
    std::string().swap(text_);
  }
  // Tested before `object_`, which is empty in this case as well and would give the wrong
  // sentence.
  if (!too_deep_.empty()) return fail("command " + command_ + " cannot read its arguments: " + too_deep_);
  if (!object_)
    return fail("command " + command_ + " expected a value for key " + std::string(key) +
                " but the IPC call used a bytes payload");
  auto it = object_->find(key);
  if (it == object_->end()) {
    if (absent_reads_null) return nullptr;
    return fail(missing_key_error(command_, key));
  }
  // Points into `object_`, so it is valid only while this object lives.
  return &*it;
}

template <class T>
Result<T> Args::read(std::string_view key, bool absent_reads_null, Result<T> (*reader)(const Json&)) {
  auto value = find(key, absent_reads_null);
  if (!value) return fail(value.error());
  // Stands in for an absent key, so with `absent_reads_null` both `{}` and an explicit null reach
  // the reader as null.
  static const Json null_value;
  auto read = reader(*value ? **value : null_value);
  if (!read) return fail(invalid(key, read.error()));
  return read;
}

Result<std::string> Args::text(std::string_view key) { return read(key, false, read_text); }

Result<std::vector<std::string>> Args::text_list(std::string_view key) {
  return read(key, false, read_text_list);
}

Result<double> Args::number(std::string_view key) { return read(key, false, read_f64); }

Result<std::uint64_t> Args::unsigned_integer(std::string_view key) { return read(key, false, read_u64); }

Result<std::optional<std::int64_t>> Args::time_or_null(std::string_view key) {
  return read<std::optional<std::int64_t>>(key, true, [](const Json& v) -> Result<std::optional<std::int64_t>> {
    if (v.is_null()) return std::nullopt;
    return read_i64(v);
  });
}

Result<std::optional<std::uint8_t>> Args::small_number_or_null(std::string_view key) {
  return read<std::optional<std::uint8_t>>(key, true, [](const Json& v) -> Result<std::optional<std::uint8_t>> {
    if (v.is_null()) return std::nullopt;
    return read_u8(v);
  });
}

Result<std::optional<std::string>> Args::text_or_null(std::string_view key) {
  return read(key, true, read_text_or_none);
}

Result<Json> Args::any(std::string_view key) { return read(key, false, read_any); }

Result<std::string> Args::secret_text(std::string_view key) { return read(key, false, read_secret_text); }

}  // namespace pelgo
