// Invitation reading over arbitrary bytes, and what is built on it
// (expansion, wording, the reply): nothing may crash or overflow, and the
// results must keep the promises callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "calendar/calendar.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const pelgo::Invitation inv = pelgo::parse_invitation(text);
  for (const pelgo::CalendarEvent& e : inv.events) {
    check(e.end >= e.start && !e.uid.empty() && e.local_start);
    if (e.rule) {
      check(e.rule->interval >= 1);
      (void)pelgo::describe_recurrence(*e.rule);
    }
    // The event's own neighbourhood, and a window far from it.
    const std::int64_t from = e.start > INT64_MIN + 86'400'000 ? e.start - 86'400'000 : e.start;
    const std::int64_t to = e.start < INT64_MAX - 40 * 86'400'000LL ? e.start + 40 * 86'400'000LL : INT64_MAX;
    for (const auto& [a, b] : {std::pair{from, to}, std::pair{std::int64_t{1'797'289'200'000}, std::int64_t{1'798'585'200'000}}}) {
      const auto starts = pelgo::expand_recurrence(e, a, b, e.exdates);
      for (std::int64_t s : starts) check(s < b);
      check(starts.size() <= pelgo::max_expansion_candidates);
    }
  }
  const auto reply = pelgo::build_invite_reply(text, {"Me", "me@example.com"}, "ACCEPTED", 0);
  if (reply) {
    const std::string& t = reply->text;
    check(t.size() >= 2 && t.substr(t.size() - 2) == "\r\n");
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto c = static_cast<unsigned char>(t[i]);
      if (c == '\r') check(i + 1 < t.size() && t[i + 1] == '\n');
      else if (c == '\n') check(i > 0 && t[i - 1] == '\r');
      else check((c >= 0x20 && c != 0x7f) || c == '\t');  // a tab is text
    }
  }
  return 0;
}
