// message/message.h: raw messages turned into the records the rest of the
// system stores and shows: the listed summary, the preview, the ids an
// answer carries, single fetched parts, and the reader's full message.
//
// Every function is pure: it parses the bytes it is given anew, keeps
// nothing, takes no lock and may run on any thread. None fails: bytes the
// MIME parser cannot read give the fallbacks documented below. Every text
// handed out is valid UTF-8 (invalid input becomes U+FFFD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calendar/calendar.h"
#include "store/records.h"

namespace pelgo {

inline constexpr std::string_view unreadable_subject = "(unreadable message)";
inline constexpr std::string_view unreadable_text = "This message could not be read.";

// The ids an answer to a message carries (In-Reply-To, References), each
// "<" id ">".
struct ThreadHeaders {
  std::optional<std::string> message_id;
  std::vector<std::string> references;
  bool operator==(const ThreadHeaders&) const = default;
};

// One parsed header value: none, a single text, or a list of texts.
using HeaderValue = std::variant<std::monostate, std::string, std::vector<std::string>>;

// A whole message or a header block alone. `id`, `folder`, `role`, flags
// and labels are left for the caller; unreadable bytes give the subject
// `unreadable_subject` and nothing else but the account.
MessageSummary parse_message_record(std::string_view raw, std::string_view account);
// What parse_message_record gives for a header block alone (a header
// fetched without its body), but for the attachment count, which only
// the body can tell (0 here); the headers are read once, by one parse.
MessageSummary parse_header_record(std::string_view header, std::string_view account);

// At most 180 characters and "…" of the first lines that are not quotes,
// attributions or a signature.
std::string preview_snippet(std::string_view text);

std::vector<std::string> header_text_list(const HeaderValue& value);
std::vector<std::string> bracketed_ids(const std::vector<std::string>& ids);
ThreadHeaders thread_headers(std::string_view raw);

// A body part fetched from the server on its own, with the content type,
// charset and transfer encoding the server gave for it.
std::string preview_from_part(std::string_view bytes, std::string_view content_type,
                              std::string_view charset, std::string_view encoding);
std::string reparse_fetched_message(std::string_view bytes, std::string_view content_type,
                                    std::string_view charset, std::string_view encoding);

// The header put in front of a part fetched on its own so that the MIME
// parser can decode it.
std::string minimal_part_header(std::string_view content_type, std::string_view charset,
                                std::string_view encoding);

// Pictures are embedded in the reader up to this size of decoded contents.
inline constexpr std::size_t max_embedded_picture_bytes = 8388608;

struct AttachmentInfo {
  std::string id;  // "f0", "f1", ...
  std::string name;
  std::string type;  // lower case
  std::uint64_t size = 0;
  bool is_inline = false;  // JSON key "inline"
  std::optional<std::string> cid;
  std::optional<std::string> url;  // data: address of a picture
  bool operator==(const AttachmentInfo&) const = default;
};

struct AttendeeInfo {
  std::string name;
  std::string address;
  std::string status;
  bool operator==(const AttendeeInfo&) const = default;
};

struct InviteInfo {
  std::string method;
  std::string uid;
  std::string title;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool all_day = false;  // JSON key "allDay"
  std::string location;
  Person organizer;
  std::vector<AttendeeInfo> attendees;
  bool cancelled = false;
  std::optional<std::string> repeats;
  bool operator==(const InviteInfo&) const = default;
};

// One message for the reader: its summary fields, then the rest.
struct MessageDetail {
  MessageSummary summary;
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<AttachmentInfo> files;
  std::vector<Person> reply_to;  // JSON key "replyTo"
  std::vector<std::string> references;
  std::vector<InviteInfo> invites;
  bool operator==(const MessageDetail&) const = default;
};

struct AttachmentBytes {
  std::string name;
  std::string type;
  std::string contents;
};

// The stored summary with the bodies, files, addresses and invitations
// read from the raw source; unreadable bytes give the stored summary with
// the text `unreadable_text` and nothing else.
MessageDetail message_display(std::string_view raw, const MessageSummary& stored);
// The attachment named by an id of `MessageDetail::files`; none for a
// malformed id, an unreadable message or an index past the last part.
std::optional<AttachmentBytes> attachment_bytes(std::string_view raw, std::string_view id);
// The iCalendar text of the message's first calendar part, when it holds
// an event.
std::optional<std::string> invitation_part(std::string_view raw);
InviteInfo invites_json(const CalendarEvent& event, std::string_view method);

}  // namespace pelgo
