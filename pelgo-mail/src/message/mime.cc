#include "message/mime.h"

#include <iconv.h>

#include <mutex>

#include "message/encoded_words.h"
#include "message/text_form.h"
#include "util/utf8.h"

namespace pelgo::mime {

namespace {

// Deeper nesting than this is left out of the reader's division of parts;
// the parser itself has already read it.
constexpr int max_depth = 200;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equals_ci(const char* a, std::string_view b) {
  if (a == nullptr) return false;
  std::string_view s(a);
  if (s.size() != b.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != lower(b[i])) return false;
  return true;
}

std::string media_type(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (type == nullptr) return "application/octet-stream";
  const char* t = g_mime_content_type_get_media_type(type);
  const char* s = g_mime_content_type_get_media_subtype(type);
  std::string out = lowered(t ? t : "application");
  if (s != nullptr && *s != '\0') out += "/" + lowered(s);
  return out;
}

bool is_attachment_disposition(GMimeObject* part) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  return d != nullptr && equals_ci(g_mime_content_disposition_get_disposition(d), "attachment");
}

bool has_name(GMimeObject* part) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  if (d != nullptr && g_mime_content_disposition_get_parameter(d, "filename") != nullptr) return true;
  GMimeContentType* t = g_mime_object_get_content_type(part);
  return t != nullptr && g_mime_content_type_get_parameter(t, "name") != nullptr;
}

// The division of a multipart's children into text bodies, HTML bodies and
// attachments, after the well-known structure walk of RFC 8621 section
// 4.1.4, except that inline media go to the attachments only (the reader
// shows them from there by Content-ID). A null list is one this branch of
// an alternative no longer adds to.
void walk(const std::vector<GMimeObject*>& parts, std::string_view multipart_type, bool in_alternative,
          std::vector<GMimeObject*>* text, std::vector<GMimeObject*>* html,
          std::vector<GMimeObject*>& attachments, int depth) {
  const std::size_t text_length = text ? text->size() : 0;
  const std::size_t html_length = html ? html->size() : 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    GMimeObject* part = parts[i];
    if (GMIME_IS_MULTIPART(part)) {
      if (depth >= max_depth) continue;
      const std::string type = media_type(part);
      const std::string subtype = type.substr(type.find('/') + 1);
      auto* multipart = GMIME_MULTIPART(part);
      std::vector<GMimeObject*> children;
      const int count = g_mime_multipart_get_count(multipart);
      for (int k = 0; k < count; ++k) children.push_back(g_mime_multipart_get_part(multipart, k));
      walk(children, subtype, in_alternative || subtype == "alternative", text, html, attachments, depth + 1);
      continue;
    }
    const std::string type = GMIME_IS_PART(part) ? media_type(part) : std::string();
    const bool body_type = type == "text/plain" || type == "text/html";
    const bool inline_body = body_type && !is_attachment_disposition(part) &&
                             (i == 0 || (multipart_type != "related" && !has_name(part)));
    if (!inline_body) {
      attachments.push_back(part);
      continue;
    }
    if (multipart_type == "alternative") {
      if (type == "text/plain") {
        if (text) text->push_back(part);
      } else if (html) {
        html->push_back(part);
      }
      continue;
    }
    if (in_alternative) {
      if (type == "text/plain") html = nullptr;
      if (type == "text/html") text = nullptr;
    }
    if (text) text->push_back(part);
    if (html) html->push_back(part);
  }
  if (multipart_type == "alternative" && text && html) {
    const std::size_t text_now = text->size();
    const std::size_t html_now = html->size();
    if (text_now == text_length && html_now != html_length)
      text->insert(text->end(), html->begin() + static_cast<std::ptrdiff_t>(html_length), html->end());
    if (html_now == html_length && text_now != text_length)
      html->insert(html->end(), text->begin() + static_cast<std::ptrdiff_t>(text_length),
                   text->begin() + static_cast<std::ptrdiff_t>(text_now));
  }
}

void collect(GMimeObject* part, std::vector<GMimeObject*>& out, int depth) {
  out.push_back(part);
  if (!GMIME_IS_MULTIPART(part) || depth >= max_depth) return;
  auto* multipart = GMIME_MULTIPART(part);
  const int count = g_mime_multipart_get_count(multipart);
  for (int k = 0; k < count; ++k) collect(g_mime_multipart_get_part(multipart, k), out, depth + 1);
}

bool utf8_charset(std::string_view charset) {
  const std::string c = lowered(charset);
  return c == "utf-8" || c == "utf8" || c == "us-ascii" || c == "ascii";
}

