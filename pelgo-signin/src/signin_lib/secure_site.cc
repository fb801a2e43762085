#include "signin_lib/secure_site.h"

#include <string>

#include "util/white_space.h"

namespace pelgo {

namespace {

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A stray continuation or invalid byte counts as one, so the scan still moves forward.
  return 1;
}

// Control characters are U+0000..U+001F and U+007F..U+009F; the C1 range
// is C2 80..C2 9F in UTF-8.
bool is_control(std::string_view ch) {
  const auto b0 = static_cast<unsigned char>(ch[0]);
  if (b0 < 0x20 || b0 == 0x7F) return true;
  return ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

// The text after the scheme up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view rest) { return rest.substr(0, rest.find_first_of("/?#")); }

bool valid_authority(std::string_view authority) {
  // Text before "@" is user information and the real host follows it; browsers read a backslash as
  // "/".
  if (authority.empty() || authority.find_first_of("@\\") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < authority.size();) {
    // The min keeps a sequence cut short at the end inside the text.
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(authority[i])), authority.size() - i);
    const std::string_view ch = authority.substr(i, n);
    if (is_control(ch) || white_space_prefix(ch) == ch.size()) return false;
    i += n;
  }
  return true;
}

bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool is_secure_site(std::string_view text) {
  text = trim_white_space(text);
  if (text.starts_with("https://")) return valid_authority(authority_of(text.substr(8)));
  if (!text.starts_with("http://")) return false;
  const std::string_view authority = authority_of(text.substr(7));
  if (!valid_authority(authority)) return false;
  std::string_view host, port;
  // Tested first because the colons inside the brackets would otherwise end the host at "[".
  if (authority.starts_with("[::1]")) {
    host = authority.substr(0, 5);
    port = authority.substr(5);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    // The port keeps its colon, so "" means no port while ":" alone fails.
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  const bool port_ok = port.empty() || (port[0] == ':' && digits(port.substr(1)));
  return port_ok && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

bool is_secure_browser_address(std::string_view text) {
  if (text.starts_with("https://")) return valid_authority(authority_of(text.substr(8)));
  constexpr std::string_view loopback = "http://127.0.0.1:";
  if (!text.starts_with(loopback)) return false;
  return digits(authority_of(text.substr(loopback.size())));
}

}  // namespace pelgo
