#include "message/invite_standin.h"

#include <charconv>
#include <chrono>

namespace pelgo::invite_standin {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Line {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
  std::string value;
  std::string param(std::string_view key) const {
    for (const auto& [k, v] : params)
      if (k == key) return v;
    return {};
  }
  bool has(std::string_view key) const {
    for (const auto& [k, v] : params)
      if (k == key) return true;
    return false;
  }
};

std::vector<std::string> unfold(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines.empty())
      lines.back().append(line.substr(1));
    else
      lines.emplace_back(line);
  }
  return lines;
}

std::optional<Line> content_line(std::string_view text) {
  Line line;
  std::size_t i = 0;
  while (i < text.size() && text[i] != ';' && text[i] != ':') ++i;
  if (i == text.size()) return std::nullopt;
  line.name = upper(text.substr(0, i));
  while (i < text.size() && text[i] == ';') {
    ++i;
    const std::size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = upper(text.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      const std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      value = std::string(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      const std::size_t start = i;
      while (i < text.size() && text[i] != ';' && text[i] != ':') ++i;
      value = std::string(text.substr(start, i - start));
    }
    line.params.emplace_back(std::move(key), std::move(value));
  }
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  line.value = std::string(text.substr(i + 1));
  return line;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out += (c == 'n' || c == 'N') ? '\n' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string address_of(std::string_view value) {
  value = trim(value);
  if (lower(value.substr(0, 7)) == "mailto:") value.remove_prefix(7);
  return std::string(value);
}

int number(std::string_view s) {
  int n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// A DATE or DATE-TIME read as UTC; none when it does not read.
std::optional<std::int64_t> instant(std::string_view value, bool& date_only) {
  value = trim(value);
  if (value.size() < 8) return std::nullopt;
  using namespace std::chrono;
  const year_month_day day{year{number(value.substr(0, 4))}, month{static_cast<unsigned>(number(value.substr(4, 2)))},
                           std::chrono::day{static_cast<unsigned>(number(value.substr(6, 2)))}};
  if (!day.ok()) return std::nullopt;
  date_only = value.size() < 15;
  std::int64_t seconds = duration_cast<std::chrono::seconds>(sys_days(day).time_since_epoch()).count();
  if (!date_only)
    seconds += number(value.substr(9, 2)) * 3600 + number(value.substr(11, 2)) * 60 + number(value.substr(13, 2));
  return seconds * 1000;
}

std::optional<RecurrenceRule> rule_of(std::string_view value) {
  RecurrenceRule rule;
  static constexpr std::string_view days[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t end = value.find(';', pos);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = value.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key = upper(piece.substr(0, eq));
    const std::string_view v = piece.substr(eq + 1);
    if (key == "FREQ") rule.freq = upper(v);
    if (key == "INTERVAL") {
      rule.interval = number(v);
      if (rule.interval <= 0) return std::nullopt;
    }
    if (key == "BYDAY") {
      std::size_t p = 0;
      while (p <= v.size()) {
        std::size_t e = v.find(',', p);
        if (e == std::string_view::npos) e = v.size();
        const std::string_view entry = trim(v.substr(p, e - p));
        p = e + 1;
        for (std::uint8_t d = 0; d < 7; ++d)
          if (entry.ends_with(days[d])) rule.by_day.push_back({0, d});
      }
    }
  }
  if (rule.freq != "DAILY" && rule.freq != "WEEKLY" && rule.freq != "MONTHLY" && rule.freq != "YEARLY")
    return std::nullopt;
  return rule;
}

}  // namespace

Invitation parse_invitation(std::string_view text) {
  Invitation invitation;
  std::optional<CalendarEvent> event;
  std::int64_t dtend = 0;
  bool has_dtend = false;
  bool has_start = false;
  int depth = 0;
  for (const std::string& raw : unfold(text)) {
    auto line = content_line(raw);
    if (!line) continue;
    const std::string value = upper(trim(line->value));
    if (line->name == "BEGIN") {
      if (value == "VEVENT") {
        event = CalendarEvent{};
        has_dtend = false;
        has_start = false;
        depth = 0;
      } else if (event) {
        ++depth;
      }
      continue;
    }
    if (line->name == "END") {
      if (value != "VEVENT") {
        if (event) --depth;
        continue;
      }
      if (!event) continue;
      std::int64_t length = has_dtend ? dtend - event->start : (event->all_day ? 86'400'000 : 0);
      event->end = event->start + (length < 0 ? 0 : length);
      if (!event->uid.empty() && has_start) invitation.events.push_back(std::move(*event));
      event.reset();
      continue;
    }
    if (!event) {
      if (line->name == "METHOD") invitation.method = std::string(trim(upper(line->value)));
      continue;
    }
    if (depth > 0) continue;
    const std::string& name = line->name;
    if (name == "UID") event->uid = std::string(trim(line->value));
    if (name == "SUMMARY") event->title = unescape(line->value);
    if (name == "LOCATION") event->location = unescape(line->value);
    if (name == "STATUS" && value == "CANCELLED") event->cancelled = true;
    if (name == "ORGANIZER") {
      event->organizer_address = address_of(line->value);
      const std::string cn = line->param("CN");
      event->organizer_name = cn.empty() ? event->organizer_address : cn;
    }
    if (name == "ATTENDEE") {
      const std::string partstat = line->has("PARTSTAT") ? line->param("PARTSTAT") : "NEEDS-ACTION";
      event->attendees.push_back({line->param("CN"), address_of(line->value), lower(partstat)});
    }
    if (name == "DTSTART") {
      bool date_only = false;
      if (auto at = instant(line->value, date_only)) {
        event->start = *at;
        event->all_day = date_only || upper(line->param("VALUE")) == "DATE";
        has_start = true;
      }
    }
    if (name == "DTEND") {
      bool date_only = false;
      const auto at = instant(line->value, date_only);
      has_dtend = at.has_value();
      dtend = at.value_or(0);
    }
    if (name == "RRULE") event->rule = rule_of(line->value);
  }
  if (invitation.method == "CANCEL")
    for (CalendarEvent& e : invitation.events) e.cancelled = true;
  return invitation;
}

std::string describe_recurrence(const RecurrenceRule& rule) {
  static constexpr std::string_view names[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  std::string one = "year", many = "years";
  if (rule.freq == "MONTHLY") one = "month", many = "months";
  if (rule.freq == "WEEKLY") one = "week", many = "weeks";
  if (rule.freq == "DAILY") one = "day", many = "days";
  if (rule.freq == "WEEKLY" && !rule.by_day.empty() && rule.interval == 1) {
    std::string list;
    for (std::size_t i = 0; i + 1 < rule.by_day.size(); ++i) {
      if (i > 0) list += ", ";
      list += names[rule.by_day[i].weekday % 7];
    }
    const std::string_view last = names[rule.by_day.back().weekday % 7];
    if (rule.by_day.size() == 1) return "every " + std::string(last);
    return "every " + list + " and " + std::string(last);
  }
  if (rule.interval == 1) return "every " + one;
  return "every " + std::to_string(rule.interval) + " " + many;
}

}  // namespace pelgo::invite_standin
