// The integrated caption in the real window: openbox frames it, xdotool
// presses, drags and clicks as a user would, and the automation socket
// tells what the window and the page made of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "shell/real_window_testing.h"

namespace {

using ::testing::HasSubstr;
using pelgo::Json;
using pelgo::testing::WindowProgram;
using pelgo::testing::Point;
using pelgo::testing::wait_until;

// The window, with what the caption's drags need besides.
class Caption : public pelgo::testing::RealWindow {
 public:
  using RealWindow::RealWindow;

  // How often the page's call `name` was answered.
  int answered(const std::string& name) {
    auto calls = c().call("commands");
    int n = 0;
    if (calls && calls->is_array())
      for (const Json& call : *calls)
        if (call.value("name", "") == name && call.value("outcome", "") == "answered") ++n;
    return n;
  }
  bool answered_at_least(const std::string& name, int count) {
    return wait_until([&] { return answered(name) >= count; }, patience);
  }

  // Presses at `at`, waits for the window manager to be handed the drag
  // the page asked for with `call`, moves by (dx, dy) and lets go.
  void drag(Point at, const std::string& call, int dx, int dy) {
    const int before = answered(call);
    move(at);
    x({"xdotool", "mousedown", "1"});
    ASSERT_TRUE(answered_at_least(call, before + 1)) << call;
    // In steps, as a hand moves, and relative to the screen: the window
    // moves under the pointer.
    for (int step = 0; step < 4; ++step)
      x({"xdotool", "mousemove_relative", "--", std::to_string(dx / 4), std::to_string(dy / 4)});
    x({"xdotool", "mouseup", "1"});
  }
};

std::string frame_extents(WindowProgram& p, const std::string& id) {
  std::string out;
  p.x_tool({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}, &out);
  return out;
}

TEST(Caption, TheRowMovesMaximisesAndResizesTheWindow) {
  WindowProgram p(PELGOMAIL);
  Caption w(p);
  ASSERT_TRUE(w.page_shows("document.documentElement.dataset.titlebar === 'integrated' && "
                           "document.querySelectorAll('#topbar .pw-caption-btn').length === 3"));
  EXPECT_EQ(w.window().value("integratedCaption", false), true);
  EXPECT_THAT(frame_extents(p, w.id()), HasSubstr("= 0, 0, 0, 0")) << "no title bar of the window manager's";
  w.measure_origin();
  // Not maximised, the window has room to move and to shrink.
  ASSERT_TRUE(w.window_shows([](const Json& j) { return j.value("maximized", true) == false; }));

  // The top strip resizes from the north edge and from both corners; first,
  // while the window still lies wholly on the screen.
  struct Edge {
    const char* what;
    int page_x;  // -1: from the right
    int dx, dy;
    int dwidth, dheight, dleft;
  };
  const Edge edges[] = {
      {"north", 400, 0, 40, 0, -40, 0},
      {"north-west", 3, 32, 20, -32, -20, 32},
      {"north-east", -1, -32, 20, -32, -20, 0},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.what);
    const Json before = w.window();
    // The page is laid out at the window's last size a little after the
    // window has it, where the engine composites without a GPU.
    ASSERT_TRUE(w.page_shows("innerWidth === " + std::to_string(before["inner"]["width"].get<int>())))
        << before.dump();
    const int inner_width = w.c().eval("return innerWidth;").value_or(Json(0)).get<int>();
    const int x = e.page_x >= 0 ? e.page_x : inner_width - 3;
    w.drag(w.page_point(x, 2), "plugin:window|start_resize_dragging", e.dx, e.dy);
    EXPECT_TRUE(w.window_shows([&](const Json& j) {
      return j["inner"]["width"] == before["inner"]["width"].get<int>() + e.dwidth &&
             j["inner"]["height"] == before["inner"]["height"].get<int>() + e.dheight &&
             j["x"] == before["x"].get<int>() + e.dleft && j["y"] == before["y"].get<int>() - e.dheight;
    })) << w.window().dump() << " from " << before.dump();
  }

  // A drag on the spacer moves the window by the pointer's travel.
  const Json start = w.window();
  ASSERT_TRUE(w.page_shows("innerWidth === " + std::to_string(start["inner"]["width"].get<int>())))
      << start.dump();
  w.drag(w.centre("#top-spacer"), "plugin:window|start_dragging", 80, 48);
  ASSERT_TRUE(w.window_shows([&](const Json& j) {
    return j["x"] == start["x"].get<int>() + 80 && j["y"] == start["y"].get<int>() + 48;
  })) << w.window().dump() << " from " << start.dump();

