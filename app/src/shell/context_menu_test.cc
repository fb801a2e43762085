// The page's right-click menu in the real engine, driven by real X input:
// the engine's own menu never shows, a text field offers the editing
// items, and the menu key opens the menu for the focused element.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/window_program.h"

namespace {

using pelgo::Json;
using pelgo::testing::WindowProgram;

TEST(ContextMenu, RealRightClicksAndTheMenuKey) {
  WindowProgram p(PELGOMAIL);
  auto& c = p.client();
  // A listener on the window runs after the menu's own on the document, so
  // it sees whether the engine was told to keep its menu.
  ASSERT_TRUE(c.eval(R"(
    const field = document.createElement('input');
    field.id = 'menu-field';
    field.value = 'hello';
    field.style.cssText = 'position:fixed;left:100px;top:100px;width:300px;height:40px;z-index:2147483646';
    document.body.append(field);
    window.seen = [];
    window.addEventListener('contextmenu', (e) => seen.push({trusted: e.isTrusted, kept: e.defaultPrevented}));
    return true;)").has_value());
  std::string id;
  ASSERT_EQ(p.x_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Mail$"}, &id), 0);
  id = id.substr(0, id.find('\n'));
  p.x_tool({"xdotool", "windowactivate", "--sync", id});
  const auto page_shows = [&](const std::string& test) {
    return pelgo::testing::wait_until(
        [&] {
          auto r = c.eval("return " + test + ";");
          return r && *r == true;
        },
        std::chrono::seconds(20));
  };
  const std::string labels =
      "[...document.querySelectorAll('.context-menu .context-menu-label')].map((l) => l.textContent)";
  const std::string editing = "JSON.stringify(" + labels + ") === '[\"Cut\",\"Copy\",\"Paste\",\"Select All\"]'";
  const std::string closed = "document.querySelectorAll('.context-menu').length === 0";

  // A loaded machine may still be mapping the window when the first click comes.
  ASSERT_TRUE(pelgo::testing::wait_until(
      [&] {
        p.x_tool({"xdotool", "mousemove", "--window", id, "200", "120", "click", "1"});
        auto r = c.eval("return document.activeElement === document.getElementById('menu-field');");
        return r && *r == true;
      },
      std::chrono::seconds(30)));
  p.x_tool({"xdotool", "click", "3"});
  EXPECT_TRUE(page_shows(editing)) << c.eval("return " + labels + ";").value_or(Json()).dump();
  p.x_tool({"xdotool", "key", "Escape"});
  ASSERT_TRUE(page_shows(closed));

  // Away from any field the engine's menu is kept away all the same.
  p.x_tool({"xdotool", "mousemove", "--window", id, "700", "400", "click", "3"});
  ASSERT_TRUE(page_shows("seen.length === 2"));
  EXPECT_EQ(c.eval("return seen;").value_or(Json()),
            Json::parse(R"([{"trusted":true,"kept":true},{"trusted":true,"kept":true}])"));
  p.x_tool({"xdotool", "key", "Escape"});
  ASSERT_TRUE(page_shows(closed));

  // The menu key, with the focus back in the field.
  ASSERT_TRUE(c.eval("document.getElementById('menu-field').focus(); return true;").has_value());
  p.x_tool({"xdotool", "key", "Menu"});
  EXPECT_TRUE(page_shows(editing)) << c.eval("return " + labels + ";").value_or(Json()).dump();
}

}  // namespace
