// message/mime.h: the MIME parser as this folder uses it. Private to the
// folder: the public operations in message.h take and give bytes only.
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace pelgo::mime {

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// Starts the parser library once for the process.
void ensure_init();

// Parses a whole message; none when the parser cannot make a message of
// the bytes at all. Initialises the parser library on first use.
Ref<GMimeMessage> parse(std::string_view raw);
// A header block alone read as one part, whose header list holds every
// header: no message object is made, so the address, date and id headers
// are not read on the way. None when the bytes hold a body too (after the
// empty line or run into the headers) or the parser makes nothing of them.
Ref<GMimeObject> parse_header_block(std::string_view raw);

// The raw bytes of a top-level header's value, name compared without
// regard to case; none when the header is absent.
std::optional<std::string_view> raw_header(GMimeObject* object, const char* name);

// The parts of a message divided the way a reader shows them: the parts
// whose text makes the plain body and the HTML body (each list holds
// text/plain and text/html leaves), and the attachment parts, all in
// message order. Nested messages are single attachment parts.
struct Bodies {
  std::vector<GMimeObject*> text;
  std::vector<GMimeObject*> html;
  std::vector<GMimeObject*> attachments;
};
Bodies bodies_of(GMimeMessage* message);

// Every part of the message (the top part, then nested parts depth first),
// nested messages not entered.
std::vector<GMimeObject*> all_parts(GMimeMessage* message);

// The part's contents with the transfer encoding undone and, for a part
// of any type with a known charset, converted to UTF-8. A nested message
// gives its bytes as they stand. Not repaired: may hold invalid UTF-8.
std::string decoded_contents(GMimeObject* part);

// What decoded_contents gives for a part holding `bytes` under that
// transfer encoding and charset, without parsing a message around them.
std::string decoded_bytes(std::string_view bytes, std::string_view encoding, const std::string& charset);

// The first text body and the first HTML body, valid UTF-8; none when the
// message has no such body. An HTML part stands in for missing text and
// the other way round.
std::optional<std::string> first_text_body(const Bodies& bodies);
std::optional<std::string> first_html_body(const Bodies& bodies);

std::string part_content_type(GMimeObject* part);
bool is_inline_image(GMimeObject* part);
std::string attachment_file_name(GMimeObject* part, std::size_t index);
// Leading and trailing "<" and ">" removed, any number of them.
std::string_view strip_brackets(std::string_view id);
std::optional<Person> person_from_address(InternetAddress* address);
// Every mailbox of the top-level headers of that name, in header order,
// display names decoded word by word.
std::vector<Person> people_in_header(GMimeObject* object, const char* name);
// The first top-level header of that name, its encoded words decoded,
// trimmed; none when the header is absent.
std::optional<std::string> header_text(GMimeObject* object, const char* name);
// The References ids in header order, each "<" id ">".
std::vector<std::string> references(GMimeMessage* message);

}  // namespace pelgo::mime
