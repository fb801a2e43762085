// shell/ascii_json.h: a large answer's text as the engine keeps it cheaply.
#pragma once

#include <string>

namespace pelgo {

// The same JSON text with every character past ASCII written as a \u
// escape (a pair of them past U+FFFF), so that the engine keeps it one
// byte a character and its byte offsets are the page's string offsets.
// `json` must be valid UTF-8; text already ASCII comes back as it was.
std::string ascii_json(std::string json);

}  // namespace pelgo
