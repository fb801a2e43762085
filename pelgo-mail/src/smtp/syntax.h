// smtp/syntax.h: the strict readers behind the writer's refusals. Private to
// smtp/.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelgo {

// A mailbox as RFC 5321 writes it: Local-part "@" (Domain / address-literal),
// within its size limits (64 bytes before the "@", 254 in all).
bool is_smtp_address(std::string_view text);

struct MimeType {
  std::string type, subtype;
  std::vector<std::pair<std::string, std::string>> parameters;  // values unquoted
};

// type "/" subtype *(";" attribute "=" (token / quoted-string)) as RFC 2045
// writes it, white space allowed around the parts; none for anything else.
std::optional<MimeType> parse_mime_type(std::string_view text);

}  // namespace pelgo
