// The real program in a display of its own, driven through its automation
// socket: Xvfb, openbox for a frame and a work area, and pelgomail with a
// temporary HOME and XDG folders.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "util/json.h"
#include "util/result.h"

namespace pelgo::testing {

// One connection to a program's automation socket.
class AutomationClient {
 public:
  explicit AutomationClient(const std::string& socket_path);  // throws when it cannot connect
  ~AutomationClient();
  AutomationClient(const AutomationClient&) = delete;
  AutomationClient& operator=(const AutomationClient&) = delete;

  // Sends one line without waiting for anything.
  bool send_only(const std::string& line);
  // Sends {"id", "op", ...fields} and waits for its answer line.
  Json request(const std::string& op, Json fields = Json::object());
  // The `result`, or the `error` as the failure.
  Result<Json> call(const std::string& op, Json fields = Json::object());
  Result<Json> eval(const std::string& body, Json args = Json::object());
  // The process at the other end of the socket (after a relaunch, not the
  // one the harness started).
  pid_t peer_pid() const;

 private:
  int fd_ = -1;
  int next_id_ = 1;
  std::string buffer_;
};

struct WindowProgramOptions {
  int screen_width = 1280, screen_height = 720;
  // The window manager's margins, which shape the work area.
  int margin_top = 24, margin_bottom = 0, margin_left = 0, margin_right = 0;
  std::map<std::string, std::string> env;  // added to the program's
  // When not empty, the app folder's settings.json before the start.
  std::string settings_json;
  // Runs with the app folder (made, empty but for settings.json) before the
  // program starts: a benchmark fills the store there rather than syncing.
  std::function<void(const std::filesystem::path& app_folder)> prepare;
  // A session bus of the display's own, at $XDG_RUNTIME_DIR/bus; without
  // it the program finds none.
  bool session_bus = false;
  // False for a start that is to fail: only the automation socket is
  // awaited, not the page.
  bool await_page = true;
};

class WindowProgram {
 public:
  // Starts the display, the window manager and the program, and waits until
  // the socket answers.
  explicit WindowProgram(const std::string& program, WindowProgramOptions options = {});
  ~WindowProgram();

  const std::string& display() const { return xvfb_.display(); }
  const std::string& socket_path() const { return socket_; }
  const std::filesystem::path& home() const { return home_.path(); }
  AutomationClient& client() { return *client_; }
  // The socket serves one client at a time: this one lets go, or comes back.
  void drop_client() { client_.reset(); }
  AutomationClient& reconnect();
  Process& process() { return program_; }
  // The program started once more beside the first, with the same
  // environment (the same data folder), its output in `log`.
  Process start_again(const std::filesystem::path& log);
  // Once the program has ended: starts it afresh on the same folders and
  // display, and waits for its page as the first start did.
  void restart();
  // The wall clock just before the program was started.
  std::chrono::system_clock::time_point started_at() const { return started_at_; }
  std::string output() const;  // what the program wrote, kept
  // Sends the window "main" what a window manager's close button sends.
  Status close_window();
  // Runs an X tool (xdotool, xprop, xwininfo, import) on this display.
  int x_tool(const std::vector<std::string>& argv, std::string* out = nullptr) const;
  // The resident memory of the program and every process below it, in KiB.
  long resident_kib() const;

 private:
  TempDir home_;
  Xvfb xvfb_;
  Process session_bus_;
  Process window_manager_;
  std::string program_path_;
  std::map<std::string, std::string> program_env_;
  Process program_;
  std::chrono::system_clock::time_point started_at_;
  std::string socket_;
  std::unique_ptr<AutomationClient> client_;
  bool await_page_ = true;

  void launch();
};

}  // namespace pelgo::testing
