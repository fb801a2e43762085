// The first window fitted to its work area and centred in it, in the real
// program under openbox, with either caption: what the window manager was
// handed before the first show, not what it made of a window too big for
// the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "shell/real_window_testing.h"

namespace {

using pelgo::Json;
using pelgo::testing::WindowProgram;
using pelgo::testing::WindowProgramOptions;

struct Area {
  int width, height;
};

void expect_fitted_and_centred(Area area, bool integrated) {
  SCOPED_TRACE(std::to_string(area.width) + "x" + std::to_string(area.height) +
               (integrated ? ", integrated caption" : ", system caption"));
  constexpr int top = 24;  // openbox's margin, above the work area
  WindowProgramOptions options;
  options.screen_width = area.width;
  options.screen_height = area.height + top;
  options.margin_top = top;
  if (!integrated) options.settings_json = R"({"titlebar": "system"})";
  WindowProgram p(PELGOMAIL, options);
  pelgo::testing::RealWindow w(p);
  ASSERT_TRUE(w.page_shows("document.documentElement.dataset.titlebar === '" +
                           std::string(integrated ? "integrated" : "system") + "'"));
  const Json j = w.window();
  ASSERT_TRUE(j.contains("outer")) << j.dump();
  const int iw = j["inner"]["width"], ih = j["inner"]["height"];
  const int ox = j["outer"]["x"], oy = j["outer"]["y"], ow = j["outer"]["width"], oh = j["outer"]["height"];
  // Never larger than the page asks (1440 x 940), never below its floor
  // (900 x 600), and otherwise as large as the work area holds.
  EXPECT_EQ(iw, std::max(900, std::min(1440, area.width - (ow - iw)))) << j.dump();
  EXPECT_EQ(ih, std::max(600, std::min(940, area.height - (oh - ih)))) << j.dump();
  // Centred, or at the work area's edge when it is still larger.
  EXPECT_NEAR(ox, std::max(0, area.width - ow) / 2, 1) << j.dump();
  EXPECT_NEAR(oy, top + std::max(0, area.height - oh) / 2, 1) << j.dump();
}

TEST(FirstFit, TheFirstWindowIsFittedAndCentredBeforeItIsShown) {
  for (bool integrated : {true, false})
    for (Area area : {Area{1600, 800}, Area{1024, 700}, Area{800, 500}}) expect_fitted_and_centred(area, integrated);
}

}  // namespace
