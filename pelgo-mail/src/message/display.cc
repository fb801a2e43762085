/*
 * Builds what is shown of one message from its raw source and the stored record, and hands out
 * single files and calendar invitations. message_display, attachment_bytes and invitation_part
 * each parse the source anew and keep nothing between calls. A file is known by its place in the
 * attachment list of mime::bodies_of, so an id from message_display is meant for attachment_bytes
 * with the same source. A source that cannot be parsed gives the stored summary with a fixed text,
 * or no value.
 */
#include <algorithm>
#include <charconv>
#include <limits>

#include "message/message.h"
#include "message/mime.h"
#include "util/codec.h"
#include "util/utf8.h"

namespace pelgo {

namespace {

// "f" then a decimal index, one leading "+" allowed; none otherwise.
std::optional<std::size_t> attachment_index(std::string_view id) {
  if (!id.starts_with('f')) return std::nullopt;
  id.remove_prefix(1);
  if (id.starts_with('+')) id.remove_prefix(1);
  // all_of is true for an empty range, so a bare "f" needs its own test. A second plus, as in
  // "f++1", fails as a non-digit.
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::size_t n = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), n);
  // Digits can still overflow: with a 64-bit size_t, 18446744073709551616 is one past the largest
  // value and gives none.
  if (error != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return n;
}

AttachmentInfo attachment_info(GMimeObject* part, std::size_t index) {
  AttachmentInfo info;
  info.id = "f" + std::to_string(index);
  info.name = mime::attachment_file_name(part, index);
  info.type = mime::part_content_type(part);
  const std::string contents = mime::decoded_contents(part);
  info.size = contents.size();
  info.is_inline = mime::is_inline_image(part);
  if (auto cid = mime::raw_header(part, "Content-ID")) {
    const std::string repaired = utf8_repair(*cid);
    // trimmed is a view into repaired, which has to outlive it; the cid stored below is a copy.
    std::string_view trimmed = repaired;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::string_view(" \t\r\n").find(trimmed.back()) != std::string_view::npos)
      trimmed.remove_suffix(1);
    info.cid = std::string(mime::strip_brackets(trimmed));
  }
  // The limit counts decoded bytes and is itself allowed; the base64 in the URL is about a third
  // longer. starts_with minds case, so this relies on the type coming in lower case.
  if (info.type.starts_with("image/") && contents.size() <= max_embedded_picture_bytes)
    info.url = "data:" + info.type + ";base64," + base64_encode(contents);
  return info;
}

}  // namespace

MessageDetail message_display(std::string_view raw, const MessageSummary& stored) {
  MessageDetail detail;
  detail.summary = stored;
  auto message = mime::parse(raw);
  if (!message) {
    detail.text = std::string(unreadable_text);
    return detail;
  }
  // m and the parts in bodies are plain pointers into the parsed tree, so message has to stay
  // alive while they are used.
  GMimeMessage* m = message.get();
  const mime::Bodies bodies = mime::bodies_of(m);
  // The type is checked so that a message with no text/html part leaves html unset.
  const bool has_html = std::any_of(bodies.html.begin(), bodies.html.end(), [](GMimeObject* part) {
    GMimeContentType* type = g_mime_object_get_content_type(part);
    return type != nullptr && g_mime_content_type_is_type(type, "text", "html");
  });
  if (has_html) detail.html = mime::first_html_body(bodies);
  detail.text = mime::first_text_body(bodies);
  for (std::size_t i = 0; i < bodies.attachments.size(); ++i)
    detail.files.push_back(attachment_info(bodies.attachments[i], i));

  const MessageSummary fresh = parse_message_record(raw, stored.account);
  // Inline pictures are listed in files but not counted: four files with one inline picture give
  // 3. This replaces the stored count.
  detail.summary.attachments = static_cast<std::uint32_t>(
      std::count_if(detail.files.begin(), detail.files.end(), [](const AttachmentInfo& f) { return !f.is_inline; }));
  // To and Cc are decided separately, and a stored list wins over the source.
  if (stored.to.empty()) detail.summary.to = fresh.to;
  if (stored.cc.empty()) detail.summary.cc = fresh.cc;

  detail.reply_to = mime::people_in_header(GMIME_OBJECT(m), "Reply-To");
  detail.references = mime::references(m);
  if (auto calendar = invitation_part(raw)) {
    const Invitation invitation = parse_invitation(*calendar);
    for (const CalendarEvent& event : invitation.events)
      detail.invites.push_back(invites_json(event, invitation.method));
  }
  return detail;
}

std::optional<AttachmentBytes> attachment_bytes(std::string_view raw, std::string_view id) {
  const auto index = attachment_index(id);
  if (!index) return std::nullopt;
  auto message = mime::parse(raw);
  if (!message) return std::nullopt;
  const mime::Bodies bodies = mime::bodies_of(message.get());
  // With four files f3 is the last; f4 gives none.
  if (*index >= bodies.attachments.size()) return std::nullopt;
  GMimeObject* part = bodies.attachments[*index];
  return AttachmentBytes{mime::attachment_file_name(part, *index), mime::part_content_type(part),
                         mime::decoded_contents(part)};
}

std::optional<std::string> invitation_part(std::string_view raw) {
  auto message = mime::parse(raw);
  if (!message) return std::nullopt;
  const std::vector<GMimeObject*> parts = mime::all_parts(message.get());
  const auto of_type = [&](const char* type, const char* subtype) -> GMimeObject* {
    for (GMimeObject* part : parts) {
      if (GMIME_IS_MULTIPART(part)) continue;
      GMimeContentType* t = g_mime_object_get_content_type(part);
      if (t != nullptr && g_mime_content_type_is_type(t, type, subtype)) return part;
    }
    return nullptr;
  };
  // text/calendar wins even when an application/ics part stands before it, and if it holds no
  // event the other is not tried.
  GMimeObject* part = of_type("text", "calendar");
  if (part == nullptr) part = of_type("application", "ics");
  if (part == nullptr) return std::nullopt;
  std::string text = utf8_repair(mime::decoded_contents(part));
  if (text.find("BEGIN:VEVENT") == std::string::npos) return std::nullopt;
  return text;
}

InviteInfo invites_json(const CalendarEvent& event, std::string_view method) {
  InviteInfo info;
  info.method = method.empty() ? "PUBLISH" : std::string(method);
  info.uid = event.uid;
  info.title = event.title;
  info.start = event.start;
  info.end = event.end;
  info.all_day = event.all_day;
  info.location = event.location;
  // A name that merely repeats the address is dropped.
  info.organizer.name = event.organizer_name == event.organizer_address ? std::string() : event.organizer_name;
  info.organizer.address = event.organizer_address;
  for (const auto& attendee : event.attendees)
    info.attendees.push_back({attendee.name, attendee.address, attendee.partstat});
  info.cancelled = event.cancelled;
  if (event.rule) info.repeats = describe_recurrence(*event.rule);
  return info;
}

}  // namespace pelgo
