/*
 * Turns raw mail bytes into the records the rest of the program works with: message summaries,
 * thread headers and short previews. A full message and a bare header block share header_fields,
 * so both fill the same fields by the same rules; they differ in how the decoded id and the
 * fallback date are obtained. Bodies then pass through preview_snippet. Parts fetched on their own
 * get a small header put in front and are parsed as a message, unless their text can be decoded
 * directly. Text taken from the bytes is repaired to valid UTF-8 on the way out, and unreadable
 * input gives default or empty results.
 */
#include <algorithm>

#include "message/message.h"
#include "message/mime.h"
#include "message/text_form.h"
#include "util/utf8.h"

namespace pelgo {

namespace {

// Counted in characters, not bytes, and without the ellipsis that marks a cut.
constexpr std::size_t preview_chars = 180;

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts code points by skipping continuation bytes, which is right only for valid UTF-8: "é" is
// two bytes, C3 A9, and counts as one.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !continuation_byte(c); }));
}

// Appends the runs of non-white-space characters of `line`, one space apart.
void append_words(std::string& out, std::string_view line) {
  std::size_t i = 0;
  bool first = true;
  while (i < line.size()) {
    while (i < line.size()) {
      // The result is used as the byte length of the white space found at i, since a space may
      // take several bytes; 0 means none.
      const std::size_t n = text_form::space_at(line, i);
      if (n == 0) break;
      i += n;
    }
    const std::size_t start = i;
    while (i < line.size() && text_form::space_at(line, i) == 0) ++i;
    // Trailing white space leaves nothing after it; stopping here keeps a separator from being
    // added at the end.
    if (i == start) break;
    if (!first) out += ' ';
    out.append(line.substr(start, i - start));
    first = false;
  }
}

bool is_list_message(GMimeObject* top) {
  const auto valid = [&](const char* name) -> std::optional<std::string_view> {
    // A value that is not valid UTF-8 counts as if the header were absent.
    auto raw = mime::raw_header(top, name);
    if (!raw || !utf8_valid(*raw)) return std::nullopt;
    return raw;
  };
  // Presence is enough for this header and the next; the value is not looked at.
  if (valid("List-Id")) return true;
  if (valid("List-Unsubscribe")) return true;
  if (auto precedence = valid("Precedence")) {
    std::string word(text_form::trim(*precedence));
    for (char& c : word)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The whole trimmed value has to match, so " Bulk" counts but "bulk mail" does not.
    return word == "bulk" || word == "list" || word == "junk";
  }
  return false;
}

// `decoded` is the Message-ID as the parser's message object decodes it.
std::optional<std::string> message_id_of(GMimeObject* top, const char* decoded) {
  std::string id;
  if (decoded != nullptr) {
    // A decoded id wins even when it is empty; the raw header is tried only when the parser gave
    // none.
    id = decoded;
  } else if (auto raw = mime::raw_header(top, "Message-ID")) {
    id = std::string(text_form::trim(utf8_repair(*raw)));
  } else {
    return std::nullopt;
  }
  // An id that is nothing but brackets would match every other such id.
  const std::string_view bare = mime::strip_brackets(id);
  if (bare.empty()) return std::nullopt;
  // Exactly one pair of brackets goes back on, so "a@b" and "<<a@b>>" both become "<a@b>" and
  // compare equal.
  return "<" + utf8_repair(bare) + ">";
}

HeaderValue references_of(GMimeMessage* message) {
  auto raw = mime::raw_header(GMIME_OBJECT(message), "References");
  // An absent header is kept apart from one that holds no ids, which gives an empty list.
  if (!raw) return std::monostate{};
  // The parser needs a terminated string, which a view does not promise.
  const std::string text(*raw);
  std::vector<std::string> ids;
  if (GMimeReferences* refs = g_mime_references_parse(nullptr, text.c_str())) {
    const int count = g_mime_references_length(refs);
    for (int i = 0; i < count; ++i)
      if (const char* id = g_mime_references_get_message_id(refs, i)) ids.push_back(utf8_repair(id));
    // The ids belong to this list, so they must be copied before it is freed.
    g_mime_references_free(refs);
  }
  return ids;
}

// The Date value with comments removed and white space tidied, which the
// obsolete syntax allows around every token ("09(comment):   55  :  06").
std::string tidy_date(std::string_view raw) {
  std::string out;
  // Comments nest, so a depth is kept; one that is never closed swallows the rest of the value.
  int depth = 0;
  bool space = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (depth > 0) {
      // A backslash quotes the next character, so "\)" inside a comment does not close it.
      if (c == '\\') ++i;
      else if (c == '(') ++depth;
      else if (c == ')') --depth;
      continue;
    }
    if (c == '(') {
      ++depth;
      // A comment separates tokens just as white space does.
      space = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = true;
      continue;
    }
    // A space is written only when a later token needs it, so none leads or trails, and none
    // touches a colon: "09(comment):   55  :  06" becomes "09:55:06".
    if (space && !out.empty() && c != ':' && out.back() != ':') out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The source is whole seconds, so the result is a multiple of 1000.
std::int64_t unix_ms(GDateTime* date) { return g_date_time_to_unix(date) * 1000; }

// `parsers_date` gives the date as the parser's message object reads it,
// asked only when the tidied value is no date.
template <class ParsersDate>
std::int64_t date_of(GMimeObject* top, const ParsersDate& parsers_date) {
  auto raw = mime::raw_header(top, "Date");
  // 0 stands for no date, here and in the fallbacks.
  if (!raw) return 0;
  if (GDateTime* date = g_mime_utils_header_decode_date(tidy_date(*raw).c_str())) {
    const std::int64_t ms = unix_ms(date);
    g_date_time_unref(date);
    return ms;
  }
  return parsers_date();
}

// The value of the last header of that name, as the parser's message
// object takes its Date and Message-ID from: each one read replaces the
// one before.
const char* last_header_value(GMimeObject* top, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(top);
  if (headers == nullptr) return nullptr;
  const char* value = nullptr;
  const int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0) value = g_mime_header_get_value(header);
  }
  // The pointer belongs to the header list and is good only while the object lives.
  return value;
}