  // Presses on the search field and the row's buttons are theirs, not drags:
  // a last press on the spacer is the only one that drags.
  // The new-message button's click would open a dialog over the row.
  ASSERT_TRUE(w.c().eval("addEventListener('click', (e) => { if (e.target.closest('#compose')) e.stopPropagation(); }, true);"
                         "return true;")
                  .has_value());
  const int drags = w.answered("plugin:window|start_dragging");
  for (const char* selector : {"#search", "#compose"}) {
    w.move(w.centre(selector));
    w.x({"xdotool", "click", "1"});
  }
  w.move(w.centre("#top-spacer"));
  w.x({"xdotool", "click", "1"});
  ASSERT_TRUE(w.answered_at_least("plugin:window|start_dragging", drags + 1));
  EXPECT_EQ(w.answered("plugin:window|start_dragging"), drags + 1);
  (void)w.c().eval("document.getElementById('search').blur(); return true;");

  // A double click on the spacer maximises; another restores.
  for (bool maximised : {true, false}) {
    w.move(w.centre("#top-spacer"));
    w.x({"xdotool", "click", "--repeat", "2", "--delay", "60", "1"});
    EXPECT_TRUE(w.window_shows([&](const Json& j) { return j.value("maximized", !maximised) == maximised; }))
        << "double click to " << (maximised ? "maximise" : "restore");
  }
}

TEST(Caption, TheButtonsMinimiseMaximiseRestoreAndClose) {
  WindowProgram p(PELGOMAIL);
  Caption w(p);
  ASSERT_TRUE(w.page_shows("document.querySelectorAll('#topbar .pw-caption-btn').length === 3"));
  w.measure_origin();
  ASSERT_TRUE(w.window_shows([](const Json& j) { return j.value("maximized", true) == false; }));

  for (bool maximised : {true, false}) {
    w.move(w.centre(".pw-caption-max"));
    w.x({"xdotool", "click", "1"});
    EXPECT_TRUE(w.window_shows([&](const Json& j) { return j.value("maximized", !maximised) == maximised; }));
    const std::string label = maximised ? "Restore" : "Maximise";
    EXPECT_TRUE(w.page_shows("document.querySelector('.pw-caption-max').getAttribute('aria-label') === '" + label +
                             "' && document.documentElement.dataset.windowMaximized === '" +
                             (maximised ? "true" : "false") + "'"))
        << label;
  }

  w.move(w.centre(".pw-caption-min"));
  w.x({"xdotool", "click", "1"});
  EXPECT_TRUE(w.window_shows([](const Json& j) { return j.value("minimized", false) == true; }));
  w.x({"xdotool", "windowactivate", "--sync", w.id()});
  ASSERT_TRUE(w.window_shows([](const Json& j) { return j.value("minimized", true) == false; }));
  EXPECT_TRUE(w.page_shows("document.documentElement.dataset.windowActive === 'true'"));

  w.move(w.centre(".pw-caption-close"));
  w.x({"xdotool", "click", "1"});
  EXPECT_EQ(p.process().wait(), 0) << p.output();
}

TEST(Caption, AStoredSystemKeepsTheWindowManagersCaption) {
  pelgo::testing::WindowProgramOptions options;
  options.settings_json = R"({"titlebar": "system"})";
  WindowProgram p(PELGOMAIL, options);
  Caption w(p);
  ASSERT_TRUE(w.page_shows("document.documentElement.dataset.titlebar === 'system'"));
  EXPECT_EQ(w.c().eval("return document.querySelectorAll('.pw-caption-buttons').length;").value_or(Json()), 0);
  EXPECT_EQ(w.window().value("integratedCaption", true), false);
  EXPECT_THAT(frame_extents(p, w.id()), ::testing::Not(HasSubstr("= 0, 0, 0, 0")));
  auto calls = w.c().call("commands");
  ASSERT_TRUE(calls.has_value());
  EXPECT_THAT(calls->dump(), HasSubstr("\"get_setting\""));
  EXPECT_THAT(calls->dump(), ::testing::Not(HasSubstr("titlebar_install")));
}

}  // namespace
