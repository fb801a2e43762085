// The program's window as xdotool drives it: its X id, where the page's
// origin lies inside it (the frame GTK draws itself may sit around the
// view), and waits for what the page shows.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/window_program.h"

namespace pelgo::testing {

struct Point {
  int x = 0, y = 0;
};

class RealWindow {
 public:
  static constexpr auto patience = std::chrono::seconds(20);

  explicit RealWindow(WindowProgram& p) : p_(p) {
    std::string id;
    p_.x_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Mail$"}, &id);
    id_ = id.substr(0, id.find('\n'));
    p_.x_tool({"xdotool", "windowactivate", "--sync", id_});
  }

  const std::string& id() const { return id_; }
  AutomationClient& c() { return p_.client(); }

  bool page_shows(const std::string& test) {
    return wait_until(
        [&] {
          auto r = c().eval("return " + test + ";");
          return r && *r == true;
        },
        patience);
  }

  Json window() { return c().call("window").value_or(Json::object()); }

  bool window_shows(const std::function<bool(const Json&)>& test) {
    return wait_until([&] { return test(window()); }, patience);
  }

  // Finds the page's origin in the window by moving the pointer there and
  // asking the page where it saw it.
  void measure_origin() {
    ASSERT_TRUE(c().eval("window.seenAt = null; addEventListener('mousemove', (e) => { seenAt = [e.clientX, e.clientY]; });"
                         "return true;")
                    .has_value());
    Json seen;
    ASSERT_TRUE(wait_until(
        [&] {
          p_.x_tool({"xdotool", "mousemove", "--window", id_, "300", "300"});
          p_.x_tool({"xdotool", "mousemove", "--window", id_, "301", "300"});
          seen = c().eval("return seenAt;").value_or(Json());
          return seen.is_array();
        },
        patience));
    origin_ = {301 - seen[0].get<int>(), 300 - seen[1].get<int>()};
  }

  // The centre of the first element matching `selector`, in the window.
  Point centre(const std::string& selector) {
    auto r = c().eval("const r = document.querySelector(args.s).getBoundingClientRect();"
                      "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
                      {{"s", selector}});
    EXPECT_TRUE(r.has_value()) << selector;
    if (!r || !r->is_array()) return {};
    return {origin_.x + (*r)[0].get<int>(), origin_.y + (*r)[1].get<int>()};
  }

  Point page_point(int x, int y) const { return {origin_.x + x, origin_.y + y}; }

  void move(Point at) {
    p_.x_tool({"xdotool", "mousemove", "--window", id_, std::to_string(at.x), std::to_string(at.y)});
  }
  void x(const std::vector<std::string>& argv) { p_.x_tool(argv); }

 private:
  WindowProgram& p_;
  std::string id_;
  Point origin_;
};

}  // namespace pelgo::testing
