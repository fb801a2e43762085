/*
 * Serves JSON requests, one a line, from a Unix socket on a thread of its own and holds the
 * operations that act on the GTK window. A connection passes from listen_loop to serve_client, and
 * each request to answer_for, which answers `commands` from the recorded calls and hands the rest
 * to the window's `run`, then blocks until an answer comes. run_automation_op is the main thread's
 * side; eval and snapshot finish there later, through callbacks. The recorded calls and the
 * start's steps are shared between threads, each list under its own mutex.
 */
#include "shell/automation.h"

#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/shell.h"
#include "shell/user_data.h"
#include "util/codec.h"

namespace pelgo {

// Held by both the Automation object and the listening thread, as the destructor detaches the
// thread and either may let go last. `window`, `path` and `listener` are set before the thread
// starts and not changed after, so they need no lock.
struct Automation::State {
  AutomationWindow window;
  std::string path;
  int listener = -1;
  std::thread thread;
  std::mutex mu;
  Json calls = Json::array();  // guarded by mu
  std::atomic<bool> stopping = false;
};

namespace {

void notice(const std::string& text) {
  std::fprintf(stderr, "pelgo-mail: %s\n", text.c_str());
  std::fflush(stderr);
}

// Sends the line and its newline, going on after a partial send, as a snapshot can be larger than
// the socket takes at once. False means the client can no longer be written to.
bool send_line(int fd, const std::string& line) {
  std::string out = line + "\n";
  std::size_t at = 0;
  while (at < out.size()) {
    // MSG_NOSIGNAL makes a client that has left an error here; without it SIGPIPE would end the
    // whole program.
    const ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  return true;
}

Json answer_for(Automation::State& state, const Json& request) {
  const Json id = request.contains("id") ? request["id"] : Json(nullptr);
  const std::string op = request.value("op", "");
  // Answered on this thread from a copy made under the lock, so it does not wait for the main
  // loop.
  if (op == "commands") {
    std::lock_guard lock(state.mu);
    return {{"id", id}, {"result", state.calls}};
  }
  // A promise cannot be copied but a std::function must be, so the promise and its flag are
  // shared. The flag lets the first answer through alone, since a second set_value would throw.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  state.window.run(request, [promise, once](Result<Json> r) {
    std::call_once(*once, [&] { promise->set_value(std::move(r)); });
  });
  auto r = future.get();
  if (!r) return {{"id", id}, {"error", r.error()}};
  return {{"id", id}, {"result", std::move(*r)}};
}

// Serves one client until it leaves, a send fails or stopping is set. A read may end mid-line or
// hold several lines: after two whole requests and half a third, two answers go out and the half
// waits in `buffer` for the rest.
void serve_client(Automation::State& state, int fd) {
  std::string buffer;
  char chunk[65536];
  while (!state.stopping) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      // The depth is checked before parsing. A line that fails it becomes null, and one that does
      // not parse becomes a discarded value instead of an exception; neither is an object, so both
      // get the same error.
      Json request = json_depth_check(line) ? Json::parse(line, nullptr, false) : Json();
      Json answer = request.is_object() ? answer_for(state, request)
                                        : Json{{"id", nullptr}, {"error", "A request is one JSON object."}};
      // A string with invalid UTF-8 would make dump throw, so bad bytes are replaced.
      if (!send_line(fd, answer.dump(-1, ' ', false, Json::error_handler_t::replace))) return;
    }
  }
}

// Clients are served one after another; the next one's requests wait until serve_client returns.
// The destructor's shutdown makes accept4 fail, which ends the loop.
void listen_loop(Automation::State& state) {
  while (!state.stopping) {
    const int fd = ::accept4(state.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The kernel fills this in from the connection itself; nothing the client sends has a part in
    // it.
    ucred peer{};
    socklen_t len = sizeof peer;
    // Only this user's own processes may drive the window.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == getuid()) {
      serve_client(state, fd);
    } else {
      send_line(fd, Json{{"id", nullptr}, {"error", "This window takes requests from its own user only."}}.dump());
    }
    ::close(fd);
  }
}

