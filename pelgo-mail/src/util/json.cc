/*
 * Turns text into JSON values and back on top of nlohmann::json. Both readers send the text
 * through the same check for depth, byte-order mark and NUL bytes before parsing, and turn
 * whatever the parser throws into a failed result. The strict reader also hooks a callback into
 * the parse to spot repeated keys. Writing goes through one dump template, whichever key order the
 * value type keeps.
 */
#include "util/json.h"

#include <exception>
#include <set>
#include <vector>

namespace pelgo {

namespace {

template <class J>
std::string dump(const J& value) {
  // The indent of -1 gives the compact form, and `false` leaves non-ASCII characters unescaped.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The parser skips a leading byte-order mark and takes a NUL byte for the
// end of the text, so "{...}" NUL "{...}" would read as its first value.
Status plain_text(std::string_view text) {
  if (auto depth = json_depth_check(text); !depth) return depth;
  if (text.starts_with("\xEF\xBB\xBF")) return fail("syntax error at byte 1: a byte-order mark is not JSON");
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail("syntax error at byte " + std::to_string(nul + 1) + ": a NUL byte is not JSON");
  return {};
}

}  // namespace

Status json_depth_check(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped byte, so \" does not end the string, while in "\\" the quote after
      // the pair does.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 128 the 128th open bracket passes and the 129th fails at once, named by
      // its own position counted from 1.
      if (++depth > json_max_depth)
        return fail("syntax error at byte " + std::to_string(i + 1) + ": the value is nested more than " +
                    std::to_string(json_max_depth) + " levels deep");
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closer with nothing open is left for the parser to refuse; counting it would wrap the
      // unsigned depth.
      --depth;
    }
  }
  return {};
}

std::string json_compact(const Json& value) { return dump(value); }
std::string json_compact(const OrderedJson& value) { return dump(value); }

std::string json_quote(std::string_view text) { return dump(Json(std::string(text))); }

Result<Json> json_parse_strict(std::string_view text) {
  if (auto plain = plain_text(text); !plain) return fail(plain.error());
  // The parser keeps the last of two equal keys silently; a stack of the
  // keys seen per open object catches the second one.
  std::vector<std::set<std::string>> open;
  std::string duplicate;
  auto check = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        // The insert fails for a key already in the innermost open object; the first such key is
        // kept for the message.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    // Keeps the parsed part; false would make the parser discard it.
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), check, true, false);
    // Looked at after the parse, so a syntax error is reported ahead of a repeated key.
    if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
    return value;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<Json> json_parse(std::string_view text) {
  if (auto plain = plain_text(text); !plain) return fail(plain.error());
  try {
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace pelgo
