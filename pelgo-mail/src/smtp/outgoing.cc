// The writer of outgoing mail. GMime serialises; every decision about
// headers, their order and the MIME shape is made here. Headers appear in
// the order they are first set on the message, so the order of the calls
// below is the order on the wire.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "smtp/mime.h"
#include "smtp/smtp.h"
#include "smtp/syntax.h"
#include "util/codec.h"
#include "util/display_name.h"
#include "util/sentence.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace pelgo {

const std::string_view html_wrapper_format =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"generator\" content=\"{}\"></head>"
    "<body><div class=\"pelgo-mail-body\" style=\"font-family: system-ui, -apple-system, 'Segoe UI', "
    "sans-serif; font-size: 15px; line-height: 1.5\">{}</div></body></html>";

namespace {

// g_mime_init, once for the process, from whichever thread gets here first.
void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

constexpr std::string_view not_an_address = "\u201C{}\u201D is not an email address.";
constexpr std::string_view add_someone = "Add someone to send this to.";
constexpr std::string_view message_not_written = "The message could not be written: {}";
constexpr std::string_view answer_not_written = "The answer could not be written: {}";
// Used when the sender's address gives no domain; .invalid is reserved
// for names that can never resolve.
constexpr std::string_view fallback_domain = "pelgomail.invalid";

std::atomic<std::uint64_t> message_id_counter{0};

std::string hex(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(value & 0xF)]);
    value >>= 4;
  }
  return out;
}

// What may stand on the right of a Message-ID's "@": the domain of an
// address that passed the RFC 5321 reader always does; anything that
// could break the header line falls back.
bool usable_id_domain(std::string_view domain) {
  if (domain.empty()) return false;
  for (unsigned char c : domain)
    if (c <= 32 || c >= 127 || c == '<' || c == '>' || c == '"' || c == '\\') return false;
  return true;
}

// A message id from an answered message, which is outside text: only a
// bracketed id without white space or control characters goes into a
// header.
bool usable_thread_id(std::string_view id) {
  if (id.size() < 3 || id.front() != '<' || id.back() != '>') return false;
  for (unsigned char c : id.substr(1, id.size() - 2))
    if (c <= 32 || c >= 127 || c == '<' || c == '>') return false;
  return true;
}

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

GPtr<InternetAddress> address_of(const Mailbox& mailbox) {
  GPtr<InternetAddress> address(
      internet_address_mailbox_new(mailbox.name ? mailbox.name->c_str() : nullptr, mailbox.address.c_str()));
  internet_address_set_charset(address.get(), "utf-8");
  return address;
}

void add_address(GMimeMessage* message, GMimeAddressType kind, const Mailbox& mailbox) {
  internet_address_list_add(g_mime_message_get_addresses(message, kind), address_of(mailbox).get());
}

void set_content(GMimePart* part, std::string_view bytes) {
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
}

// A text/<subtype>; charset=utf-8 part. The writer turns LF into CR LF, so
// a CR left in the content would reach the wire alone; such content goes
// quoted-printable, where a CR is written as "=0D".
GPtr<GMimePart> text_part(const char* subtype, const std::string& content,
                          std::initializer_list<std::pair<const char*, const char*>> extra = {}) {
  GPtr<GMimePart> part(GMIME_PART(g_mime_text_part_new_with_subtype(subtype)));
  set_content(part.get(), content);
  auto* object = GMIME_OBJECT(part.get());
  g_mime_object_set_content_type_parameter(object, "charset", "utf-8");
  for (const auto& [name, value] : extra) g_mime_object_set_content_type_parameter(object, name, value);
  GMimeContentEncoding encoding = g_mime_part_get_best_content_encoding(part.get(), GMIME_ENCODING_CONSTRAINT_7BIT);
  const bool raw = encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_7BIT ||
                   encoding == GMIME_CONTENT_ENCODING_8BIT;
  if (raw && content.find_first_of(std::string_view("\r\0", 2)) != std::string::npos)
    encoding = GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  else if (encoding == GMIME_CONTENT_ENCODING_DEFAULT)
    encoding = GMIME_CONTENT_ENCODING_7BIT;
  g_mime_part_set_content_encoding(part.get(), encoding);
  return part;
}

