/*
 * Converts the maximise button's rectangle from page units to device pixels and keeps the latest
 * one in a single process-wide variable, which has no lock. The remaining functions answer with
 * fixed values or judge a stored setting, and share no state with it.
 */
#include "app_lib/titlebar.h"

#include <cmath>
#include <limits>

namespace pelgo {

namespace {

MaxButtonRect stored_rect;  // touched on the window's thread only

// NaN becomes 0 and values out of range the nearest limit, since casting either directly is
// undefined.
std::int32_t saturated(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

}  // namespace

TitlebarAppearance build_titlebar_appearance() {
  return {.platform = "linux", .style = "system", .layout = ":minimize,maximize,close", .icons = {}, .corner_radius = 0};
}

// Example: x 1 and width 1 at scale 1.5 end at round(3) = 3, while rounding both parts first would
// give 2 + 2 = 4.
MaxButtonRect max_button_rect(double scale, double x, double y, double width, double height) {
  // Also true for NaN sizes: `!(w > 0)`.
  if (!(width > 0) || !(height > 0)) return {};
  if (!(scale > 0)) scale = 1.0;
  // The far edges round from the scaled sum, not from two rounded values.
  return {saturated(std::round(x * scale)), saturated(std::round(y * scale)), saturated(std::round((x + width) * scale)),
          saturated(std::round((y + height) * scale))};
}

void set_max_button_rect(double scale, double x, double y, double width, double height) {
  stored_rect = max_button_rect(scale, x, y, width, height);
}

MaxButtonRect stored_max_button_rect() { return stored_rect; }

bool max_button_hovered() { return false; }

// A missing or non-string setting counts as integrated.
bool integrated_caption_chosen(const Json& stored) { return !(stored.is_string() && stored.get<std::string>() == "system"); }

}  // namespace pelgo
