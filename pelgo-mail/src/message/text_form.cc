/*
 * Turns HTML into readable text and plain text into HTML, and decides what counts as white space
 * in UTF-8. The HTML reader makes one pass over the input and appends to its output, looking back
 * at the last characters written to decide on spaces and line breaks. It collapses ASCII white
 * space only, whereas trimming uses the wider Unicode set. Malformed markup never fails: it is
 * either kept as text or skipped to the end of the input.
 */
#include "message/text_form.h"

#include <array>
#include <cstdint>
#include <utility>

#include "util/utf8.h"

namespace pelgo::text_form {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The word must already be lower case, as only the text is folded. The position must not lie past
// the end of the text, or the subtraction would wrap around.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != word[i]) return false;
  return true;
}

// NUL has no place in a message's text either.
void append_utf8(std::string& out, std::uint32_t cp) { utf8_append(out, cp == 0 ? 0xFFFD : cp); }

// Names match by exact case. The count must equal the number of entries: a spare entry would have
// an empty name, which a lone "&" would match.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 24> named_references{{
    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},        {"quot", '"'},
    {"apos", '\''},    {"nbsp", 0xA0},     {"copy", 0xA9},     {"reg", 0xAE},
    {"trade", 0x2122}, {"mdash", 0x2014},  {"ndash", 0x2013},  {"hellip", 0x2026},
    {"lsquo", 0x2018}, {"rsquo", 0x2019},  {"ldquo", 0x201C},  {"rdquo", 0x201D},
    {"euro", 0x20AC},  {"pound", 0xA3},    {"yen", 0xA5},      {"cent", 0xA2},
    {"laquo", 0xAB},   {"raquo", 0xBB},    {"middot", 0xB7},   {"bull", 0x2022},
}};

// Decodes the reference starting at html[i] ('&'); returns the bytes read,
// 0 when it is not a reference (the '&' then stands for itself).
std::size_t reference_at(std::string_view html, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  if (j < html.size() && html[j] == '#') {
    ++j;
    const bool hex = j < html.size() && (html[j] == 'x' || html[j] == 'X');
    if (hex) ++j;
    std::uint32_t cp = 0;
    const std::size_t first = j;
    // Eight digits at most keep the value within 32 bits, the largest being FFFFFFFF. Further
    // digits stay in the text.
    while (j < html.size() && j - first < 8) {
      const char c = html[j];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (hex && lower(c) >= 'a' && lower(c) <= 'f') digit = lower(c) - 'a' + 10;
      if (digit < 0) break;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      ++j;
    }
    // Nothing has been written to the output yet, so the caller can keep "&#" as plain text.
    if (j == first) return 0;
    if (j < html.size() && html[j] == ';') ++j;
    append_utf8(out, cp);
    return j - i;
  }
  std::size_t end = j;
  while (end < html.size() && end - j < 10 &&
         ((html[end] >= 'a' && html[end] <= 'z') || (html[end] >= 'A' && html[end] <= 'Z')))
    ++end;
  const std::string_view name = html.substr(j, end - j);
  for (const auto& [word, cp] : named_references) {
    // The whole run of letters has to match, so "&ampx" is no reference, while "&amp" before a
    // digit or space is one even without its semicolon.
    if (name == word) {
      append_utf8(out, cp);
      if (end < html.size() && html[end] == ';') ++end;
      return end - i;
    }
  }
  return 0;
}

bool is_block(std::string_view tag) {
  static constexpr std::string_view blocks[] = {
      "br", "p", "div", "tr", "li", "h1", "h2", "h3", "h4", "h5", "h6", "table", "ul", "ol",
      "blockquote", "pre", "hr", "dt", "dd", "section", "article", "header", "footer", "dl"};
  for (std::string_view b : blocks)
    if (tag == b) return true;
  return false;
}

}  // namespace