struct StartStep {
  std::string step;
  double at_ms = 0;  // since the epoch
};
// Steps past the 64th are dropped, so the list keeps the earliest ones and cannot grow without
// end.
constexpr std::size_t kept_start_steps = 64;
std::mutex start_steps_mu;
std::vector<StartStep> start_steps;  // guarded by start_steps_mu

Json start_timeline() {
  std::lock_guard lock(start_steps_mu);
  Json out = Json::array();
  for (const auto& s : start_steps) out.push_back({{"step", s.step}, {"at", s.at_ms}});
  return out;
}

using Done = std::function<void(Result<Json>)>;

// Arguments go to the page and the result comes back as JSON text. A missing body counts as an
// empty function, while a body of another type is refused before the page is asked.
void evaluate_op(const AutomationTarget& target, const Json& request, Done done) {
  const Json body = request.value("body", Json(""));
  const Json args = request.value("args", Json::object());
  if (!body.is_string()) return done(fail("An eval needs a function body."));
  target.app.evaluate(body.get<std::string>(), args.dump(), [done](Result<std::string> r) {
    if (!r) return done(fail(r.error()));
    Result<Json> value = json_parse(*r);
    if (!value) return done(fail("The result could not be read as JSON: " + value.error()));
    done(std::move(*value));
  });
}

// The snapshot is finished from the main loop after this function has returned, so `done` is lent
// to the callback as user data and taken back there.
void snapshot_op(const AutomationTarget& target, Done done) {
  webkit_web_view_get_snapshot(
      target.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto done = take_user_data<Done>(p);
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          std::string message = error ? error->message : "The snapshot failed.";
          g_clear_error(&error);
          return (*done)(fail(message));
        }
        std::string png;
        // cairo hands the PNG over in parts, so each is appended by its length; the bytes may
        // include zeros.
        cairo_surface_write_to_png_stream(
            surface,
            [](void* closure, const unsigned char* data, unsigned int length) {
              static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
              return CAIRO_STATUS_SUCCESS;
            },
            &png);
        Json out{{"png", base64_encode(png)}, {"width", cairo_image_surface_get_width(surface)},
                 {"height", cairo_image_surface_get_height(surface)}};
        cairo_surface_destroy(surface);
        (*done)(std::move(out));
      },
      lend_user_data<Done>(std::move(done)));
}

Json window_facts(const AutomationTarget& target) {
  GtkWindow* w = target.window;
  GtkWidget* widget = GTK_WIDGET(w);
  int x = 0, y = 0, iw = 0, ih = 0;
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &iw, &ih);
  GdkRectangle frame{0, 0, 0, 0};
  GdkWindow* g = gtk_widget_get_window(widget);
  // Before the window is realized there is no GdkWindow: the frame then stays all zeros and the
  // window counts as not minimized. The frame's extents include the window manager's border and
  // title bar, which the inner size leaves out.
  if (g) gdk_window_get_frame_extents(g, &frame);
  const bool minimized = g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
  const char* title = gtk_window_get_title(w);
  return Json{{"x", x},
              {"y", y},
              {"inner", {{"width", iw}, {"height", ih}}},
              {"outer", {{"x", frame.x}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height}}},
              {"scale", gtk_widget_get_scale_factor(widget)},
              {"maximized", static_cast<bool>(gtk_window_is_maximized(w))},
              {"minimized", minimized},
              {"integratedCaption", target.integrated},
              {"focused", static_cast<bool>(gtk_window_is_active(w))},
              {"title", title ? title : ""}};
}

// Each shown message dialog: its title, its sentence and the line below.
Json message_dialogs() {
  Json out = Json::array();
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data))) continue;
    gchar* text = nullptr;
    gchar* detail = nullptr;
    // g_object_get gives copies that are freed below, while the title still belongs to the window.
    // Of the toplevels, only the list itself is freed.
    g_object_get(w->data, "text", &text, "secondary-text", &detail, nullptr);
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    out.push_back({{"title", title ? title : ""}, {"text", text ? text : ""}, {"detail", detail ? detail : ""}});
    g_free(text);
    g_free(detail);
  }
  g_list_free(windows);
  return out;
}

}  // namespace

