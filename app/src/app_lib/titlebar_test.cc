/*
 * Feeds the rectangle conversion ordinary, half-pixel, NaN and huge values, then checks that the
 * stored copy follows the latest report. The caption choice and the fixed appearance are checked
 * after it.
 */
#include "app_lib/titlebar.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelgo {
namespace {

constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t highest = std::numeric_limits<std::int32_t>::max();
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Titlebar, TheMaximiseButtonInDevicePixels) {
  struct Case {
    double scale, x, y, width, height;
    MaxButtonRect expect;
  };
  // At scale 1.5 the right edge is (100 + 46) x 1.5 = 219. Halves round away from zero, so 0.5
  // gives 1 and -0.5 gives -1. A NaN width withdraws the button, but a NaN x only turns left and
  // right into 0. From -1e12 with width 1e13 both edges pass the 32-bit range and stop at its
  // limits.
  const Case cases[] = {
      {1.5, 100, 0, 46, 32, {150, 0, 219, 48}},
      {1.0, 0.5, 0, 10, 10, {1, 0, 11, 10}},
      {1.0, -0.5, 0, 10, 10, {-1, 0, 10, 10}},
      {1.0, 5, 5, 0, 10, {}},
      {1.0, 5, 5, 10, -1, {}},
      {1.0, 5, 5, nan, 10, {}},
      {1.0, nan, 5, 10, 10, {0, 5, 0, 15}},
      {1.0, -1e12, 0, 1e13, 10, {lowest, 0, highest, 10}},
      {0.0, 10, 10, 10, 10, {10, 10, 20, 20}},  // no scale known: 1
  };
  for (const Case& c : cases) {
    const MaxButtonRect r = max_button_rect(c.scale, c.x, c.y, c.width, c.height);
    EXPECT_EQ(r, c.expect) << c.scale << " " << c.x << " " << c.y << " " << c.width << " " << c.height << " gave "
                           << r.left << "," << r.top << "," << r.right << "," << r.bottom;
  }
  set_max_button_rect(1.5, 100, 0, 46, 32);
  EXPECT_EQ(stored_max_button_rect(), (MaxButtonRect{150, 0, 219, 48}));
  // A zero width must clear the rectangle stored just before, not leave it standing.
  set_max_button_rect(1.5, 100, 0, 0, 32);
  EXPECT_EQ(stored_max_button_rect(), MaxButtonRect{});
  EXPECT_FALSE(max_button_hovered());
}

TEST(Titlebar, OnlyAStoredSystemKeepsTheWindowManagersCaption) {
  EXPECT_FALSE(integrated_caption_chosen(Json("system")));
  // The match is exact in case and type, so "System" and the number 7 both choose the integrated
  // caption.
  for (const Json& other : {Json("integrated"), Json("System"), Json("compact"), Json(7), Json(nullptr), Json::object()})
    EXPECT_TRUE(integrated_caption_chosen(other)) << other.dump();
}

TEST(Titlebar, TheAppearanceIsTheSystemsOwn) {
  const TitlebarAppearance a = build_titlebar_appearance();
  EXPECT_EQ(a.platform, "linux");
  EXPECT_EQ(a.style, "system");
  EXPECT_EQ(a.layout, ":minimize,maximize,close");
  EXPECT_TRUE(a.icons.empty());
  EXPECT_EQ(a.corner_radius, 0);
}

}  // namespace
}  // namespace pelgo
