// Content lines and the value readings of the calendar reader.
#include <limits>

#include "calendar/calendar.h"
#include "calendar/lines.h"
#include "calendar/text.h"
#include "util/ascii.h"

namespace pelgo {

namespace cal {

// Splits at LF and glues folded pieces back together. Views in `out->lines` point into `text` or
// into `out->storage`, so both must outlive them. The storage is a deque because adding an element
// leaves the earlier strings, and the views into them, in place.
void unfold_into(std::string_view text, std::size_t max_lines, UnfoldedLines* out) {
  auto& lines = out->lines;
  // Whether lines.back() already lives in storage (so appending is cheap).
  bool last_owned = false;
  std::size_t pos = 0;
  // `<=` gives one more round after a final newline. It sees an empty piece, which is skipped, and
  // then `pos` is size + 1 and the loop ends.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view piece = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // Blank pieces vanish before the fold test, so a continuation after an empty line still joins
    // the last non-empty line.
    if (piece.empty()) continue;
    // With no line collected yet there is nothing to continue, so a leading piece that starts with
    // a space is kept whole as a line of its own.
    if ((piece[0] == ' ' || piece[0] == '\t') && !lines.empty()) {
      // The first fold copies the line into storage; further folds of the same line append to that
      // copy.
      if (!last_owned) {
        out->storage.emplace_back(lines.back());
        last_owned = true;
      }
      out->storage.back().append(piece.substr(1));
      // The append may have moved the string's buffer and has changed its length, so the view must
      // be taken again.
      lines.back() = out->storage.back();
      continue;
    }
    // The limit is tested only when a new line would start, so folds of the last permitted line
    // are still joined to it.
    if (lines.size() >= max_lines) break;
    lines.push_back(piece);
    last_owned = false;
  }
}

// Finds the first colon outside double quotes and cuts the line there; without one there is no
// result. The views point into `line`, which must outlive them. For "X;A=1:v" the semicolon is at
// 1 and the colon at 5, which gives name "X", parameters "A=1" and value "v".
std::optional<LineView> scan_line(std::string_view line) {
  bool quoted = false;
  std::size_t colon = std::string_view::npos;
  std::size_t name_end = std::string_view::npos;  // the first unquoted ';'
  bool name_has_quote = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      // Quotes after the first unquoted ';' belong to parameters and need no removal from the
      // name.
      if (name_end == std::string_view::npos) name_has_quote = true;
    } else if (!quoted && c == ':') {
      colon = i;
      break;
    } else if (!quoted && c == ';' && name_end == std::string_view::npos) {
      name_end = i;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  LineView out;
  const std::size_t end = name_end == std::string_view::npos ? colon : name_end;
  out.name.reserve(end);
  for (std::size_t i = 0; i < end; ++i) {
    char c = line[i];
    if (name_has_quote && c == '"') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.name.push_back(c);
  }
  // Without a ';' `raw_params` stays a default view whose data pointer is null, which parse_params
  // and find_param test for.
  if (name_end != std::string_view::npos)
    out.raw_params = line.substr(name_end + 1, colon - name_end - 1);
  out.value = line.substr(colon + 1);
  return out;
}

namespace {

// Calls f(piece) for each ";"-separated piece of raw parameters, double
// quotes dropped and semicolons inside them kept.
template <class F>
void for_each_param_piece(std::string_view raw, F&& f) {
  // One buffer is reused for all pieces, so the view handed to `f` is good only during that call;
  // callbacks must copy what they keep.
  std::string piece;
  bool quoted = false;
  for (std::size_t i = 0; i <= raw.size(); ++i) {
    // The extra step at `raw.size()` hands over the last piece, which no semicolon ends. The size
    // test comes first so that `raw[i]` is not read past the end.
    if (i == raw.size() || (!quoted && raw[i] == ';')) {
      // A false result from `f` ends the walk early; find_param uses this once it has its match.
      if (!f(std::string_view(piece))) return;
      piece.clear();
      continue;
    }
    if (raw[i] == '"') {
      quoted = !quoted;
      continue;
    }
    piece.push_back(raw[i]);
  }
}

}  // namespace

std::vector<LineParam> parse_params(std::string_view raw) {
  std::vector<LineParam> out;
  if (raw.data() == nullptr) return out;
  for_each_param_piece(raw, [&](std::string_view piece) {
    // Pieces without '=' are dropped, so "DTSTART;bogus:20240101" has no parameters.
    if (auto p = parse_line_param(piece)) out.push_back(std::move(*p));
    return true;
  });
  return out;
}

// Works on the raw text without building the whole parameter list. Both paths below must agree:
// the first match wins, the piece is cut at its first '=', and pieces without '=' are passed over.
std::optional<std::string> find_param(std::string_view raw, std::string_view name) {
  std::optional<std::string> found;
  if (raw.data() == nullptr) return found;
  // Most lines quote nothing: their pieces are plain slices.
  if (raw.find('"') == std::string_view::npos) {
    while (true) {
      const auto semi = raw.find(';');
      // For the last piece `semi` is npos, and substr then takes all that remains.
      const std::string_view piece = raw.substr(0, semi);
      const auto eq = piece.find('=');
      if (eq != std::string_view::npos && iequals(piece.substr(0, eq), name))
        return std::string(piece.substr(eq + 1));
      if (semi == std::string_view::npos) return found;
      raw.remove_prefix(semi + 1);
    }
  }
  for_each_param_piece(raw, [&](std::string_view piece) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos || !iequals(piece.substr(0, eq), name)) return true;
    found = std::string(piece.substr(eq + 1));
    return false;
  });
  return found;
}

}  // namespace cal

