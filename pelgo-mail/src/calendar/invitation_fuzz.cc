// Invitation reading over arbitrary bytes: it must neither crash nor
// overflow, and what it keeps must hold the reader's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "calendar/calendar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const pelgo::Invitation inv = pelgo::parse_invitation(text);
  for (const pelgo::CalendarEvent& e : inv.events) {
    if (e.end < e.start || e.uid.empty() || !e.local_start) std::abort();
    if (e.rule && e.rule->interval < 1) std::abort();
  }
  return 0;
}