void note_start_step(std::string_view step) {
  // The time is taken before the lock, so waiting for another thread does not make the step look
  // later.
  const double at =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(start_steps_mu);
  if (start_steps.size() < kept_start_steps) start_steps.push_back({std::string(step), at});
}

// Each branch either calls `done` itself or passes it on to the operation that will, as answer_for
// waits for it.
void run_automation_op(const AutomationTarget& target, const Json& request, Done done) {
  const std::string op = request.value("op", "");
  if (op == "eval") return evaluate_op(target, request, std::move(done));
  if (op == "snapshot") return snapshot_op(target, std::move(done));
  if (op == "window") return done(window_facts(target));
  if (op == "timeline") return done(start_timeline());
  if (op == "dialogs") return done(message_dialogs());
  if (op == "quit") {
    // Asks for the same close as the window's close button.
    gtk_window_close(target.window);
    return done(Json(nullptr));
  }
  done(fail("No such operation: " + op));
}

// lstat looks at a link itself and not at what it points to, so a link to a good folder fails the
// folder test.
Status automation_folder_safe(const std::string& folder) {
  struct stat st{};
  if (lstat(folder.c_str(), &st) != 0) return fail("the folder " + folder + " cannot be read: " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(folder + " is not a folder");
  if (st.st_uid != getuid()) return fail("the folder " + folder + " belongs to another user");
  // 077 covers the group's and others' bits: 0755 leaves 055 and is refused, 0700 leaves nothing.
  if (st.st_mode & 077) return fail("the folder " + folder + " is open to other users");
  return {};
}

std::unique_ptr<Automation> Automation::start(AutomationWindow window) {
  const char* value = std::getenv(automation_variable);
  if (!value || !*value) return nullptr;
  const std::string path = value;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent path, so the current folder is checked in its place.
  if (auto safe = automation_folder_safe(folder.empty() ? "." : folder); !safe) {
    notice("automation is off: " + safe.error());
    return nullptr;
  }
  sockaddr_un addr{};
  // The path must leave room for a closing zero byte, which the zeroed address supplies as memcpy
  // copies only the characters.
  if (path.size() >= sizeof addr.sun_path) {
    notice("automation is off: the socket path is too long");
    return nullptr;
  }
  struct stat st{};
  // A socket left by an earlier run would make bind fail, so this user's own is removed. Anything
  // else at the path is left alone and automation stays off.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid()) {
      notice("automation is off: " + path + " is already taken");
      return nullptr;
    }
    ::unlink(path.c_str());
  }
  auto state = std::make_shared<State>();
  state->window = std::move(window);
  state->path = path;
  state->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // The mask belongs to the whole process, so it is put back as soon as bind has made the file.
  const mode_t old = ::umask(0177);  // the socket is made with mode 0600
  const int bound = ::bind(state->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (state->listener < 0 || bound != 0 || ::listen(state->listener, 1) != 0) {
    notice("automation is off: the socket could not be made: " + std::string(std::strerror(errno)));
    if (state->listener >= 0) ::close(state->listener);
    return nullptr;
  }
  // The thread owns the state with the object: a request still waiting for
  // a main loop that has ended must not outlive what it reads.
  state->thread = std::thread([state] {
    listen_loop(*state);
    ::close(state->listener);
  });
  return std::unique_ptr<Automation>(new Automation(state));
}

// Wakes a thread that is waiting in accept4 and removes the socket's path.
Automation::~Automation() {
  state_->stopping = true;
  ::shutdown(state_->listener, SHUT_RDWR);
  ::unlink(state_->path.c_str());
  // Not joined: the thread may be waiting for an answer from a main loop that has ended, and
  // joining would then hang the exit.
  if (state_->thread.joinable()) state_->thread.detach();
}

void Automation::record(const std::string& name, const std::string& outcome, const std::string& reason) {
  std::lock_guard lock(state_->mu);
  Json entry{{"name", name}, {"outcome", outcome}};
  // The key is left out when there is no reason, so such an entry has just its name and outcome.
  if (!reason.empty()) entry["reason"] = reason;
  state_->calls.push_back(std::move(entry));
}

}  // namespace pelgo
