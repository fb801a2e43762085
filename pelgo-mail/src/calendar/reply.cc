// The iTIP REPLY to an invitation.
#include <chrono>

#include "calendar/calendar.h"
#include "util/display_name.h"
#include "util/utf8.h"

namespace pelgo {

namespace {

// Folds only A to Z and does not depend on the locale. Bytes from 0x80 up must match exactly, so
// "Ö" and "ö" differ.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// Control characters (C0, DEL, C1) would end a line or worse in what the
// organizer's program reads; they go. Text values may keep a tab.
std::string without_controls(std::string_view value, bool keep_tab) {
  const std::string valid = utf8_repair(value);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c == '\t' && keep_tab) {
      out.push_back('\t');
    } else if (c < 0x20 || c == 0x7F) {
      continue;
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // U+0080 to U+009F are the byte pairs C2 80 to C2 9F in UTF-8. Both bytes must go, since
      // dropping only C2 would leave a stray continuation byte. C2 A0, the no-break space, is
      // kept.
      ++i;
    } else {
      out.push_back(valid[i]);
    }
  }
  return out;
}

// Must run before without_controls: a line feed becomes the two visible characters \n here, while
// the other order would delete it. A carriage return is passed through and removed by that later
// step.
std::string escape_text(std::string_view title) {
  std::string out;
  for (char c : title) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string utc_stamp(std::int64_t ms) {
  using namespace std::chrono;
  // Division rounds towards zero, so times before 1970 need a correction here and again for the
  // days below. For -1 ms, secs goes from 0 to -1, rest from -1 to 86399 and days_since to -1,
  // which gives 19691231T235959Z.
  std::int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;  // towards earlier times
  std::int64_t days_since = secs / 86'400;
  std::int64_t rest = secs % 86'400;
  if (rest < 0) {
    rest += 86'400;
    --days_since;
  }
  // Four-digit years only: a DTSTAMP outside them is one no reader takes.
  constexpr std::int64_t first = -719'528;           // 0000-01-01
  constexpr std::int64_t last = 2'932'896;           // 9999-12-31
  // Checked before the conversion, because std::chrono::year only holds -32767 to 32767. INT64_MAX
  // milliseconds are over 106 billion days and end up here.
  if (days_since < first || days_since > last) return "19700101T000000Z";
  const year_month_day ymd{sys_days{days(days_since)}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buf;
}

}  // namespace

// Takes one line without its line end and returns it with CRLF, broken so that no piece is longer
// than 75 octets. Well-formed UTF-8 characters are kept whole.
std::string fold_content_line(std::string_view line) {
  std::string out;
  // Each fold adds three octets, and the last 2 are the closing CRLF. This is only an estimate,
  // since wide characters can cause more folds.
  out.reserve(line.size() + line.size() / 74 * 3 + 2);
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A broken sequence counts byte by byte rather than swallowing others.
    if (i + n > line.size()) n = 1;
    // Setting n to 1 also ends this loop, so the lead byte is then copied alone and the next byte
    // is judged afresh.
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(line[i + k]) & 0xC0) != 0x80) n = 1;
    if (count + n > 75) {
      out += "\r\n ";
      // The space that opens a continuation counts towards its 75 octets, leaving 74 for content.
      count = 1;
    }
    out.append(line.substr(i, n));
    count += n;
    i += n;
  }
  out += "\r\n";
  return out;
}

Result<InviteReply> build_invite_reply(std::string_view calendar, const Person& attendee, std::string_view partstat,
                                       std::int64_t stamp) {
  const Invitation inv = parse_invitation(calendar);
  // The method is judged before the events are looked at, so a text without any METHOD is refused
  // as being for information even when it holds a usable event.
  if (inv.method == "CANCEL") return fail(std::string(reply_called_off));
  if (inv.method != "REQUEST") return fail(std::string(reply_for_information));
  // Points into inv.events, so inv must stay alive and unchanged until the reply is complete.
  const CalendarEvent* event = nullptr;
  for (const CalendarEvent& e : inv.events) {
    if (!e.cancelled) {
      event = &e;
      break;
    }
  }
  if (event == nullptr) return fail(std::string(reply_no_meeting));
  if (event->organizer_address.empty()) return fail(std::string(reply_no_organizer));

  std::string name = attendee.name, address = attendee.address;
  for (const Attendee& a : event->attendees) {
    if (ascii_iequal(a.address, attendee.address)) {
      // The address is sent back in the invitation's own spelling, and its name wins over the
      // account's unless it is empty. A user who is not listed answers with the account's own
      // data.
      address = a.address;
      if (!a.name.empty()) name = a.name;
      break;
    }
  }

  const std::string org_address = without_controls(event->organizer_address, false);
  const std::string org_name = without_controls(event->organizer_name, true);
  // The answer is not compared with a list of known values; it only loses its control characters.
  const std::string status = without_controls(partstat, false);
  address = without_controls(address, false);
  name = without_controls(name, true);

  std::vector<std::string> lines = {
      "BEGIN:VCALENDAR",
      "PRODID:-//PelgoWorks//" + display_name_or_default() + "//EN",
      "VERSION:2.0",
      "METHOD:REPLY",
      "BEGIN:VEVENT",
      "UID:" + without_controls(event->uid, false),
      "DTSTAMP:" + utc_stamp(stamp),
      "SEQUENCE:" + std::to_string(event->sequence),
  };
  if (event->recurrence_id_line) lines.push_back(without_controls(*event->recurrence_id_line, true));
  // A name that merely repeats the address counts as no name, both here and in the organizer
  // handed back below.
  if (event->organizer_name.empty() || event->organizer_name == event->organizer_address) {
    lines.push_back("ORGANIZER:mailto:" + org_address);
  } else {
    lines.push_back("ORGANIZER;CN=" + quote_param_value(org_name) + ":mailto:" + org_address);
  }
  if (name.empty()) {
    lines.push_back("ATTENDEE;PARTSTAT=" + status + ":mailto:" + address);
  } else {
    lines.push_back("ATTENDEE;PARTSTAT=" + status + ";CN=" + quote_param_value(name) + ":mailto:" + address);
  }
  if (!event->title.empty()) lines.push_back("SUMMARY:" + without_controls(escape_text(event->title), true));
  lines.push_back("END:VEVENT");
  lines.push_back("END:VCALENDAR");

  InviteReply reply;
  // Folding comes last because it needs the full octet length and adds line breaks that
  // without_controls would strip again.
  for (const std::string& line : lines) reply.text += fold_content_line(line);
  // The title and organizer handed back come from the parsed event and not from the cleaned
  // copies, so the title keeps its real line breaks.
  reply.title = event->title;
  reply.organizer.address = event->organizer_address;
  reply.organizer.name = event->organizer_name == event->organizer_address ? "" : event->organizer_name;
  return reply;
}

}  // namespace pelgo