// The fields a header block gives, whatever the body: senders,
// recipients, subject, date, list and Message-ID.
template <class ParsersDate>
void header_fields(MessageSummary& summary, GMimeObject* top, const char* decoded_id,
                   const ParsersDate& parsers_date) {
  // Only the first sender is kept; with none, the field stays at its default.
  for (Person& person : mime::people_in_header(top, "From")) {
    summary.from = std::move(person);
    break;
  }
  summary.to = mime::people_in_header(top, "To");
  summary.cc = mime::people_in_header(top, "Cc");
  if (auto subject = mime::header_text(top, "Subject")) summary.subject = std::move(*subject);
  summary.date = date_of(top, parsers_date);
  summary.list = is_list_message(top);
  summary.message_id = message_id_of(top, decoded_id);
}

bool token_char(char c) {
  // Non-ASCII bytes fail whether char is signed (negative) or unsigned (above 127).
  if (c <= 32 || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

}  // namespace

std::vector<std::string> mime::references(GMimeMessage* message) {
  return bracketed_ids(header_text_list(references_of(message)));
}

std::string preview_snippet(std::string_view input) {
  // Valid input is not copied: the empty string makes the next line view the input itself.
  const std::string repaired = utf8_valid(input) ? std::string() : utf8_repair(input);
  const std::string_view text = repaired.empty() ? input : std::string_view(repaired);
  std::string preview;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Text that ends in a newline has no further line after it.
    if (nl == std::string_view::npos && line.empty()) break;
    // One past the end marks the last line as taken and ends the loop.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text_form::trim(line);
    if (line.empty()) continue;
    // A signature starts here. Its usual line is "-- ", which trimming has cut to "--".
    if (line == "--") break;
    // Quoted lines are skipped one by one, so a reply written below or between them still counts.
    if (line.starts_with('>')) continue;
    // A line such as "Ann wrote:" introduces a quote, and nothing after it is used. Lengths are in
    // bytes; a line of 200 or more is taken as ordinary text.
    if (line.size() >= 6 && line.size() <= 199 && line.ends_with("wrote:")) break;
    if (!preview.empty()) preview += ' ';
    append_words(preview, line);
    // Going past the limit, not just reaching it, shows that a cut is needed: exactly 180
    // characters are returned whole.
    if (char_count(preview) > preview_chars) break;
  }
  if (char_count(preview) <= preview_chars) return preview;
  std::size_t cut = 0;
  for (std::size_t chars = 0; cut < preview.size(); ++cut) {
    if (!continuation_byte(preview[cut])) {
      // Stops at the first byte of character 181, so the cut never splits a character.
      if (chars == preview_chars) break;
      ++chars;
    }
  }
  // Trimming drops a space left at the cut, so the ellipsis follows the last word directly.
  std::string out(text_form::trim(std::string_view(preview).substr(0, cut)));
  out += "\u2026";
  return out;
}

std::vector<std::string> header_text_list(const HeaderValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return {*text};
  if (const auto* list = std::get_if<std::vector<std::string>>(&value)) return *list;
  return {};
}

// Gives one entry for each id, in the same order, duplicates included.
std::vector<std::string> bracketed_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back("<" + std::string(mime::strip_brackets(id)) + ">");
  return out;
}

MessageSummary parse_message_record(std::string_view raw, std::string_view account) {
  MessageSummary summary;
  summary.account = std::string(account);
  auto message = mime::parse(raw);
  if (!message) {
    // An unreadable message still gets a record, with only the account and this fixed subject set.
    summary.subject = std::string(unreadable_subject);
    return summary;
  }
  GMimeMessage* m = message.get();
  header_fields(summary, GMIME_OBJECT(m), g_mime_message_get_message_id(m), [m]() -> std::int64_t {
    // The date is borrowed from the message, so it is not released here.
    GDateTime* date = g_mime_message_get_date(m);
    return date ? unix_ms(date) : 0;
  });
  // These lists hold bare pointers into the message, which has to outlive them.
  const mime::Bodies bodies = mime::bodies_of(m);
  if (auto text = mime::first_text_body(bodies)) summary.preview = preview_snippet(*text);
  summary.attachments = static_cast<std::uint32_t>(
      std::count_if(bodies.attachments.begin(), bodies.attachments.end(),
                    [](GMimeObject* part) { return !mime::is_inline_image(part); }));
  return summary;
}

