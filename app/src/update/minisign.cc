// Checking a minisign signature with OpenSSL: the key and signature lines
// are base64 of a two-byte algorithm, an eight-byte key id and the key or
// signature itself.
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <vector>

#include "update/update.h"
#include "util/codec.h"
#include "util/white_space.h"

namespace fs = std::filesystem;

namespace pelgo {

namespace {

constexpr std::string_view key_unreadable = "The updater's public key cannot be read.";
constexpr std::string_view signature_unreadable = "The update's signature cannot be read.";
constexpr std::string_view other_key = "The update is signed by another key.";
constexpr std::string_view file_mismatch = "The update's signature does not match its file.";
constexpr std::string_view comment_mismatch = "The update's trusted comment does not match its signature.";
// The trailing space belongs to the prefix: the signed comment text starts right after it.
constexpr std::string_view trusted_prefix = "trusted comment: ";

constexpr std::size_t key_id_size = 8;
constexpr std::size_t ed25519_key_size = 32;
constexpr std::size_t ed25519_signature_size = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The views point into text, which must outlive them. Empty lines are kept, so line numbers stay
// true, but a final line break adds no extra line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Accepts files with CRLF endings; otherwise the '\r' would become part of the trusted comment
    // and break its signature.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

struct PublicKey {
  std::string id;   // 8 bytes
  std::string key;  // 32 bytes
};

// The configured key is base64 of a whole key file, so it is decoded twice: first the file, then
// its second line. The result holds copies, because the lines point into a local string.
std::optional<PublicKey> read_key(std::string_view pubkey) {
  const std::optional<std::string> file = base64_decode(trim_white_space(pubkey));
  if (!file) return std::nullopt;
  const std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
  const std::optional<std::string> raw = base64_decode(trim_white_space(lines[1]));
  if (!raw || raw->size() != 2 + key_id_size + ed25519_key_size || !raw->starts_with("Ed")) return std::nullopt;
  return PublicKey{raw->substr(2, key_id_size), raw->substr(2 + key_id_size)};
}

// Ed25519 brings its own hashing, so the digest argument is null, and OpenSSL takes the message in
// one call, not in pieces. Only a result of 1 is a match: 0 and negative errors both count as
// failure.
bool ed25519_verify(const std::string& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The file's BLAKE2b-512 hash, read in pieces; or its whole bytes for the
// legacy form, which signs the file itself.
std::optional<std::string> signed_message(const fs::path& file, bool prehashed) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (prehashed && (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)) return std::nullopt;
  std::string whole;
  std::array<char, 64 * 1024> buffer{};
  // The last, short read sets the stream's fail state yet still delivers bytes, so gcount is used
  // before the state is tested again.
  while (in) {
    in.read(buffer.data(), buffer.size());
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (!prehashed) whole.append(buffer.data(), n);
    else if (EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) return std::nullopt;
  }
  // Reaching the end also ends the loop; bad() singles out a real read error, which must not pass
  // as a shorter file.
  if (in.bad()) return std::nullopt;
  if (!prehashed) return whole;
  // Sized for the largest digest, then cut to the length OpenSSL reports.
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1)
    return std::nullopt;
  digest.resize(length);
  return digest;
}

}  // namespace

// Expects four lines: untrusted comment, signature, trusted comment, global signature. The form
// and the key id are checked before the file is read, so a wrong key is reported as such and not
// as a mismatch.
Status verify_minisign(std::string_view pubkey, std::string_view signature_file, const fs::path& file) {
  const std::optional<PublicKey> key = read_key(pubkey);
  if (!key) return fail(std::string(key_unreadable));

  const std::vector<std::string_view> lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
    return fail(std::string(signature_unreadable));
  const std::optional<std::string> raw = base64_decode(trim_white_space(lines[1]));
  const std::optional<std::string> global = base64_decode(trim_white_space(lines[3]));
  if (!raw || raw->size() != 2 + key_id_size + ed25519_signature_size || !global ||
      global->size() != ed25519_signature_size)
    return fail(std::string(signature_unreadable));
  const std::string algorithm = raw->substr(0, 2);
  // "ED" signs the file's hash and "Ed" the file itself; the choice decides what signed_message
  // returns.
  if (algorithm != "ED" && algorithm != "Ed") return fail(std::string(signature_unreadable));
  if (raw->substr(2, key_id_size) != key->id) return fail(std::string(other_key));

  const std::string signature = raw->substr(2 + key_id_size);
  const std::optional<std::string> message = signed_message(file, algorithm == "ED");
  if (!message) return fail("The downloaded update could not be read back.");
  if (!ed25519_verify(key->key, signature, *message)) return fail(std::string(file_mismatch));

  // Taken without trimming, since the global signature covers these exact bytes.
  const std::string_view comment = lines[2].substr(trusted_prefix.size());
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this file's signature. The algorithm and key id are not part of that message.
  if (!ed25519_verify(key->key, *global, signature + std::string(comment))) return fail(std::string(comment_mismatch));
  return {};
}

}  // namespace pelgo
