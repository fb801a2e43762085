/*
 * Decodes the encoded words of raw header values into UTF-8. A single parser turns one word into
 * bytes still in its charset; a run gathers the words that follow it, and charset conversion
 * happens only after neighbours are joined. Free text takes the direct path, with runs spliced
 * between literal stretches. Address headers take two steps around the caller's address parse:
 * runs become numbered markers first, and the vector filled then must be passed unchanged to the
 * restoring step.
 */
#include "message/encoded_words.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <cerrno>
#include <optional>

#include "message/mime.h"
#include "util/utf8.h"

namespace pelgo::mime {

namespace {

// Stands for one run of encoded words inside an address header: private
// use characters, which the address parser keeps inside a name.
constexpr std::string_view marker_open = "\xEE\x80\x80";   // U+E000
constexpr std::string_view marker_close = "\xEE\x80\x81";  // U+E001

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_charset(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool white(char c) { return c == ' ' || c == '\t'; }

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padding may be missing or cut short, as many writers leave it.
std::optional<std::string> decode_b(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0, taken = 0;
  for (const char c : text) {
    // The first "=" ends the data, and whatever follows it is ignored without being checked.
    if (c == '=') break;
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    ++taken;
    // At most 6 bits wait before a step, so one byte at most comes out of it. For "w4Q=", 48 and
    // 56 make 12 bits and give 0xC3 with 4 left; 16 brings that to 10 and gives 0x84, and the last
    // 2 bits are dropped.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // One character left over from a group of four holds 6 bits, too few for a byte; two or three
  // left over are complete without their padding.
  if (taken % 4 == 1) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decode_q(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      // A "=" without two hex digits after it stays as text, so this decoder never fails, unlike
      // the base64 one.
      out += c;
    }
  }
  return out;
}

struct Word {
  std::string charset;
  std::string bytes;  // decoded, still in the charset
  std::size_t end = 0;
};

// "=?charset[*language]?B|Q?text?=" at `at`, or none.
std::optional<Word> word_at(std::string_view s, std::size_t at) {
  // `at` may equal the size, as it does when run_at looks past the last word; a larger value would
  // make substr throw.
  if (s.substr(at, 2) != "=?") return std::nullopt;
  const std::size_t q1 = s.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 == at + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  std::string_view charset = s.substr(at + 2, q1 - at - 2);
  for (const char c : charset)
    if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return std::nullopt;
  // With no "*" the search gives npos and the whole name stays; "utf-8*de" becomes "utf-8".
  charset = charset.substr(0, charset.find('*'));
  const char encoding = lower(s[q1 + 1]);
  if (encoding != 'b' && encoding != 'q') return std::nullopt;
  // The search begins past the "?" after the encoding letter, because Q text may itself start with
  // "=" and would look like the closing "?=". In "=?utf-8?q?=C3=A8?=" q1 is 7, the text starts at
  // 10, q3 is 16 and the word ends at 18.
  const std::size_t q3 = s.find('?', q1 + 3);
  if (q3 == std::string_view::npos || q3 + 1 >= s.size() || s[q3 + 1] != '=') return std::nullopt;
  const std::string_view text = s.substr(q1 + 3, q3 - q1 - 3);
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= 32) return std::nullopt;
  Word w{.charset = std::string(charset), .end = q3 + 2};
  if (encoding == 'q') {
    w.bytes = decode_q(text);
  } else {
    auto bytes = decode_b(text);
    // Bad base64 means this is no word at all, and its characters stay in the header as they were
    // written.
    if (!bytes) return std::nullopt;
    w.bytes = std::move(*bytes);
  }
  return w;
}

bool utf8_name(std::string_view charset) {
  for (std::string_view n : {"utf-8", "utf8", "us-ascii", "ascii"})
    if (same_charset(charset, n)) return true;
  return false;
}

// Bytes in a charset as UTF-8; a sequence the converter refuses becomes
// U+FFFD, and a charset the system does not know is read as UTF-8.
std::string to_utf8(std::string_view charset, std::string_view bytes) {
  if (bytes.empty()) return {};
  if (utf8_name(charset)) return utf8_repair(bytes);
  ensure_init();
  const std::string name(charset);
  const char* system_name = g_mime_charset_iconv_name(name.c_str());
  iconv_t cd = iconv_open("UTF-8", system_name ? system_name : name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_repair(bytes);
  std::string out;
  std::string in(bytes);
  char* inp = in.data();
  std::size_t inleft = in.size();
  char buffer[1024];
  while (inleft > 0) {
    char* outp = buffer;
    std::size_t outleft = sizeof buffer;
    const std::size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    out.append(buffer, static_cast<std::size_t>(outp - buffer));
    // Success consumes all the input and ends the loop; a full buffer only means another round
    // with the buffer emptied.
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";
    // Skipping one byte guarantees progress on a bad or cut-off sequence, and the reset below
    // drops any shift state it left in the converter.
    ++inp;
    --inleft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // With no input, iconv writes out what a stateful charset still holds back, which would
  // otherwise be lost.
  char* outp = buffer;
  std::size_t outleft = sizeof buffer;
  iconv(cd, nullptr, nullptr, &outp, &outleft);
  out.append(buffer, static_cast<std::size_t>(outp - buffer));
  iconv_close(cd);
  return utf8_repair(out);
}

// Text outside encoded words: UTF-8 as it stands, other 8-bit text the
// way the parser reads it.
std::string plain_text(std::string_view text) {
  if (utf8_valid(text)) return std::string(text);
  ensure_init();
  char* decoded = g_mime_utils_decode_8bit(nullptr, text.data(), text.size());
  std::string out = decoded ? decoded : "";
  g_free(decoded);
  return utf8_repair(out);
}

std::string unfolded(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // Only the line break goes; the white space that began the next line stays and separates the
  // words, so "a\r\n b" becomes "a b".
  for (const char c : raw)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// A run of encoded words starting at `at`, with only white space between
// them: its text, and where it ends (before any trailing white space).
struct Run {
  std::string text;
  std::size_t end = 0;
};

std::optional<Run> run_at(std::string_view s, std::size_t at) {
  auto first = word_at(s, at);
  if (!first) return std::nullopt;
  std::vector<Word> words{std::move(*first)};
  for (;;) {
    std::size_t next = words.back().end;
    while (next < s.size() && white(s[next])) ++next;
    auto w = word_at(s, next);
    if (!w) break;
    words.push_back(std::move(*w));
  }
  Run run{.end = words.back().end};
  // Neighbours in one charset join before conversion.
  for (std::size_t i = 0; i < words.size();) {
    std::string bytes = words[i].bytes;
    std::size_t j = i + 1;
    // A different charset starts a new group, since one converter cannot read both: two ISO-8859-1
    // words and a UTF-8 one make two conversions.
    for (; j < words.size() && same_charset(words[j].charset, words[i].charset); ++j) bytes += words[j].bytes;
    run.text += to_utf8(words[i].charset, bytes);
    i = j;
  }
  return run;
}

}  // namespace

std::string decode_header_text(std::string_view raw) {
  const std::string s = unfolded(raw);
  std::string out, literal;
  for (std::size_t i = 0; i < s.size();) {
    if (auto run = run_at(s, i)) {
      out += plain_text(literal);
      literal.clear();
      out += run->text;
      i = run->end;
      continue;
    }
    // Every position is tried, so a word may start inside a token: "Gen=?utf-8?q?=C3=A8ve?=" reads
    // "Genève". Literal bytes are collected first because plain_text must judge a whole stretch,
    // not single bytes of a character.
    literal += s[i++];
  }
  out += plain_text(literal);
  return out;
}

std::string protect_words(std::string_view raw, std::vector<std::string>& decoded) {
  decoded.clear();
  // A value that already holds the opening marker could be confused with ours, so it is returned
  // untouched, still folded, with `decoded` empty.
  if (raw.find(marker_open) != std::string_view::npos || raw.find("=?") == std::string_view::npos)
    return std::string(raw);
  const std::string s = unfolded(raw);
  std::string out;
  bool quoted = false, angle = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    // An escaped pair is copied whole, so that \" inside a quoted name does not end the quoting.
    if (quoted && c == '\\' && i + 1 < s.size()) {
      out.append(s, i, 2);
      i += 2;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '<') angle = true;
    if (!quoted && c == '>') angle = false;
    // Words between angle brackets belong to the address and stay as written; those in a quoted
    // name are replaced too. Since the parser sees only the marker, a comma in the decoded text
    // cannot split the address.
    if (!angle) {
      if (auto run = run_at(s, i)) {
        out += marker_open;
        // The number is taken before the text is added, so it equals the index the text is about
        // to get.
        out += std::to_string(decoded.size());
        out += marker_close;
        decoded.push_back(std::move(run->text));
        i = run->end;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::string restore_words(std::string_view name, const std::vector<std::string>& decoded) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i, marker_open.size()) == marker_open) {
      const std::size_t close = name.find(marker_close, i);
      if (close != std::string_view::npos) {
        const std::string_view digits = name.substr(i + marker_open.size(), close - i - marker_open.size());
        // Starts out of range, so a marker with unusable digits fails the check below and is
        // copied as ordinary text.
        std::size_t index = decoded.size();
        // The length limit and the digit check keep std::stoul from throwing.
        if (!digits.empty() && digits.size() < 6 &&
            digits.find_first_not_of("0123456789") == std::string_view::npos)
          index = std::stoul(std::string(digits));
        if (index < decoded.size()) {
          out += decoded[index];
          i = close + marker_close.size();
          continue;
        }
      }
    }
    out += name[i++];
  }
  return out;
}

}  // namespace pelgo::mime
