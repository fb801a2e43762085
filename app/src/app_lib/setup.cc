/*
 * Runs start-up in a fixed order: the display name is set, the main window is shrunk if its work
 * area is too small for it, and the mail service is collected from the thread that opened it. The
 * size arithmetic is kept apart from the window queries, so it can run without a window.
 * ServiceOpening holds the event sink in a shared relay behind a mutex, where the service's change
 * callback looks it up for each report. take joins the opening thread before it reads the result,
 * and hands that result out once.
 */
#include "app_lib/setup.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <pthread.h>

#include "service/service.h"
#include "util/app_folder.h"
#include "util/display_name.h"

namespace pelgo {

namespace {

constexpr std::string_view main_window = "main";
constexpr double floor_width = 900, floor_height = 600;  // the window's minimum size
constexpr double wayland_margin = 96;

// Stops at 0, since an unsigned difference would wrap round to a huge size.
std::uint32_t less(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// The frame counts against the room: inner 1440, outer 1456 and room 1280 leave 1280 - 16 = 1264.
// The lower bound is the smaller of inner and floor, so a window of 800 under a floor of 900 stays
// at 800 instead of growing.
std::uint32_t fit_axis(bool wayland, std::uint32_t inner, std::uint32_t outer, std::uint32_t room_total,
                       std::uint32_t floor, std::uint32_t margin) {
  const std::uint32_t frame = less(outer, inner);
  const std::uint32_t room = wayland ? less(room_total, margin) : room_total;
  const std::uint32_t available = less(room, frame);
  return std::max(std::min(inner, floor), std::min(available, inner));
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

WindowFit fit_window_size(bool wayland, std::uint32_t iw, std::uint32_t ih, std::uint32_t ow, std::uint32_t oh,
                          std::uint32_t W, std::uint32_t H, std::uint32_t fw, std::uint32_t fh, std::uint32_t m) {
  const std::uint32_t w = fit_axis(wayland, iw, ow, W, fw, m);
  const std::uint32_t h = fit_axis(wayland, ih, oh, H, fh, m);
  if (w == iw && h == ih) return {};
  return {wayland ? FitKind::resize_and_maximise : FitKind::resize_and_centre, w, h};
}

std::uint32_t scaled_pixels(double base, double scale) {
  const double v = base * scale;
  if (!(v > 0)) return 0;  // NaN as well
  // Converting a double beyond the target's range is undefined, so large values are caught before
  // the cast, which drops the fraction.
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

bool is_wayland() {
  const std::string backend = env_text("GDK_BACKEND");
  // Blanks around the entry are dropped but case counts: " x11 ,wayland" gives "x11", while "X11"
  // does not match it.
  const std::string_view first = trimmed(std::string_view(backend).substr(0, backend.find(',')));
  return first != "x11" && !env_text("WAYLAND_DISPLAY").empty();
}

void fit_first_window(SetupWindow& window, bool wayland) {
  auto monitor = window.current_monitor();
  if (!monitor) monitor = window.primary_monitor();
  if (!monitor) return;
  const auto inner = window.inner_size();
  if (!inner) return;
  const auto outer = window.outer_size();
  if (!outer) return;
  const double s = monitor->scale;
  const WindowFit fit =
      fit_window_size(wayland, inner->width, inner->height, outer->width, outer->height, monitor->width,
                      monitor->height, scaled_pixels(floor_width, s), scaled_pixels(floor_height, s),
                      wayland ? scaled_pixels(wayland_margin, s) : 0);
  // A window that already fits is left where it is, even off-centre.
  if (fit.kind == FitKind::none) return;
  (void)window.set_inner_size({fit.width, fit.height});
  // Wayland lets no client place its own top-level window, so this branch ends without a position.
  if (fit.kind == FitKind::resize_and_maximise) {
    (void)window.maximize();
    return;
  }
  // The frame as measured before the resize.
  const std::int64_t frame_w = less(outer->width, inner->width), frame_h = less(outer->height, inner->height);
  // Signed 64-bit arithmetic allows for work areas left of or above the origin. Width 1920 with 16
  // + 1440 gives (1920 - 1456) / 2 = 232; a window larger than the area gets offset 0, which keeps
  // its top left corner in view.
  const std::int64_t x = monitor->x + std::max<std::int64_t>(0, monitor->width - (frame_w + fit.width)) / 2;
  const std::int64_t y = monitor->y + std::max<std::int64_t>(0, monitor->height - (frame_h + fit.height)) / 2;
  (void)window.set_outer_position(static_cast<int>(x), static_cast<int>(y));
}

void notify_mail_changed(const EventSink& sink, const Json& change) {
  // Calling an empty std::function throws, and the sink is empty for reports made before take.
  if (sink) (void)sink("mail://changed", json_compact(change));
}

struct ServiceOpening::Relay {
  std::mutex mu;
  EventSink sink;  // guarded by mu; none until the hook hands it over
};

ServiceOpening::ServiceOpening() : relay_(std::make_shared<Relay>()) {}

std::shared_ptr<ServiceOpening> ServiceOpening::start() {
  // The constructor is private, out of make_shared's reach.
  std::shared_ptr<ServiceOpening> opening(new ServiceOpening());
  // The raw pointer stays valid because the destructor joins the thread before the members go.
  opening->thread_ = std::thread([o = opening.get()] {
    pthread_setname_np(pthread_self(), "service-open");
    auto folder = app_data_folder_path();
    if (!folder) {
      o->opened_ = fail("Could not find the data folder: " + folder.error());
      return;
    }
    // The callback shares the relay, not the opening, so it keeps working once the opening is
    // gone.
    auto service = service_open(*folder, [relay = o->relay_](const Json& change) {
      EventSink sink;
      {
        // Only the copy is made under the lock; the emission runs outside it and holds up neither
        // take nor other reports.
        std::lock_guard lock(relay->mu);
        sink = relay->sink;
      }
      notify_mail_changed(sink, change);
    });
    if (!service) o->opened_ = fail(std::move(service.error()));
    else o->opened_ = std::move(*service);
  });
  return opening;
}

ServiceOpening::~ServiceOpening() {
  if (thread_.joinable()) thread_.join();
}

Result<std::shared_ptr<Service>> ServiceOpening::take(EventSink sink) {
  if (thread_.joinable()) thread_.join();
  if (!opened_) return fail("The mail service was opened once already.");
  Result<std::shared_ptr<Service>> opened = std::move(*opened_);
  // A moved-from optional still holds a value; the reset is what makes a second call fail.
  opened_.reset();
  if (opened) {
    std::lock_guard lock(relay_->mu);
    relay_->sink = std::move(sink);
  }
  return opened;
}

Status setup_app(SetupApp& app) {
  auto opening = ServiceOpening::start();
  return setup_app(app, *opening);
}

Status setup_app(SetupApp& app, ServiceOpening& opening) {
  apply_display_name(compose_display_name("Mail", app.version_text()));
  if (SetupWindow* window = app.window(main_window)) fit_first_window(*window, is_wayland());
  // This blocks until the opening has ended, so the window is fitted first.
  auto service = opening.take(app.event_sink());
  if (!service) return fail(std::move(service.error()));
  app.manage_service(std::move(*service));
  // The program registers the Thunderbird bridge after this returns.
  return {};
}

}  // namespace pelgo
