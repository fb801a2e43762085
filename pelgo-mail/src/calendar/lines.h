// calendar/lines.h: the line reader behind parse_content_line, in a form
// that copies nothing the invitation reader does not look at. Private to
// the calendar folder.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/calendar.h"

namespace pelgo::cal {

// Unfolded lines as views: into the text where a line was not folded, into
// `storage` where it was. At most `max_lines` lines.
struct UnfoldedLines {
  std::vector<std::string_view> lines;
  std::deque<std::string> storage;
};
void unfold_into(std::string_view text, std::size_t max_lines, UnfoldedLines* out);

struct LineView {
  std::string name;             // upper-cased, double quotes dropped
  std::string_view raw_params;  // between the name's ";" and the colon
  std::string_view value;       // after the colon
};
std::optional<LineView> scan_line(std::string_view line);

std::vector<LineParam> parse_params(std::string_view raw_params);

// The value of the first parameter of that (upper-case) name.
std::optional<std::string> find_param(std::string_view raw_params, std::string_view name);

}  // namespace pelgo::cal