std::vector<std::string> unfold_lines(std::string_view text) {
  cal::UnfoldedLines unfolded;
  cal::unfold_into(text, std::numeric_limits<std::size_t>::max(), &unfolded);
  // The views refer to the local `unfolded`, so the lines are copied into strings before it goes
  // away.
  return {unfolded.lines.begin(), unfolded.lines.end()};
}

std::optional<ContentLine> parse_content_line(std::string_view line) {
  auto view = cal::scan_line(line);
  if (!view) return std::nullopt;
  return ContentLine{std::move(view->name), cal::parse_params(view->raw_params),
                     std::string(view->value)};
}

// Splits at the first '=', so later ones stay in the value. The name is upper-cased, the value
// keeps its case.
std::optional<LineParam> parse_line_param(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return LineParam{ascii_upper(piece.substr(0, eq)), std::string(piece.substr(eq + 1))};
}

// A backslash is removed and the character after it kept, except that 'n' and 'N' become a
// newline. Thus "a\,b" reads "a,b", and a lone backslash at the end is dropped.
std::string unescape_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out.push_back(value[i]);
      continue;
    }
    if (++i == value.size()) break;
    out.push_back(value[i] == 'n' || value[i] == 'N' ? '\n' : value[i]);
  }
  return out;
}

namespace {

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Empty text is not a number, which keeps digits() from reading it as 0.
  return !s.empty();
}

// Checks neither characters nor overflow: callers run all_digits first and pass at most four
// digits.
int digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::optional<std::chrono::sys_days> read_date8(std::string_view s) {
  if (s.size() != 8 || !all_digits(s)) return std::nullopt;
  // make_date settles whether the day exists; "20240230" passes the digit test and is turned down
  // there.
  return cal::make_date(digits(s.substr(0, 4)), digits(s.substr(4, 2)), digits(s.substr(6, 2)));
}

// "%Y%m%dT%H%M%S" and nothing else.
std::optional<WallTime> read_date_time15(std::string_view s) {
  // The length test must come first, since it makes `s[8]` and the fixed slices below valid.
  if (s.size() != 15 || s[8] != 'T' || !all_digits(s.substr(9))) return std::nullopt;
  const auto day = read_date8(s.substr(0, 8));
  if (!day) return std::nullopt;
  const int h = digits(s.substr(9, 2)), m = digits(s.substr(11, 2)), sec = digits(s.substr(13, 2));
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  // Time is kept as seconds of the day: 101500 gives 10 * 3600 + 15 * 60 = 36900.
  return WallTime{*day, h * 3600 + m * 60 + sec, 0};
}

std::string_view strip_trailing_z(std::string_view s) {
  while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  return s;
}

}  // namespace

