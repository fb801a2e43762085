// The page's right-click menu in the real engine, driven by real X input:
// the engine's own menu never shows, a text field offers the editing
// items, and the menu key opens the menu for the focused element.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shell/real_window_testing.h"

namespace {

using pelgo::Json;
using pelgo::testing::RealWindow;
using pelgo::testing::WindowProgram;
using pelgo::testing::wait_until;

const std::string labels =
    "[...document.querySelectorAll('.context-menu .context-menu-label')].map((l) => l.textContent)";
const std::string editing = "JSON.stringify(" + labels + ") === '[\"Cut\",\"Copy\",\"Paste\",\"Select All\"]'";
const std::string closed = "document.querySelectorAll('.context-menu').length === 0";

// A field of the page's own, over whatever the page draws there.
void add_field(RealWindow& w) {
  ASSERT_TRUE(w.c().eval(R"(
    const field = document.createElement('input');
    field.id = 'menu-field';
    field.value = 'hello';
    field.style.cssText = 'position:fixed;left:100px;top:100px;width:300px;height:40px;z-index:2147483646';
    document.body.append(field);
    return true;)").has_value());
}

// Clicks into the field until it has the focus: a loaded machine may still
// be mapping the window when the first click comes.
void focus_field(RealWindow& w) {
  ASSERT_TRUE(wait_until(
      [&] {
        w.move(w.centre("#menu-field"));
        w.x({"xdotool", "click", "1"});
        auto r = w.c().eval("return document.activeElement === document.getElementById('menu-field');");
        return r && *r == true;
      },
      std::chrono::seconds(30)));
}

TEST(ContextMenu, RealRightClicksAndTheMenuKey) {
  WindowProgram p(PELGOMAIL);
  RealWindow w(p);
  add_field(w);
  // A listener on the window runs after the menu's own on the document, so
  // it sees whether the engine was told to keep its menu.
  ASSERT_TRUE(w.c().eval("window.seen = [];"
                         "addEventListener('contextmenu', (e) => seen.push({trusted: e.isTrusted, kept: e.defaultPrevented}));"
                         "return true;")
                  .has_value());
  w.measure_origin();
  focus_field(w);
  w.x({"xdotool", "click", "3"});
  EXPECT_TRUE(w.page_shows(editing)) << w.c().eval("return " + labels + ";").value_or(Json()).dump();
  w.x({"xdotool", "key", "Escape"});
  ASSERT_TRUE(w.page_shows(closed));

  // Away from any field the engine's menu is kept away all the same.
  w.move(w.page_point(700, 400));
  w.x({"xdotool", "click", "3"});
  ASSERT_TRUE(w.page_shows("seen.length === 2"));
  EXPECT_EQ(w.c().eval("return seen;").value_or(Json()),
            Json::parse(R"([{"trusted":true,"kept":true},{"trusted":true,"kept":true}])"));
  w.x({"xdotool", "key", "Escape"});
  ASSERT_TRUE(w.page_shows(closed));

  // The menu key, with the focus back in the field.
  ASSERT_TRUE(w.c().eval("document.getElementById('menu-field').focus(); return true;").has_value());
  w.x({"xdotool", "key", "Menu"});
  EXPECT_TRUE(w.page_shows(editing)) << w.c().eval("return " + labels + ";").value_or(Json()).dump();
}

}  // namespace
