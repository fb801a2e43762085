// Raw bytes through every reader of a message. Any crash, leak or
// undefined behaviour is a finding; the records themselves must hold
// valid UTF-8 whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "message/message.h"
#include "util/utf8.h"

namespace {
void require_utf8(std::string_view text) {
  if (!pelgo::utf8_valid(text)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const pelgo::MessageSummary summary = pelgo::parse_message_record(raw, "a1");
  require_utf8(summary.subject);
  require_utf8(summary.preview);
  require_utf8(summary.from.name);
  require_utf8(summary.from.address);
  if (summary.message_id) require_utf8(*summary.message_id);

  const pelgo::MessageDetail detail = pelgo::message_display(raw, pelgo::MessageSummary{});
  if (detail.text) require_utf8(*detail.text);
  if (detail.html) require_utf8(*detail.html);
  for (const auto& file : detail.files) {
    require_utf8(file.name);
    if (file.cid) require_utf8(*file.cid);
  }
  for (const auto& id : detail.references) require_utf8(id);
  if (!detail.files.empty()) (void)pelgo::attachment_bytes(raw, detail.files.back().id);
  (void)pelgo::thread_headers(raw);
  // The same bytes as a part fetched on its own.
  require_utf8(pelgo::preview_from_part(raw, "text/html", "iso-8859-1", "quoted-printable"));
  require_utf8(pelgo::reparse_fetched_message(raw, "text/calendar", "utf-8", "base64"));
  return 0;
}