// Non-ASCII file names are written in RFC 2231 form; UTF-8 for every one.
void name_in_utf8(GMimeParamList* list, const char* name) {
  if (!list) return;
  if (GMimeParam* param = g_mime_param_list_get_parameter(list, name)) g_mime_param_set_charset(param, "utf-8");
}

// No header parameter can carry a line break: GMime would quote it as it
// stands and end the header there. Control characters in a file name
// become spaces.
std::string file_name_for_header(std::string_view name) {
  std::string out = utf8_repair(name);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  return out;
}

GPtr<GMimePart> attachment_part(const OutgoingAttachment& attachment) {
  // The window's type is parsed and written again, never pasted: anything
  // that does not read as a MIME type is sent as bytes.
  std::optional<MimeType> type = parse_mime_type(attachment.type);
  if (!type) type = MimeType{"application", "octet-stream", {}};
  GPtr<GMimePart> part(g_mime_part_new_with_type(type->type.c_str(), type->subtype.c_str()));
  auto* object = GMIME_OBJECT(part.get());
  for (const auto& [name, value] : type->parameters)
    g_mime_object_set_content_type_parameter(object, name.c_str(), value.c_str());
  set_content(part.get(), attachment.data);
  // Base64 for every file: the bytes read back are the bytes sent, line
  // ends included.
  g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
  g_mime_object_set_disposition(object, GMIME_DISPOSITION_ATTACHMENT);
  const std::string name = file_name_for_header(attachment.name);
  if (!name.empty()) {
    g_mime_part_set_filename(part.get(), name.c_str());
    name_in_utf8(g_mime_content_type_get_parameters(g_mime_object_get_content_type(object)), "name");
    if (auto* disposition = g_mime_object_get_content_disposition(object))
      name_in_utf8(g_mime_content_disposition_get_parameters(disposition), "filename");
  }
  return part;
}

GPtr<GMimeMultipart> alternative(GMimeObject* text, GMimeObject* second) {
  GPtr<GMimeMultipart> multipart(g_mime_multipart_new_with_subtype("alternative"));
  g_mime_multipart_add(multipart.get(), text);
  g_mime_multipart_add(multipart.get(), second);
  return multipart;
}

void set_date_now(GMimeMessage* message) {
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(message, now);
  g_date_time_unref(now);
}

// RFC 2047 section 7: text that could be read as an encoded word must be
// written as one, or a reader decodes what the user typed. GMime writes
// such text as it stands.
bool looks_encoded(const char* text) { return text != nullptr && std::strstr(text, "=?") != nullptr; }

// The text as base64 words of UTF-8, each within 75 characters, cut only
// between characters; neighbouring words read as one text.
std::string encoded_words(std::string_view text) {
  constexpr std::size_t most_bytes = 45;  // 60 base64 characters
  std::string out;
  while (!text.empty()) {
    std::string_view piece = utf8_prefix(text, most_bytes);
    if (piece.empty()) piece = text.substr(0, 1);
    if (!out.empty()) out += "\n ";
    out += "=?utf-8?b?" + base64_encode(piece) + "?=";
    text.remove_prefix(piece.size());
  }
  return out;
}

GMimeHeader* top_header(GMimeMessage* message, const char* name) {
  return g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(message)), name);
}

void encode_look_alikes(GMimeMessage* message, const std::string& subject) {
  if (looks_encoded(subject.c_str()))
    if (GMimeHeader* header = top_header(message, "Subject"))
      g_mime_header_set_raw_value(header, (" " + encoded_words(subject) + "\n").c_str());
  const std::pair<GMimeAddressType, const char*> kinds[] = {
      {GMIME_ADDRESS_TYPE_FROM, "From"}, {GMIME_ADDRESS_TYPE_TO, "To"}, {GMIME_ADDRESS_TYPE_CC, "Cc"}};
  for (const auto& [kind, name] : kinds) {
    InternetAddressList* list = g_mime_message_get_addresses(message, kind);
    const int count = internet_address_list_length(list);
    bool any = false;
    for (int i = 0; i < count; ++i)
      any |= looks_encoded(internet_address_get_name(internet_address_list_get_address(list, i)));
    GMimeHeader* header = any ? top_header(message, name) : nullptr;
    if (header == nullptr) continue;
    std::string value;
    for (int i = 0; i < count; ++i) {
      InternetAddress* address = internet_address_list_get_address(list, i);
      if (!value.empty()) value += ",\n ";
      const char* display = internet_address_get_name(address);
      if (!INTERNET_ADDRESS_IS_MAILBOX(address) || !looks_encoded(display)) {
        char* written = internet_address_to_string(address, nullptr, TRUE);
        value += written ? written : "";
        g_free(written);
        continue;
      }
      GPtr<InternetAddress> bare(
          internet_address_mailbox_new(nullptr, internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))));
      char* addr_spec = internet_address_to_string(bare.get(), nullptr, TRUE);
      value += encoded_words(display) + " <" + (addr_spec ? addr_spec : "") + ">";
      g_free(addr_spec);
    }
    g_mime_header_set_raw_value(header, (" " + value + "\n").c_str());
  }
}

