/*
 * Checks mailbox addresses and parses MIME types with small hand-written grammar rules. The
 * address check cuts the text at its last "@" and gives each half to predicates that look at every
 * character. The MIME parser moves a Reader along the text, and each step consumes only what it
 * accepts. Both are all or nothing: input is never repaired, and text left over at the end is a
 * refusal.
 */
#include "smtp/syntax.h"

#include <arpa/inet.h>

#include <cstring>

namespace pelgo {

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool atext(char c) {
  // strchr also finds the terminating NUL of its list, so without the test for '\0' a NUL byte
  // would count as an allowed character.
  return alpha(c) || digit(c) || (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

bool dot_string(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    // A dot is refused only after another dot; any other character must be atext. "a..b" fails at
    // its second dot, while "a.b" passes.
    if (c == '.' ? prev == '.' : !atext(c)) return false;
    prev = c;
  }
  return true;
}

bool quoted_string(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const unsigned char c = s[i];
    if (c == '\\') {
      if (i + 2 >= s.size()) return false;  // the escape may not take the closing quote
      const unsigned char next = s[++i];
      if (next < 32 || next > 126) return false;
    } else if (c < 32 || c > 126 || c == '"') {
      return false;
    }
  }
  return true;
}

bool sub_domain(std::string_view s) {
  // One label is 1 to 63 characters and begins and ends with a letter or digit, so a hyphen can
  // only stand inside it.
  if (s.empty() || s.size() > 63 || !(alpha(s.front()) || digit(s.front())) || !(alpha(s.back()) || digit(s.back())))
    return false;
  for (char c : s)
    if (!(alpha(c) || digit(c) || c == '-')) return false;
  return true;
}

bool domain(std::string_view s) {
  while (true) {
    const auto dot = s.find('.');
    // Without a further dot, substr takes the whole rest, so the last label is checked before the
    // loop ends. "a." leaves an empty label, which sub_domain refuses.
    if (!sub_domain(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

bool address_literal(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string inner(s.substr(1, s.size() - 2));
  unsigned char buf[16];
  // After this tag the rest must be an IPv6 address; a failure does not fall through to the
  // general form below.
  if (inner.starts_with("IPv6:")) return inet_pton(AF_INET6, inner.c_str() + 5, buf) == 1;
  if (inet_pton(AF_INET, inner.c_str(), buf) == 1) return true;
  // General-address-literal: Standardized-tag ":" 1*dcontent
  const auto colon = inner.find(':');
  if (colon == std::string::npos || colon + 1 == inner.size()) return false;
  const std::string_view tag(inner.data(), colon);
  if (!sub_domain(tag)) return false;
  for (unsigned char c : std::string_view(inner).substr(colon + 1))
    if (c < 33 || c > 126 || (c >= 91 && c <= 93)) return false;
  return true;
}

bool tspecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

bool token_char(char c) {
  const unsigned char u = c;
  return u > 32 && u < 127 && !tspecial(c);
}

// A cursor over text it does not own, so the text must outlive it. take() and token() leave the
// position alone when they fail, which lets a caller try another form at the same place; quoted()
// gives no such promise once it has passed the opening quote.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  void skip_space() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t')) s_.remove_prefix(1);
  }
  bool at_end() const { return s_.empty(); }
  bool take(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  std::optional<std::string> token() {
    std::size_t n = 0;
    while (n < s_.size() && token_char(s_[n])) ++n;
    if (n == 0) return std::nullopt;
    std::string out(s_.substr(0, n));
    s_.remove_prefix(n);
    return out;
  }
  // Returns the value without its quotes and escapes: "a\"b" in quotes gives a"b. An empty pair of
  // quotes gives an empty string, a missing closing quote gives none.
  std::optional<std::string> quoted() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (!s_.empty()) {
      unsigned char c = s_.front();
      s_.remove_prefix(1);
      if (c == '"') return out;
      if (c == '\\') {
        if (s_.empty()) return std::nullopt;
        c = s_.front();
        s_.remove_prefix(1);
      }
      // No control character survives, escaped or not: a value is written
      // back into a header line.
      if ((c < 32 && c != '\t') || c >= 127) return std::nullopt;
      out += static_cast<char>(c);
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
};

}  // namespace

bool is_smtp_address(std::string_view text) {
  // The last "@" is the separator, because a quoted local part may hold one itself, as in
  // "a@b"@example.org.
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at), dom = text.substr(at + 1);
  // The size limits of RFC 5321 4.5.3.1; they also keep every address
  // header line within 998 bytes.
  if (local.size() > 64 || dom.size() > 255 || text.size() > 254) return false;
  if (!(dot_string(local) || quoted_string(local))) return false;
  return domain(dom) || address_literal(dom);
}

std::optional<MimeType> parse_mime_type(std::string_view text) {
  Reader r(text);
  MimeType out;
  r.skip_space();
  auto type = r.token();
  if (!type || !r.take('/')) return std::nullopt;
  auto subtype = r.token();
  if (!subtype) return std::nullopt;
  out.type = std::move(*type);
  out.subtype = std::move(*subtype);
  r.skip_space();
  while (r.take(';')) {
    r.skip_space();
    if (r.at_end()) break;  // a trailing ";" is common and harmless
    auto name = r.token();
    if (!name) return std::nullopt;
    r.skip_space();
    if (!r.take('=')) return std::nullopt;
    r.skip_space();
    auto value = r.token();
    // A quote is not a token character, so a quoted value makes token() fail without consuming
    // anything and quoted() starts at its opening quote.
    if (!value) value = r.quoted();
    if (!value) return std::nullopt;
    // Parameters keep their order and spelling, and a repeated name is added again rather than
    // merged.
    out.parameters.emplace_back(std::move(*name), std::move(*value));
    r.skip_space();
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

}  // namespace pelgo
