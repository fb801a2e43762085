/*
 * Starts a program in an X display of its own and talks to it over a Unix socket in lines of JSON.
 * The WindowProgram constructor lays out a temporary home, writes the settings and window manager
 * files, starts the optional bus and the window manager, and calls launch last, because the
 * program needs all of these in place. launch polls until an AutomationClient connects and, if
 * asked, the page has loaded. restart goes through launch again with the stored path and
 * environment, so a second start meets the same folders and display.
 */
#include "support/window_program.h"

#include "support/process_tree.h"
#include "support/x11.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pelgo::testing {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One cache folder for every start in this run: WebKit's and Mesa's caches
// there spare each later start seconds of compiling on a software
// renderer. Nothing in it is mail; each start has its own data folder.
const std::filesystem::path& cache_folder() {
  static const TempDir folder;
  return folder.path();
}

}  // namespace

AutomationClient::AutomationClient(const std::string& socket_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct is zeroed and the last byte is left out of the copy, so sun_path stays terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The destructor does not run for a constructor that throws, so the descriptor is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to " + socket_path);
  }
}

AutomationClient::~AutomationClient() {
  if (fd_ >= 0) ::close(fd_);
}

// MSG_NOSIGNAL makes a send to a program that has gone fail with false; without it SIGPIPE would
// end the test binary.
bool AutomationClient::send_only(const std::string& line) {
  return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

// Blocks until one whole line has come back. A failed send or a closed socket is answered as an
// object with "error", the same shape call looks for in an answer, so its callers meet both as an
// ordinary failure.
Json AutomationClient::request(const std::string& op, Json fields) {
  const int id = next_id_++;
  fields["id"] = id;
  fields["op"] = op;
  const std::string line = fields.dump() + "\n";
  if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return Json{{"error", "the request could not be sent"}};
  while (true) {
    // The buffer is searched before receiving, because one recv can bring part of a line or more
    // than one line. What follows the newline stays in buffer_ for the next request.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      // With exceptions off, a line that is not JSON gives a discarded value instead of throwing.
      Json answer = Json::parse(buffer_.substr(0, nl), nullptr, false);
      buffer_.erase(0, nl + 1);
      return answer;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return Json{{"error", "the program closed the socket"}};
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<Json> AutomationClient::call(const std::string& op, Json fields) {
  Json answer = request(op, std::move(fields));
  // An error that is not a string is passed on as its JSON text. An answer with neither error nor
  // result counts as success with null.
  if (answer.contains("error")) return std::unexpected(answer["error"].is_string() ? answer["error"].get<std::string>()
                                                                                    : answer["error"].dump());
  return answer.value("result", Json(nullptr));
}

Result<Json> AutomationClient::eval(const std::string& body, Json args) {
  return call("eval", {{"body", body}, {"args", std::move(args)}});
}

// Asks the kernel who holds the other end, so the program need not answer for it; -1 when that
// cannot be read.
pid_t AutomationClient::peer_pid() const {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
  return peer.pid;
}

// The display comes up in the initialiser list, since the environment built below needs its
// number. The settings file is written before prepare runs, so prepare finds it in the app folder.
WindowProgram::WindowProgram(const std::string& program, WindowProgramOptions options)
    : xvfb_(options.screen_width, options.screen_height) {
  const auto folder = home_ / "automation";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  socket_ = (folder / "socket").string();
  const auto app_folder = home_ / "data" / "com.pelgoworks.mail";
  if (!options.settings_json.empty()) {
    std::filesystem::create_directories(app_folder);
    std::ofstream(app_folder / "settings.json") << options.settings_json;
  }
  if (options.prepare) {
    std::filesystem::create_directories(app_folder);
    ::chmod(app_folder.c_str(), 0700);
    options.prepare(app_folder);
  }
  std::ofstream(home_ / "openbox.xml")
      << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
         "<margins><top>"
      << options.margin_top << "</top><bottom>" << options.margin_bottom << "</bottom><left>" << options.margin_left
      << "</left><right>" << options.margin_right << "</right></margins></openbox_config>\n";
  const std::string bus = (folder / "bus").string();
  if (options.session_bus) {
    session_bus_ = Process({.argv = {"dbus-daemon", "--session", "--nofork", "--nosyslog", "--address=unix:path=" + bus},
                            .log = home_ / "dbus.log"});
    // The wait also ends when the daemon dies, so a bad start fails at once and not after 30
    // seconds. The second running() check tells that case from a bus that is up.
    if (!wait_until([&] { return std::filesystem::exists(bus) || !session_bus_.running(); }, std::chrono::seconds(30)) ||
        !session_bus_.running())
      throw std::runtime_error("the session bus did not start: " + read_all(home_ / "dbus.log"));
  }
  const std::map<std::string, std::string> env = {{"DISPLAY", xvfb_.display()},
                                                  // The display's own bus, where none runs unless asked.
                                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus},
                                                  {"HOME", home_.path().string()},
                                                  {"XDG_DATA_HOME", (home_ / "data").string()},
                                                  {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                                  {"XDG_CACHE_HOME", cache_folder().string()},
                                                  {"XDG_RUNTIME_DIR", folder.string()},
                                                  {"PELGO_MAIL_SECRET_STORE", "file"},
                                                  {"TZ", "Europe/London"},
                                                  {"LANG", "en_GB.UTF-8"},
                                                  {"GDK_BACKEND", "x11"},
                                                  {"WAYLAND_DISPLAY", ""},
                                                  {"NO_AT_BRIDGE", "1"}};
  window_manager_ = Process({.argv = {"openbox", "--config-file", (home_ / "openbox.xml").string()},
                             .env = env,
                             .log = home_ / "openbox.log"});
  program_path_ = program;
  program_env_ = env;
  program_env_["PELGO_MAIL_AUTOMATION"] = socket_;
  // Applied last, so a test's own values win over the ones above. The window manager was started
  // with env and does not see them.
  for (const auto& [name, value] : options.env) program_env_[name] = value;
  await_page_ = options.await_page;
  launch();
}

// Each poll makes a fresh connection. The old client is let go first, as the socket serves one at
// a time, and the clock is read before the process starts, so started_at_ is not later than the
// start.
void WindowProgram::launch() {
  client_.reset();
  started_at_ = std::chrono::system_clock::now();
  program_ = Process({.argv = {program_path_}, .env = program_env_, .log = home_ / "program.log"});
  const bool up = wait_until(
      [&] {
        // A program that has already ended stops the wait early; with no client held, the throw
        // below then reports its output.
        if (!program_.running()) return true;
        try {
          client_ = std::make_unique<AutomationClient>(socket_);
          if (!await_page_) return true;
          auto ready = client_->eval("return typeof shell === 'object' && document.readyState === 'complete';");
          if (ready && *ready == true) return true;
          // The page is not ready: this connection is dropped so that the next poll can connect
          // anew.
          client_.reset();
        } catch (const std::exception&) {
        }
        return false;
      },
      std::chrono::seconds(240));
  if (!up || !client_) throw std::runtime_error("the program did not come up: " + output());
}

// Refuses while the program runs, because launch replaces program_ and would start a second copy
// on the same data folder.
void WindowProgram::restart() {
  if (program_.running()) throw std::runtime_error("the program runs still");
  launch();
}

// The program stops before the window manager and the bus it uses. xvfb_ and home_ are members, so
// they outlast this body, and the display and folders are still there while the processes stop.
WindowProgram::~WindowProgram() {
  client_.reset();
  program_.stop();
  window_manager_.stop();
  session_bus_.stop();
}

Process WindowProgram::start_again(const std::filesystem::path& log) {
  return Process({.argv = {program_path_}, .env = program_env_, .log = log});
}

// The reset must come first: the assignment alone would connect the new client while the old one
// still held the socket.
AutomationClient& WindowProgram::reconnect() {
  client_.reset();
  client_ = std::make_unique<AutomationClient>(socket_);
  return *client_;
}

std::string WindowProgram::output() const { return read_all(home_ / "program.log"); }

Status WindowProgram::close_window() {
  std::string id;
  x_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Mail$"}, &id);
  // xdotool prints one decimal window id to a line and strtoul stops at the first line's end, so
  // the first match is taken. Empty output gives 0, which is no window.
  const unsigned long window = std::strtoul(id.c_str(), nullptr, 10);
  if (window == 0) return std::unexpected("no window is shown");
  // ask_window_to_close opens whatever display this process's DISPLAY names, so the variable has
  // to point at the Xvfb display during the call. It is set for the whole process, other threads
  // included.
  const char* was = std::getenv("DISPLAY");
  const std::string display = was ? was : "";
  ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
  ask_window_to_close(window);
  ::setenv("DISPLAY", display.c_str(), 1);
  return {};
}

int WindowProgram::x_tool(const std::vector<std::string>& argv, std::string* out) const {
  return run_command(argv, out, {{"DISPLAY", xvfb_.display()}});
}

long WindowProgram::resident_kib() const { return tree_resident_kib(program_.pid()); }

}  // namespace pelgo::testing