Result<std::string> write_out(GMimeMessage* message) {
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  GPtr<GMimeStream> stream(g_mime_stream_mem_new());
  const ssize_t written = g_mime_object_write_to_stream(GMIME_OBJECT(message), options, stream.get());
  g_mime_format_options_free(options);
  if (written < 0) return fail("the MIME writer could not write to memory");
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

Result<Mailbox> sender_of(const AccountConfig& account) {
  return parse_mailbox(Person{.name = account.name, .address = account.email});
}

void add_common_headers(GMimeMessage* message, const std::string& generator, const Mailbox& from) {
  auto* object = GMIME_OBJECT(message);
  g_mime_object_append_header(object, "User-Agent", generator.c_str(), nullptr);
  // The domain comes from the parsed sender, never from the raw account
  // text, so nothing but a checked domain reaches the header.
  const std::string id = make_message_id(from.address);
  g_mime_object_append_header(object, "Message-ID", id.c_str(), nullptr);
}

}  // namespace

Result<Mailbox> parse_mailbox(const Person& person) {
  const std::string_view address = trim_white_space(person.address);
  if (!is_smtp_address(address)) return fail(fill(not_an_address, {person.address}));
  Mailbox out{.address = std::string(address)};
  const std::string_view name = trim_white_space(person.name);
  if (!name.empty()) out.name = utf8_repair(name);
  return out;
}

std::string make_message_id(std::string_view sender_address) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned __int128 nanos = 0;
  if (now.tv_sec >= 0)
    nanos = static_cast<unsigned __int128>(now.tv_sec) * 1'000'000'000u + static_cast<unsigned>(now.tv_nsec);
  const std::uint64_t count = message_id_counter.fetch_add(1);
  const auto at = sender_address.rfind('@');
  std::string_view domain = at == std::string_view::npos ? std::string_view() : sender_address.substr(at + 1);
  if (!usable_id_domain(domain)) domain = fallback_domain;
  return "<" + hex(nanos) + "." + hex(static_cast<unsigned>(getpid())) + "." + hex(count) + "@" + std::string(domain) + ">";
}