// The parser's converter falls back to the locale's charset for a name
// the system does not know, which drops every 8-bit byte; such a part
// keeps its bytes instead.
bool known_charset(const char* charset) {
  if (charset == nullptr || *charset == '\0') return false;
  iconv_t cd = iconv_open("UTF-8", g_mime_charset_iconv_name(charset));
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

std::string stream_bytes(GMimeStream* stream) {
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (bytes == nullptr || bytes->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// A line the parser takes as a header: a name without white space or
// control characters (8-bit bytes and even an empty name pass), optional
// white space, then a colon.
bool header_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && static_cast<unsigned char>(line[i]) > 32 && line[i] != ':' && line[i] != 127) ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

// Where the body begins when the header block runs into it without the
// empty line between them. The parser skips a line that is not a header
// and reads on to the first empty line, so such a body is dropped up to
// its first empty line. A line that is not a header starts the body when
// no header follows it before the empty line; otherwise it is a broken
// header among good ones, and the parser's reading stands. None when
// there is no header at all: the parser's own verdict stands for that.
std::optional<std::size_t> missing_separator(std::string_view raw) {
  std::size_t pos = 0;
  bool any_header = false;
  std::optional<std::size_t> body;
  while (pos < raw.size()) {
    std::size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    const bool continuation = line.front() == ' ' || line.front() == '\t';
    const bool mbox_line = pos == 0 && line.starts_with("From ");
    if (!continuation && !mbox_line) {
      if (header_line(line)) {
        if (body) body.reset();
        any_header = true;
      } else if (!body && any_header) {
        body = pos;
      }
    }
    pos = end + 1;
  }
  return body;
}

// True when nothing follows the header block's empty line, if it has one.
bool header_block_alone(std::string_view raw) {
  for (std::size_t pos = 0; pos < raw.size();) {
    std::size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) return true;
    std::string_view line = raw.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return end + 1 == raw.size();
    pos = end + 1;
  }
  return true;
}

}  // namespace

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

namespace {

// The bytes, a missing empty line after the headers put back, handed to
// `construct` on a parser of them.
template <class Construct>
auto parsed(std::string_view raw, const Construct& construct) -> decltype(construct(nullptr)) {
  ensure_init();
  if (raw.empty()) return nullptr;
  std::string repaired;
  if (auto body = missing_separator(raw)) {
    repaired.reserve(raw.size() + 2);
    repaired.append(raw.substr(0, *body));
    repaired += "\r\n";
    repaired.append(raw.substr(*body));
    raw = repaired;
  }
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return construct(parser.get());
}

}  // namespace

Ref<GMimeMessage> parse(std::string_view raw) {
  return parsed(raw, [](GMimeParser* parser) {
    return Ref<GMimeMessage>(g_mime_parser_construct_message(parser, nullptr));
  });
}

Ref<GMimeObject> parse_header_block(std::string_view raw) {
  if (missing_separator(raw) || !header_block_alone(raw)) return nullptr;
  return parsed(raw, [](GMimeParser* parser) {
    return Ref<GMimeObject>(g_mime_parser_construct_part(parser, nullptr));
  });
}

std::optional<std::string_view> raw_header(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (list == nullptr) return std::nullopt;
  GMimeHeader* header = g_mime_header_list_get_header(list, name);
  if (header == nullptr) return std::nullopt;
  const char* raw = g_mime_header_get_raw_value(header);
  return std::string_view(raw ? raw : "");
}

Bodies bodies_of(GMimeMessage* message) {
  Bodies bodies;
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (top == nullptr) return bodies;
  walk({top}, "mixed", false, &bodies.text, &bodies.html, bodies.attachments, 0);
  return bodies;
}

std::vector<GMimeObject*> all_parts(GMimeMessage* message) {
  std::vector<GMimeObject*> out;
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (top != nullptr) collect(top, out, 0);
  return out;
}

namespace {

// The wrapper's bytes with the transfer encoding undone and, for a known
// charset other than UTF-8, converted to UTF-8.
std::string decoded_wrapper(GMimeDataWrapper* content, const char* charset) {
  Ref<GMimeStream> sink(g_mime_stream_mem_new());
  Ref<GMimeStream> filtered(g_mime_stream_filter_new(sink.get()));
  if (charset != nullptr && !utf8_charset(charset) && known_charset(charset)) {
    if (GMimeFilter* filter = g_mime_filter_charset_new(charset, "UTF-8")) {
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter);
      g_object_unref(filter);
    }
  }
  g_mime_data_wrapper_write_to_stream(content, filtered.get());
  g_mime_stream_flush(filtered.get());
  return stream_bytes(sink.get());
}

}  // namespace

std::string decoded_contents(GMimeObject* part) {
  if (GMIME_IS_MESSAGE_PART(part)) {
    Ref<GMimeStream> sink(g_mime_stream_mem_new());
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (inner != nullptr) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, sink.get());
    return stream_bytes(sink.get());
  }
  if (!GMIME_IS_PART(part)) return {};
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return {};
  GMimeContentType* type = g_mime_object_get_content_type(part);
  // By the charset parameter whatever the media type: a calendar sent as
  // application/ics is text too.
  return decoded_wrapper(content, type ? g_mime_content_type_get_parameter(type, "charset") : nullptr);
}

