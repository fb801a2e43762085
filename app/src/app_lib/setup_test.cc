/*
 * Checks start-up from the arithmetic outwards: first the window fit, pure and through a fake
 * window, then the Wayland decision from environment variables, then the whole hook with a real
 * service in a temporary folder. The fakes record what they are told to do as text, and the tests
 * compare that text, so the order of changes is checked along with their values. Service events
 * arrive on other threads and are collected under a mutex.
 */
#include "app_lib/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "service/service.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/display_name.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using pelgo::testing::ScopedEnv;
using pelgo::testing::TempDir;

constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// A window and its monitors, made up; every change is recorded.
class FakeWindow : public SetupWindow {
 public:
  // Public and mutable, so that a test can replace one answer with a failure after construction.
  Result<MonitorInfo> current, primary;
  Result<PixelSize> inner, outer;
  // A failing change is still recorded, which shows what was attempted.
  bool changes_fail = false;
  std::vector<std::string> changes;

  // Both monitors start with the same area, so a test sees no difference when only the current one
  // fails.
  FakeWindow(MonitorInfo area, PixelSize in, PixelSize out) : current(area), primary(area), inner(in), outer(out) {}

  Result<MonitorInfo> current_monitor() const override { return current; }
  Result<MonitorInfo> primary_monitor() const override { return primary; }
  Result<PixelSize> inner_size() const override { return inner; }
  Result<PixelSize> outer_size() const override { return outer; }
  Status set_inner_size(PixelSize s) override {
    changes.push_back("size " + std::to_string(s.width) + "x" + std::to_string(s.height));
    return changes_fail ? fail("no") : Status{};
  }
  Status set_outer_position(int x, int y) override {
    changes.push_back("at " + std::to_string(x) + "," + std::to_string(y));
    return changes_fail ? fail("no") : Status{};
  }
  Status maximize() override {
    changes.push_back("maximise");
    return changes_fail ? fail("no") : Status{};
  }
};

// An empty string means that no change was asked for.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "; ") + s;
  return out;
}

TEST(Fit, TheWindowFitsItsWorkArea) {
  struct Case {
    const char* what;
    MonitorInfo area;
    PixelSize inner, outer;
    bool wayland;
    std::string changes;
  };
  // The frame is 16 wide and 39 high where outer is 1456x979, so a 1280x680 area leaves 1264x641.
  // At scale 1.5 the floor is 1350x900, larger than the 1000x700 area, and the offset stops at 0
  // instead of going negative. On Wayland the margin of 96 comes off first: 1280 - 96 = 1184 and
  // 720 - 96 = 624; at scale 2 it is 192, so 2560 becomes 2368.
  const Case cases[] = {
      {"too big for the work area", {0, 0, 1280, 680, 1.0}, {1440, 940}, {1456, 979}, false, "size 1264x641; at 0,0"},
      {"down to the floor, in the corner", {0, 0, 800, 500, 1.0}, {1440, 940}, {1456, 979}, false,
       "size 900x600; at 0,0"},
      {"the floor at 1.5", {0, 0, 1000, 700, 1.5}, {2160, 1410}, {2160, 1410}, false, "size 1350x900; at 0,0"},
      {"the floor at 1.25", {0, 0, 1000, 700, 1.25}, {1800, 1175}, {1800, 1175}, false, "size 1125x750; at 0,0"},
      {"centred when it fits after the resize", {0, 0, 1920, 900, 1.0}, {1440, 940}, {1456, 979}, false,
       "size 1440x861; at 232,0"},
      {"below its floor and fitting: kept", {0, 0, 1280, 680, 1.0}, {800, 500}, {816, 539}, false, ""},
      {"fitting off-centre: never moved", {0, 0, 1920, 1080, 1.0}, {1440, 940}, {1456, 979}, false, ""},
      {"a work area left of and above the primary", {-1280, -300, 1280, 680, 1.0}, {1440, 940}, {1456, 979}, false,
       "size 1264x641; at -1280,-300"},
      {"Wayland keeps its margin and maximises", {0, 0, 1280, 720, 1.0}, {1440, 940}, {1440, 940}, true,
       "size 1184x624; maximise"},
      {"Wayland margin scales", {0, 0, 2560, 1440, 2.0}, {2880, 1880}, {2880, 1880}, true, "size 2368x1248; maximise"},
  };
  for (const Case& c : cases) {
    FakeWindow w(c.area, c.inner, c.outer);
    fit_first_window(w, c.wayland);
    EXPECT_EQ(joined(w.changes), c.changes) << c.what;
  }
}

