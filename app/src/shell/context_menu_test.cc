// The page's right-click menu in the real engine, driven by real X input:
// the engine's own menu never shows, a text field offers the editing
// items, the menu key opens the menu for the focused element, and Paste
// reads the X clipboard or says how to paste when it cannot.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "shell/real_window_testing.h"
#include "support/process.h"

namespace {

using pelgo::Json;
using pelgo::testing::Process;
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

// The X clipboard as another program holds it: xclip owns the selection
// and answers for it until it is stopped.
class ClipboardOwner {
 public:
  ClipboardOwner(WindowProgram& p, const std::string& text, const std::string& target) {
    const auto file = p.home() / "clipboard.txt";
    std::ofstream(file) << text;
    std::vector<std::string> argv = {"xclip", "-selection", "clipboard", "-quiet"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    argv.push_back(file.string());
    owner_ = Process({.argv = argv, .env = {{"DISPLAY", p.display()}}, .log = p.home() / "xclip.log"});
    const std::string offered = target.empty() ? "UTF8_STRING" : target;
    EXPECT_TRUE(wait_until(
        [&] {
          std::string targets;
          p.x_tool({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}, &targets);
          return targets.find(offered) != std::string::npos;
        },
        std::chrono::seconds(10)))
        << target;
  }

 private:
  Process owner_;
};

const std::string pasted =
    "return {value: document.getElementById('menu-field').value, inputs};";

void reset_field(RealWindow& w) {
  ASSERT_TRUE(w.c().eval("const f = document.getElementById('menu-field');"
                         "f.value = 'hello'; f.focus(); f.setSelectionRange(5, 5); inputs.length = 0; return true;")
                  .has_value());
}

TEST(ContextMenu, RealPasteReadsTheXClipboardOrSaysHowToPaste) {
  WindowProgram p(PELGOMAIL);
  RealWindow w(p);
  add_field(w);
  // Heard on the window, so only an event that bubbles is seen.
  ASSERT_TRUE(w.c().eval("window.inputs = [];"
                         "addEventListener('input', (e) => inputs.push([e.inputType, e.data, e.target.id]));"
                         "return true;")
                  .has_value());
  // The menu's reads of the clipboard, counted as they start and settle.
  ASSERT_TRUE(w.c().eval("window.reads = 0; window.settled = 0;"
                         "const board = navigator.clipboard, read = board.readText.bind(board);"
                         "board.readText = () => { reads++; const r = read();"
                         "  r.then(() => settled++, () => settled++); return r; };"
                         "return true;")
                  .has_value());
  w.measure_origin();
  focus_field(w);

  // xclip offers the bare X string as terminals do; a desktop program also
  // offers the typed form the engine's reading interface looks for.
  for (const std::string target : {"", "text/plain"}) {
    SCOPED_TRACE("offered as " + (target.empty() ? std::string("UTF8_STRING") : target));
    ClipboardOwner owner(p, " world", target);
    reset_field(w);
    ASSERT_TRUE(w.c().eval("reads = 0; settled = 0; return true;").has_value());
    w.move(w.centre("#menu-field"));
    w.x({"xdotool", "click", "3"});
    ASSERT_TRUE(w.page_shows(editing));
    // A right-click soon after the focusing click may select the word under
    // it; the paste goes after the text all the same.
    ASSERT_TRUE(w.c().eval("document.getElementById('menu-field').setSelectionRange(5, 5); return true;").has_value());
    w.move(w.centre(".context-menu .context-menu-item:nth-of-type(3)"));
    w.x({"xdotool", "click", "1"});
    EXPECT_TRUE(w.page_shows("inputs.length > 0 && document.getElementById('menu-field').value !== 'hello'"));
    // No second event: the page handles a read's answer in the task that
    // settles it, so once every read the menu started has settled, whatever
    // it causes has happened before this script runs.
    EXPECT_TRUE(w.page_shows("reads > 0 && settled === reads"));
    EXPECT_EQ(w.c().eval(pasted).value_or(Json()),
              Json::parse(R"({"value":"hello world","inputs":[["insertFromPaste"," world","menu-field"]]})"));
    EXPECT_TRUE(w.page_shows(closed));
  }

  // The engine lets the page read the clipboard only just after an input of
  // the user's: a Paste that runs later finds both the reading interface
  // and the document's paste command refused.
  ClipboardOwner owner(p, " world", "");
  reset_field(w);
  ASSERT_TRUE(w.c().eval("setTimeout(() => ContextMenu.textItems(document.getElementById('menu-field'))[2].action(), 1500);"
                         "return true;")
                  .has_value());
  EXPECT_TRUE(w.page_shows("(document.getElementById('context-menu-live') || {}).textContent === "
                           "'This window cannot read the clipboard. Paste with Ctrl+V.'"));
  EXPECT_EQ(w.c().eval(pasted).value_or(Json()), Json::parse(R"({"value":"hello","inputs":[]})"));
}

}  // namespace