MessageSummary parse_header_record(std::string_view header, std::string_view account) {
  auto part = mime::parse_header_block(header);
  // A body along, or bytes the parser makes no part of: read as a message,
  // to give exactly what that does.
  if (!part) {
    MessageSummary summary = parse_message_record(header, account);
    // The count is cleared whatever the body held, as a header record reports no attachments.
    summary.attachments = 0;
    return summary;
  }
  MessageSummary summary;
  summary.account = std::string(account);
  GMimeObject* top = part.get();
  // The decoded id is a fresh allocation that must last through header_fields, which copies it.
  std::unique_ptr<char, decltype(&g_free)> decoded_id(nullptr, g_free);
  if (const char* id = last_header_value(top, "Message-Id")) decoded_id.reset(g_mime_utils_decode_message_id(id));
  header_fields(summary, top, decoded_id.get(), [top]() -> std::int64_t {
    const char* value = last_header_value(top, "Date");
    // This reads the value untidied, as the message object would. Unlike that object's date, the
    // result is owned here and has to be released.
    GDateTime* date = value ? g_mime_utils_header_decode_date(value) : nullptr;
    if (date == nullptr) return 0;
    const std::int64_t ms = unix_ms(date);
    g_date_time_unref(date);
    return ms;
  });
  return summary;
}

ThreadHeaders thread_headers(std::string_view raw) {
  ThreadHeaders headers;
  auto message = mime::parse(raw);
  // Unreadable bytes give no id and no references.
  if (!message) return headers;
  headers.message_id = message_id_of(GMIME_OBJECT(message.get()), g_mime_message_get_message_id(message.get()));
  headers.references = mime::references(message.get());
  return headers;
}

namespace {

// The charset comes from the server and is written between quotes with
// no escaping: only token characters may pass, or a quote or line break in
// it would rewrite the header.
std::string clean_charset(std::string_view charset) {
  // Bad characters are dropped and the rest kept: a quote, line break, colon and space in
  // utf-8"\r\nX: 1 vanish, leaving "utf-8X1".
  std::string clean;
  for (char c : charset)
    if (token_char(c)) clean += c;
  return clean;
}

}  // namespace

std::string minimal_part_header(std::string_view content_type, std::string_view charset,
                                std::string_view encoding) {
  const std::string clean = clean_charset(charset);
  std::string header = "Content-Type: ";
  header.append(content_type);
  header += "; charset=\"" + clean + "\"\r\nContent-Transfer-Encoding: ";
  header.append(encoding);
  // The empty line ends the header, so bytes appended after it are the body.
  header += "\r\n\r\n";
  return header;
}

namespace {
mime::Ref<GMimeMessage> parse_fetched(std::string_view bytes, std::string_view content_type,
                                      std::string_view charset, std::string_view encoding) {
  std::string whole = minimal_part_header(content_type, charset, encoding);
  whole.append(bytes);
  return mime::parse(whole);
}
}  // namespace

std::string preview_from_part(std::string_view bytes, std::string_view content_type, std::string_view charset,
                              std::string_view encoding) {
  // A text part under an encoding the parser knows reads the same without
  // a message parsed around it, at a fraction of the cost; anything else
  // goes through the parser.
  const bool plain = content_type == "text/plain";
  // The comparisons are exact, so a type or encoding in other letter case takes the parser path
  // below.
  if ((plain || content_type == "text/html") &&
      (encoding == "7bit" || encoding == "8bit" || encoding == "binary" || encoding == "base64" ||
       encoding == "quoted-printable")) {
    std::string text = utf8_repair(mime::decoded_bytes(bytes, encoding, clean_charset(charset)));
    // HTML becomes text first, because the line rules of preview_snippet work on the lines a
    // reader would see.
    return preview_snippet(plain ? text : text_form::html_to_text(text));
  }
  auto message = parse_fetched(bytes, content_type, charset, encoding);
  if (!message) return {};
  auto text = mime::first_text_body(mime::bodies_of(message.get()));
  return text ? preview_snippet(*text) : std::string();
}

std::string reparse_fetched_message(std::string_view bytes, std::string_view content_type,
                                    std::string_view charset, std::string_view encoding) {
  auto message = parse_fetched(bytes, content_type, charset, encoding);
  if (!message) return {};
  // Containers have no contents of their own, so the first part that is not a multipart is given.
  // The result is empty when there is none.
  for (GMimeObject* part : mime::all_parts(message.get()))
    if (!GMIME_IS_MULTIPART(part)) return utf8_repair(mime::decoded_contents(part));
  return {};
}

}  // namespace pelgo