TEST(Fit, ThePureFitSaturatesAndClamps) {
  EXPECT_EQ(fit_window_size(false, 1440, 940, 1456, 979, 1280, 680, 900, 600, 0),
            (WindowFit{FitKind::resize_and_centre, 1264, 641}));
  // A frame wider than the work area leaves nothing but the floor.
  EXPECT_EQ(fit_window_size(false, 1440, 940, 5000, 5000, 1280, 680, 900, 600, 0),
            (WindowFit{FitKind::resize_and_centre, 900, 600}));
  // The margin of 96 exceeds the room of 50; a wrapped difference would look like ample space and
  // leave the window at 1440x940.
  EXPECT_EQ(fit_window_size(true, 1440, 940, 1440, 940, 50, 50, 900, 600, 96),
            (WindowFit{FitKind::resize_and_maximise, 900, 600}));
  // The largest possible room must not overflow into a resize.
  EXPECT_EQ(fit_window_size(false, 1440, 940, 1440, 940, u32_max, u32_max, 900, 600, 0), WindowFit{});
  EXPECT_EQ(scaled_pixels(900, 1.5), 1350u);
  // 900 x 1e10 is 9e12, past 32 bits, so it is clamped.
  EXPECT_EQ(scaled_pixels(900, 1e10), u32_max);
  EXPECT_EQ(scaled_pixels(900, -2), 0u);
  EXPECT_EQ(scaled_pixels(900, std::numeric_limits<double>::quiet_NaN()), 0u);
}

TEST(Fit, QueriesThatFailLeaveTheWindowAsItIs) {
  const MonitorInfo area{0, 0, 1280, 680, 1.0};
  {
    FakeWindow w(area, {1440, 940}, {1456, 979});
    // Only the current monitor fails here; the full expected change shows that the fallback
    // supplied the area.
    w.current = fail("none");
    fit_first_window(w, false);
    EXPECT_EQ(joined(w.changes), "size 1264x641; at 0,0") << "the primary monitor serves";
  }
  // Each call takes a fresh window that would need shrinking, so an empty record can only come
  // from the failed query.
  const auto unchanged = [&](auto spoil) {
    FakeWindow w(area, {1440, 940}, {1456, 979});
    spoil(w);
    fit_first_window(w, false);
    return w.changes.empty();
  };
  // With the fallback failing too, there is no area to fit to.
  EXPECT_TRUE(unchanged([](FakeWindow& w) { w.current = w.primary = fail("none"); }));
  EXPECT_TRUE(unchanged([](FakeWindow& w) { w.inner = fail("not shown"); }));
  EXPECT_TRUE(unchanged([](FakeWindow& w) { w.outer = fail("not shown"); }));
  FakeWindow w(area, {1440, 940}, {1456, 979});
  w.changes_fail = true;
  fit_first_window(w, false);
  EXPECT_EQ(w.changes.size(), 2u) << "a failing resize does not stop the move";
}

TEST(Wayland, TheBackendAndTheDisplayDecide) {
  struct Case {
    std::optional<std::string> backend, display;
    bool wayland;
  };
  // Only the first entry of the list counts, so "wayland,x11" is Wayland. An empty backend
  // excludes nothing, and the backend alone is not enough: "wayland" without a display gives
  // false. "X11" in capitals is not taken for "x11".
  const Case cases[] = {
      {" x11 ,wayland", "wayland-0", false}, {"x11", "wayland-0", false}, {std::nullopt, "wayland-0", true},
      {"wayland,x11", "wayland-0", true},    {"", "wayland-0", true},     {std::nullopt, "", false},
      {"wayland", std::nullopt, false},      {"X11", "wayland-0", true},
  };
  for (const Case& c : cases) {
    // Both variables are set anew for each case, so the result does not depend on the session the
    // tests run in.
    ScopedEnv backend("GDK_BACKEND", c.backend);
    ScopedEnv display("WAYLAND_DISPLAY", c.display);
    EXPECT_EQ(is_wayland(), c.wayland) << c.backend.value_or("(unset)") << " / " << c.display.value_or("(unset)");
  }
}

