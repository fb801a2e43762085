// util/json.h: the one JSON writer and the strict reader.
//
// Written text is compact, escapes only '"', '\' and U+0000..U+001F, and
// never fails: invalid UTF-8 becomes U+FFFD on the way out. Free-form
// objects (Json) keep their keys in ascending byte order; typed records use
// OrderedJson so that their keys keep the declared order.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "util/result.h"

namespace pelgo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string json_compact(const Json& value);
std::string json_compact(const OrderedJson& value);

// Exactly one JSON value with only white space around it; a key that occurs
// twice in one object is refused. The error is the reader's own wording.
Result<Json> json_parse_strict(std::string_view text);

// The same by ordinary rules: the last of two equal keys counts.
Result<Json> json_parse(std::string_view text);

// Text to a JSON string literal, quotes included, by the rules above.
std::string json_quote(std::string_view text);

}  // namespace pelgo