std::string decoded_bytes(std::string_view bytes, std::string_view encoding, const std::string& charset) {
  ensure_init();
  Ref<GMimeStream> source(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  const std::string name(encoding);
  Ref<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(source.get(), g_mime_content_encoding_from_string(name.c_str())));
  return decoded_wrapper(content.get(), charset.c_str());
}

std::optional<std::string> first_text_body(const Bodies& bodies) {
  if (bodies.text.empty()) return std::nullopt;
  GMimeObject* part = bodies.text.front();
  std::string text = utf8_repair(decoded_contents(part));
  if (media_type(part) == "text/html") return text_form::html_to_text(text);
  return text;
}

std::optional<std::string> first_html_body(const Bodies& bodies) {
  if (bodies.html.empty()) return std::nullopt;
  GMimeObject* part = bodies.html.front();
  std::string text = utf8_repair(decoded_contents(part));
  if (media_type(part) == "text/html") return text;
  return text_form::text_to_html(text);
}

std::string part_content_type(GMimeObject* part) {
  // The parser gives every part a type (text/plain by default); a part
  // that declares none is typed by its bytes alone.
  if (!raw_header(part, "Content-Type")) return "application/octet-stream";
  return utf8_repair(media_type(part));
}

bool is_inline_image(GMimeObject* part) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  if (d != nullptr && !equals_ci(g_mime_content_disposition_get_disposition(d), "inline")) return false;
  if (!raw_header(part, "Content-ID")) return false;
  return part_content_type(part).starts_with("image/");
}

std::string attachment_file_name(GMimeObject* part, std::size_t index) {
  if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(part))
    if (const char* name = g_mime_content_disposition_get_parameter(d, "filename")) return utf8_repair(name);
  if (raw_header(part, "Content-Type"))
    if (GMimeContentType* t = g_mime_object_get_content_type(part))
      if (const char* name = g_mime_content_type_get_parameter(t, "name")) return utf8_repair(name);
  const std::string type = part_content_type(part);
  if (type == "text/calendar" || type == "application/ics") return "invite.ics";
  return "attachment-" + std::to_string(index + 1);
}

std::string_view strip_brackets(std::string_view id) {
  while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
  return id;
}

std::optional<Person> person_from_address(InternetAddress* address) {
  if (address == nullptr || !INTERNET_ADDRESS_IS_MAILBOX(address)) return std::nullopt;
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
  const std::string repaired = utf8_repair(addr ? addr : "");
  const std::string_view trimmed = text_form::trim(repaired);
  if (trimmed.empty()) return std::nullopt;
  Person person;
  person.address = std::string(trimmed);
  const char* name = internet_address_get_name(address);
  const std::string repaired_name = utf8_repair(name ? name : "");
  std::string_view n = text_form::trim(repaired_name);
  while (!n.empty() && n.front() == '"') n.remove_prefix(1);
  while (!n.empty() && n.back() == '"') n.remove_suffix(1);
  person.name = std::string(n);
  return person;
}

namespace {
void people_into(InternetAddressList* list, std::vector<Person>& out, int depth) {
  if (list == nullptr) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      if (depth < 8)
        people_into(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out, depth + 1);
    } else if (auto person = person_from_address(address)) {
      out.push_back(std::move(*person));
    }
  }
}

// Every mailbox of the list, groups opened in order.
std::vector<Person> people_of(InternetAddressList* list) {
  std::vector<Person> out;
  people_into(list, out, 0);
  return out;
}

}  // namespace

std::vector<Person> people_in_header(GMimeObject* object, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  if (headers == nullptr) return {};
  std::string raw;
  const int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (!equals_ci(g_mime_header_get_name(header), name)) continue;
    const char* value = g_mime_header_get_raw_value(header);
    if (value == nullptr) continue;
    if (!raw.empty()) raw += ',';
    raw += value;
  }
  if (raw.empty()) return {};
  // The parser would decode the names itself, stopping after a padded
  // word; the words are decoded here and stand in as markers meanwhile.
  std::vector<std::string> decoded;
  const std::string marked = protect_words(raw, decoded);
  Ref<InternetAddressList> list(internet_address_list_parse(nullptr, marked.c_str()));
  std::vector<Person> people = people_of(list.get());
  if (decoded.empty()) return people;
  for (Person& person : people) {
    const std::string restored = restore_words(person.name, decoded);
    std::string_view n = text_form::trim(restored);
    while (!n.empty() && n.front() == '"') n.remove_prefix(1);
    while (!n.empty() && n.back() == '"') n.remove_suffix(1);
    person.name = std::string(n);
  }
  return people;
}

std::optional<std::string> header_text(GMimeObject* object, const char* name) {
  const auto raw = raw_header(object, name);
  if (!raw) return std::nullopt;
  return std::string(text_form::trim(decode_header_text(*raw)));
}

}  // namespace pelgo::mime
