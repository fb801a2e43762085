// app_lib/setup.h: the start-up work the window does once, before its page
// loads: the display name, the first window fitted to its monitor, and the
// mail service opened with its change events forwarded to the page. No GTK
// here: the shell answers the two interfaces below, tests answer them too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/json.h"
#include "util/result.h"

namespace pelgo {

struct Service;

struct MonitorInfo {
  std::int32_t x = 0, y = 0;  // work area, device pixels
  std::uint32_t width = 0, height = 0;
  double scale = 1;
};

struct PixelSize {
  std::uint32_t width = 0, height = 0;
};

// Sends one event to the page, from any thread, for as long as the window
// lives; afterwards it drops the event. Bad names are refused.
using EventSink = std::function<Status(std::string_view event, std::string payload_json)>;

// A window as start-up fits it, in device pixels. A query with no answer
// (no monitor, a window not shown) fails.
class SetupWindow {
 public:
  virtual ~SetupWindow() = default;
  virtual Result<MonitorInfo> current_monitor() const = 0;
  virtual Result<MonitorInfo> primary_monitor() const = 0;
  virtual Result<PixelSize> inner_size() const = 0;  // the client area
  virtual Result<PixelSize> outer_size() const = 0;  // with the frame
  virtual Status set_inner_size(PixelSize size) = 0;
  virtual Status set_outer_position(int x, int y) = 0;
  virtual Status maximize() = 0;
};

// The application as the setup hook sees it.
class SetupApp {
 public:
  virtual ~SetupApp() = default;
  virtual std::string version_text() const = 0;
  // None when no window has that label.
  virtual SetupWindow* window(std::string_view label) = 0;
  virtual EventSink event_sink() const = 0;
  virtual void manage_service(std::shared_ptr<Service> service) = 0;
};

enum class FitKind { none, resize_and_centre, resize_and_maximise };

struct WindowFit {
  FitKind kind = FitKind::none;
  std::uint32_t width = 0, height = 0;  // the new inner size
  bool operator==(const WindowFit&) const = default;
};

// Never enlarges a window, never shrinks it below the floor (fw × fh); on
// Wayland keeps the margin m free and maximises rather than moves.
WindowFit fit_window_size(bool wayland, std::uint32_t iw, std::uint32_t ih, std::uint32_t ow, std::uint32_t oh,
                          std::uint32_t W, std::uint32_t H, std::uint32_t fw, std::uint32_t fh, std::uint32_t m);

// base × scale in device pixels, clamped to what 32 bits hold.
std::uint32_t scaled_pixels(double base, double scale);

// True when GDK_BACKEND's first entry is not "x11" and WAYLAND_DISPLAY is set.
bool is_wayland();

// Fits the window to the work area of its monitor (else the primary one);
// a query that fails stops the fit, a change that fails is ignored.
void fit_first_window(SetupWindow& window, bool wayland);

// Forwards one change report of the service to the page as
// "mail://changed"; an emission that fails is dropped.
void notify_mail_changed(const EventSink& sink, const Json& change);

// The mail service opened in the application data folder on a thread of
// its own, so that the window and its page are made meanwhile. Its change
// reports reach the sink the setup hook hands over; those made before are
// dropped, since the page reads everything once it has loaded.
class ServiceOpening {
 public:
  // Starts finding the data folder and opening the service there.
  static std::shared_ptr<ServiceOpening> start();
  ~ServiceOpening();  // waits for the opening when it was never taken
  ServiceOpening(const ServiceOpening&) = delete;
  ServiceOpening& operator=(const ServiceOpening&) = delete;

  // Waits for the opening and sends its changes to `sink` from then on; the
  // error is the sentence start-up stops with. Once only.
  Result<std::shared_ptr<Service>> take(EventSink sink);

 private:
  struct Relay;
  ServiceOpening();
  std::shared_ptr<Relay> relay_;
  std::optional<Result<std::shared_ptr<Service>>> opened_;  // set by the thread, read after the join
  std::thread thread_;
};

// The window's setup hook: the error is the sentence start-up stops with.
// The first form opens the service itself; the second takes the one that
// `opening` has been opening since the program began.
Status setup_app(SetupApp& app);
Status setup_app(SetupApp& app, ServiceOpening& opening);

}  // namespace pelgo
