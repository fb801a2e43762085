// util/codec.h: base64, SHA-256 and the system random source.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelgo {

std::string base64_encode(std::string_view bytes);         // standard, padded
std::optional<std::string> base64_decode(std::string_view text);  // standard, padded or not
std::optional<std::string> base64_decode_padded(std::string_view text);  // standard, "=" padding required
std::string base64url_encode(std::string_view bytes);      // URL alphabet, no padding
std::string sha256(std::string_view bytes);                // 32 raw bytes
// Bytes from the system's random source; none when it fails.
std::optional<std::string> random_bytes(std::size_t count);

}  // namespace pelgo
