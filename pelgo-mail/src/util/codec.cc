/*
 * Turns bytes into base64 text and back, and wraps OpenSSL for digests and random bytes. Both
 * encoders run one routine, given a different table and padding choice. The strict decoder checks
 * only the length and the count of padding, then leaves the characters to the lenient one.
 */
#include "util/codec.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace pelgo {

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* table, bool pad) {
  std::string out;
  // Four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8. Without padding
  // this is an upper bound.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Plain char may be signed; a byte such as 0xFB would then sign-extend and overwrite its
  // neighbours' bits in v.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += table[v >> 6 & 63];
    out += table[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = b(i) << 16;
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += table[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, alphabet, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, url_alphabet, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    // Six bits come in per character and a byte leaves once eight are held. "Zg" is 25 then 32: 25
    // << 6 | 32 = 1632 in twelve bits, and 1632 >> 4 = 102, which is "f".
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone trailing character
  return out;
}

std::optional<std::string> base64_decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t body = text.find_last_not_of('=') + 1;  // 0 when empty or all "="
  // "Z===" and "====" pass the length test and stop here. An "=" inside the text, as in "Zm=v", is
  // left to the decoder, which finds it outside the alphabet.
  if (text.size() - body > 2) return std::nullopt;
  return base64_decode(text);
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

std::optional<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    return std::nullopt;
  return out;
}

}  // namespace pelgo
