// util/json.h: the one JSON writer and the strict reader.
//
// Written text is compact, escapes only '"', '\' and U+0000..U+001F, and
// never fails: invalid UTF-8 becomes U+FFFD on the way out. Free-form
// objects (Json) keep their keys in ascending byte order; typed records use
// OrderedJson so that their keys keep the declared order.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelgo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string json_compact(const Json& value);
std::string json_compact(const OrderedJson& value);

// The deepest nesting of arrays and objects that any reader takes. Values
// are copied, compared and written recursively, so a deeper document is
// refused before it is parsed.
inline constexpr std::size_t json_max_depth = 128;

// Fails with the reader's sentence when arrays and objects in `text` nest
// deeper than json_max_depth. Only the brackets outside strings count, so
// the text need not be valid JSON.
Status json_depth_check(std::string_view text);

// Exactly one JSON value with only white space around it; a key that occurs
// twice in one object is refused. The error is the reader's own wording.
// These two and every other reader of the program refuse what
// json_depth_check refuses.
Result<Json> json_parse_strict(std::string_view text);

// The same by ordinary rules: the last of two equal keys counts.
Result<Json> json_parse(std::string_view text);

// Text to a JSON string literal, quotes included, by the rules above.
std::string json_quote(std::string_view text);

}  // namespace pelgo