// The application as the hook sees it, with a window and a recording sink.
class FakeApp : public SetupApp {
 public:
  // Too large for its area, so a hook that skipped the fit would leave no changes behind.
  FakeWindow main{{0, 0, 1280, 680, 1.0}, {1440, 940}, {1456, 979}};
  std::shared_ptr<Service> service;
  // Guards events, which the service's notifying threads append to.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;

  std::string version_text() const override { return "0.8.0"; }
  SetupWindow* window(std::string_view label) override { return label == "main" ? &main : nullptr; }
  EventSink event_sink() const override {
    // The method is const, so `this` has to be cast before events can grow. The closure keeps a
    // plain pointer, so the app must outlive whatever still calls the sink.
    return [this](std::string_view event, std::string payload) -> Status {
      std::lock_guard lock(const_cast<std::mutex&>(mu));
      const_cast<FakeApp*>(this)->events.emplace_back(std::string(event), std::move(payload));
      return fail("no page yet");  // a failing emission is dropped
    };
  }
  void manage_service(std::shared_ptr<Service> s) override { service = std::move(s); }
};

TEST(Setup, OpensTheServiceAndForwardsItsChanges) {
  TempDir home;
  ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  // Set before the hook runs, since the service is opened inside it.
  ScopedEnv store("PELGO_MAIL_SECRET_STORE", std::string("file"));
  FakeApp app;
  auto status = setup_app(app);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(app_display_name(), "PelgoWorks Mail 0.8.0");
  // The hook must have found the window by its label and fitted it.
  EXPECT_EQ(joined(app.main.changes), "size 1264x641; at 0,0");
  ASSERT_TRUE(app.service);
  EXPECT_TRUE(std::filesystem::exists(home / "data" / "com.pelgoworks.mail" / "mail.sqlite3"));

  // The service's notifier, called from many threads as its workers do.
  std::vector<std::thread> threads;
  // The text holds a non-ASCII letter, a quote and a line break, so the payload comes back intact
  // only if it was encoded properly.
  for (int t = 0; t < 50; ++t)
    threads.emplace_back([&app, t] { app.service->notify(Json{{"ids", {std::to_string(t)}}, {"text", "é\"\n"}}); });
  // Once the threads are joined, their calls to notify have returned and the count can be checked
  // without waiting.
  for (auto& t : threads) t.join();
  std::lock_guard lock(app.mu);
  // Exactly 50: an event lost between threads, or an extra one, fails here.
  ASSERT_EQ(app.events.size(), 50u);
  // The threads race, so nothing is said about the order of the ids.
  for (const auto& [event, payload] : app.events) {
    EXPECT_EQ(event, "mail://changed");
    EXPECT_EQ(Json::parse(payload)["text"], "é\"\n");
  }
  // Members are destroyed in reverse order, which would take events and mu before the service; the
  // app's reference is dropped here while both still exist.
  app.service.reset();
}

TEST(Setup, FailuresAreTheSentencesStartUpStopsWith) {
  TempDir home;
  std::ofstream(home / "plain-file") << "x";
  {
    // A regular file stands where the data directory should be, so no folder can be made below it
    // and the opening itself fails.
    ScopedEnv data("XDG_DATA_HOME", (home / "plain-file").string());
    FakeApp app;
    auto status = setup_app(app);
    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(status.error(), StartsWith("Could not create "));
    // A failed start must not hand a service to the app.
    EXPECT_FALSE(app.service);
  }
  {
    // With both variables unset the folder lookup fails first, before service_open is called.
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    FakeApp app;
    auto status = setup_app(app);
    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(status.error(), StartsWith("Could not find the data folder: "));
    EXPECT_THAT(status.error(), HasSubstr("HOME"));
  }
}

}  // namespace
}  // namespace pelgo