Result<OutgoingMessage> build_outgoing_message(const AccountConfig& account, const Draft& draft,
                                               std::vector<OutgoingAttachment> attachments,
                                               std::optional<ThreadHeaders> thread) {
  ensure_gmime();
  const std::string generator = display_name_or_default();
  GPtr<GMimeMessage> message(g_mime_message_new(FALSE));
  auto* object = GMIME_OBJECT(message.get());

  auto from = sender_of(account);
  if (!from) return std::unexpected(from.error());
  add_address(message.get(), GMIME_ADDRESS_TYPE_FROM, *from);
  g_mime_message_set_subject(message.get(), utf8_repair(draft.subject).c_str(), "utf-8");
  add_common_headers(message.get(), generator, *from);

  Envelope envelope{.sender = from->address};
  const std::pair<const std::vector<Person>*, GMimeAddressType> lists[] = {
      {&draft.to, GMIME_ADDRESS_TYPE_TO}, {&draft.cc, GMIME_ADDRESS_TYPE_CC}, {&draft.bcc, GMIME_ADDRESS_TYPE_BCC}};
  for (const auto& [people, kind] : lists) {
    for (const Person& person : *people) {
      auto mailbox = parse_mailbox(person);
      if (!mailbox) return std::unexpected(mailbox.error());
      if (kind != GMIME_ADDRESS_TYPE_BCC) add_address(message.get(), kind, *mailbox);
      envelope.recipients.push_back(mailbox->address);
    }
  }
  // A draft being saved has nobody to go to yet: it goes from the sender
  // to the sender, and carries no To header.
  if (envelope.recipients.empty()) envelope.recipients.push_back(from->address);

  if (thread) {
    std::optional<std::string> id;
    if (thread->message_id && usable_thread_id(*thread->message_id)) id = *thread->message_id;
    if (id) {
      g_mime_object_append_header(object, "In-Reply-To", id->c_str(), nullptr);
      std::string references;
      for (const std::string& ref : thread->references) {
        if (!usable_thread_id(ref)) continue;
        if (!references.empty()) references += ' ';
        references += ref;
      }
      if (!references.empty()) references += ' ';
      references += *id;
      g_mime_object_append_header(object, "References", references.c_str(), nullptr);
    }
  }

  const std::string text = crlf_to_lf(utf8_repair(draft.text));
  std::optional<std::string> html;
  if (draft.html && !is_blank(*draft.html))
    html = fill(html_wrapper_format, {generator, *draft.html});

  GPtr<GMimePart> text_body = text_part("plain", text);
  GPtr<GMimeObject> body;
  if (html) {
    GPtr<GMimePart> html_body = text_part("html", utf8_repair(*html));
    body.reset(GMIME_OBJECT(alternative(GMIME_OBJECT(text_body.get()), GMIME_OBJECT(html_body.get())).release()));
  } else {
    body.reset(GMIME_OBJECT(text_body.release()));
  }
  if (!attachments.empty()) {
    GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), body.get());
    for (const OutgoingAttachment& attachment : attachments)
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(attachment_part(attachment).get()));
    body.reset(GMIME_OBJECT(mixed.release()));
  }
  attachments.clear();

  set_date_now(message.get());
  g_mime_message_set_mime_part(message.get(), body.get());
  encode_look_alikes(message.get(), utf8_repair(draft.subject));
  auto bytes = write_out(message.get());
  if (!bytes) return fail(fill(message_not_written, {bytes.error()}));
  return OutgoingMessage{.bytes = std::move(*bytes), .envelope = std::move(envelope)};
}

Result<OutgoingMessage> build_message_to_send(const AccountConfig& account, const Draft& draft,
                                              std::vector<OutgoingAttachment> attachments,
                                              std::optional<ThreadHeaders> thread) {
  if (draft.to.empty() && draft.cc.empty() && draft.bcc.empty()) return fail(std::string(add_someone));
  return build_outgoing_message(account, draft, std::move(attachments), std::move(thread));
}

Result<OutgoingMessage> build_reply_mail(const AccountConfig& account, const Person& organizer,
                                         const std::string& subject, const std::string& text,
                                         const std::string& calendar) {
  ensure_gmime();
  const std::string generator = display_name_or_default();
  GPtr<GMimeMessage> message(g_mime_message_new(FALSE));

  auto from = sender_of(account);
  if (!from) return std::unexpected(from.error());
  add_address(message.get(), GMIME_ADDRESS_TYPE_FROM, *from);
  auto to = parse_mailbox(organizer);
  if (!to) return std::unexpected(to.error());
  add_address(message.get(), GMIME_ADDRESS_TYPE_TO, *to);
  g_mime_message_set_subject(message.get(), utf8_repair(subject).c_str(), "utf-8");
  add_common_headers(message.get(), generator, *from);

  GPtr<GMimePart> text_body = text_part("plain", crlf_to_lf(utf8_repair(text)));
  GPtr<GMimePart> calendar_body = text_part("calendar", crlf_to_lf(utf8_repair(calendar)), {{"method", "REPLY"}});
  GPtr<GMimeMultipart> body = alternative(GMIME_OBJECT(text_body.get()), GMIME_OBJECT(calendar_body.get()));

  set_date_now(message.get());
  g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(body.get()));
  encode_look_alikes(message.get(), utf8_repair(subject));
  auto bytes = write_out(message.get());
  if (!bytes) return fail(fill(answer_not_written, {bytes.error()}));
  return OutgoingMessage{.bytes = std::move(*bytes), .envelope = {.sender = from->address, .recipients = {to->address}}};
}

}  // namespace pelgo