// Eight characters after trimming mean a plain date, with midnight as its time and the last flag
// set. Other lengths must read as a date-time.
std::optional<DateValue> parse_date_value(std::string_view value) {
  const std::string_view v = cal::trim(value);
  if (v.size() == 8) {
    const auto day = read_date8(v);
    if (!day) return std::nullopt;
    return DateValue{WallTime{*day, 0, 0}, false, true};
  }
  // The 'Z' has to be noted here because strip_trailing_z removes it before the time is read.
  const bool utc = !v.empty() && v.back() == 'Z';
  const auto wall = read_date_time15(strip_trailing_z(v));
  if (!wall) return std::nullopt;
  return DateValue{*wall, utc, false};
}

// Unlike parse_date_value, one unreadable piece does not fail the whole: "20240310,bad," yields
// just the first date.
std::vector<WallTime> parse_date_list(std::string_view value) {
  std::vector<WallTime> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = value.find(',', pos);
    const std::string_view piece =
        cal::trim(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (piece.size() == 8) {
      if (auto day = read_date8(piece)) out.push_back(WallTime{*day, 0, 0});
    } else if (auto wall = read_date_time15(strip_trailing_z(piece))) {
      out.push_back(*wall);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Reads an optional sign, then pairs of hours, minutes and, from six characters on, seconds:
// "-0530" gives -(5 * 3600 + 30 * 60) = -19800. Characters beyond the pairs used are ignored, so
// "+01005" is 3600.
std::optional<std::int32_t> parse_utc_offset(std::string_view value) {
  std::string_view v = cal::trim(value);
  int factor = 1;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    factor = v[0] == '-' ? -1 : 1;
    v.remove_prefix(1);
  }
  if (v.size() < 4) return std::nullopt;
  // The slices below count bytes; refusing non-ASCII text keeps them from cutting a character in
  // half.
  for (char c : v)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  const auto hours = cal::read_int64(v.substr(0, 2));
  const auto minutes = cal::read_int64(v.substr(2, 2));
  std::optional<std::int64_t> seconds = 0;
  if (v.size() >= 6) seconds = cal::read_int64(v.substr(4, 2));
  if (!hours || !minutes || !seconds) return std::nullopt;
  // Two characters each, so at most 99: no overflow.
  return static_cast<std::int32_t>(factor * (*hours * 3600 + *minutes * 60 + *seconds));
}

// The last two characters are the upper-case day code, and what stands before them is the ordinal:
// "-1SU" gives ordinal -1, weekday 6. Without a prefix the ordinal is 0.
std::optional<WeekdayNum> parse_weekday_num(std::string_view piece) {
  const std::string_view p = cal::trim(piece);
  if (p.size() < 2) return std::nullopt;
  // The index in this table is the weekday number, Monday 0 to Sunday 6, so the order must stay.
  static constexpr std::string_view codes[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  const std::string_view code = p.substr(p.size() - 2);
  int weekday = -1;
  for (int i = 0; i < 7; ++i)
    if (code == codes[i]) weekday = i;
  if (weekday < 0) return std::nullopt;
  const std::string_view prefix = p.substr(0, p.size() - 2);
  std::int64_t ordinal = 0;
  if (!prefix.empty()) {
    const auto n = cal::read_int64(prefix);
    if (!n) return std::nullopt;
    ordinal = *n;
  }
  return WeekdayNum{ordinal, weekday};
}

// Pieces are not trimmed, and those that do not read as a 32-bit unsigned number are dropped:
// "1,+2, 3" gives 1 and 2. Whether a month lies in 1..12 is not checked here.
std::vector<std::uint32_t> parse_month_list(std::string_view value) {
  std::vector<std::uint32_t> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = value.find(',', pos);
    const auto piece =
        value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (auto n = cal::read_uint32(piece)) out.push_back(*n);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::optional<std::int64_t> parse_signed_integer(std::string_view piece) {
  return cal::read_int64(piece);
}

std::string calendar_address(std::string_view value) {
  std::string_view v = cal::trim(value);
  if (v.size() >= 7 && iequals(v.substr(0, 7), "mailto:")) v.remove_prefix(7);
  return std::string(cal::trim(v));
}

std::string quote_param_value(std::string_view value) {
  if (value.find_first_of(",:;") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  // A double quote inside would end the quoted value early, so inner ones are left out. Values
  // that need no quoting are returned above unchanged, quotes included.
  for (char c : value)
    if (c != '"') out.push_back(c);
  out.push_back('"');
  return out;
}

}  // namespace pelgo