std::size_t space_at(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20 ? 1 : 0;
  if (c == 0xC2 && i + 1 < text.size()) return b(i + 1) == 0x85 || b(i + 1) == 0xA0 ? 2 : 0;
  if (i + 2 >= text.size()) return 0;
  // Joins the payload bits of a three-byte character: E3 80 80 gives 3 << 12 = 0x3000, the
  // ideographic space. The next line discards the value if the first byte does not start such a
  // character.
  const std::uint32_t cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  if ((c & 0xF0) != 0xE0) return 0;
  const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = space_at(text, start);
    // The space must reach exactly to the current end, otherwise stray continuation bytes after it
    // would be cut off as well.
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  // A run of white space is only remembered here and written as one space once visible text
  // follows on the same line. Lines thus neither begin nor end with a collapsed space.
  bool pending_space = false;
  // Paragraphs and headings stand apart by an empty line, other blocks
  // start a line; never more than one empty line in a row.
  const auto line_break = [&](bool paragraph) {
    pending_space = false;
    const std::size_t n = out.size();
    if (n == 0) return;
    if (out[n - 1] != '\n') out += '\n';
    // After "One" a closing p gives "One\n\n", and the p that opens next finds both line feeds and
    // adds nothing. The n < 2 test comes first to keep the index valid.
    if (paragraph && (n < 2 || out[out.size() - 2] != '\n')) out += '\n';
  };
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      if (html.compare(i, 4, "<!--") == 0) {
        const std::size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      std::size_t j = i + 1;
      const bool closing = j < html.size() && html[j] == '/';
      if (closing) ++j;
      std::string tag;
      while (j < html.size() && ((html[j] >= 'a' && html[j] <= 'z') || (html[j] >= 'A' && html[j] <= 'Z') ||
                                 (html[j] >= '0' && html[j] <= '9')))
        tag += lower(html[j++]);
      if (tag.empty() && !(j < html.size() && (html[j] == '!' || html[j] == '?'))) {
        // A lone "<" in text.
        if (pending_space && !out.empty() && out.back() != '\n') out += ' ';
        pending_space = false;
        out += '<';
        ++i;
        continue;
      }
      // Skip to the end of the tag, over quoted attribute values.
      char quote = 0;
      // A ">" inside quotes does not end the tag, as in title='>'. If the end is never found, the
      // rest of the input is dropped.
      while (j < html.size()) {
        const char d = html[j];
        if (quote) {
          if (d == quote) quote = 0;
        } else if (d == '"' || d == '\'') {
          quote = d;
        } else if (d == '>') {
          break;
        }
        ++j;
      }
      i = j < html.size() ? j + 1 : html.size();
      // The contents are not text and may hold "<" freely, so the scan looks only for the matching
      // closing tag. Without one, everything that follows is dropped.
      if (!closing && (tag == "script" || tag == "style" || tag == "head" || tag == "title")) {
        std::size_t k = i;
        while (k < html.size()) {
          k = html.find("</", k);
          if (k == std::string_view::npos) break;
          if (starts_with_ci(html, k + 2, tag)) break;
          k += 2;
        }
        if (k == std::string_view::npos) {
          i = html.size();
        } else {
          const std::size_t close = html.find('>', k);
          i = close == std::string_view::npos ? html.size() : close + 1;
        }
        continue;
      }
      if (tag == "td" || tag == "th") {
        pending_space = true;
      } else if (tag == "br") {
        pending_space = false;
        // Repeated br tags add up to one empty line and no more, and none at the very start.
        if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
      } else if (is_block(tag)) {
        line_break(tag == "p" || (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6'));
      }
      continue;
    }
    if (ascii_space(c)) {
      pending_space = true;
      ++i;
      continue;
    }
    if (pending_space && !out.empty() && out.back() != '\n') out += ' ';
    pending_space = false;
    if (c == '&') {
      // The decoded character goes straight to the output and is not scanned again, so "&amp;lt;"
      // becomes "&lt;" and not "<".
      const std::size_t used = reference_at(html, i, out);
      if (used > 0) {
        i += used;
        continue;
      }
    }
    out += c;
    ++i;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string text_to_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r':
        // This break leaves the switch only. The line feed that follows writes the tag, so CRLF
        // gives one line break and not two.
        if (i + 1 < text.size() && text[i + 1] == '\n') break;
        out += "<br>\n";
        break;
      case '\n': out += "<br>\n"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace pelgo::text_form
