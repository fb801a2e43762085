// shell/shell.h: the window. One GTK window "main" holding a WebKit web view
// that shows the embedded page from the program's own secure scheme, takes
// the page's commands and delivers events to it. The only code that touches
// GTK or WebKit; everything here but `emit`, the managed state and `ask_save_path`
// runs on the main thread, inside `run_app`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "app_lib/setup.h"
#include "commands/commands.h"
#include "context/context.h"
#include "util/result.h"

typedef struct _WebKitSettings WebKitSettings;

namespace pelgo {

class App;

// Takes a call the page made, moving it out; false when the name is none of
// its own, the call left as it was (the shell then answers "Command {name}
// not found"). Runs on the main thread; the program's is invoke_dispatch.
using CommandHandler = std::function<bool(CommandCall& call)>;
// Runs once on the main thread after the window "main" is mapped (so its
// frame can be measured), while the page loads; the page's commands wait
// until it has answered, and an error ends the program. The program's is
// setup_app.
using SetupHook = std::function<Status(App& app)>;

// The application as the commands and the setup hook see it (its managed
// state), and its one window "main".
class App : public CommandHost, public CommandWindow, public SetupApp, public SetupWindow {
 public:
  struct Impl;
  explicit App(Impl& impl) : impl_(impl) {}

  // The managed Service; none until the setup hook has opened it.
  std::shared_ptr<Service> service() override;
  // The managed PendingSignIn, made empty on first use when none was given.
  PendingSignIn& pending_sign_in() override;

  std::string version_text() const override { return context().version_text; }
  SetupWindow* window(std::string_view label) override;
  void manage_service(std::shared_ptr<Service> service) override;

  const ApplicationContext& context() const;

  // Sends `event` with `payload_json` to the page, from any thread. Events
  // keep their order per sending thread. Names outside letters, digits and
  // "-/:_" are refused with a sentence.
  Status emit(std::string_view event, std::string payload_json);
  // The same, in a handle that may outlive the window (a service's notifier).
  EventSink event_sink() const override;

  // Managed state, one value per type, reached from any thread.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mu_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mu_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // Drops every managed value; the shell does this before `run_app` returns.
  void release_state();

  Result<std::filesystem::path> data_folder() const override;
  std::optional<std::filesystem::path> downloads_folder() const override;
  std::string web_view_version() const override;

  // The native save dialog, with the name preset and overwrite confirmed;
  // none when the user cancels. From any thread: a thread other than the
  // main one blocks until the user answers.
  std::optional<std::filesystem::path> ask_save_path(const std::string& name,
                                                     const std::optional<std::filesystem::path>& folder) override;

  // The window "main" (main thread only). Sizes and positions in device pixels.
  Result<MonitorInfo> current_monitor() const override;
  Result<MonitorInfo> primary_monitor() const override;
  Result<PixelSize> inner_size() const override;
  Result<PixelSize> outer_size() const override;
  Status set_inner_size(PixelSize size) override;
  Status set_outer_position(int x, int y) override;
  Status maximize() override;
  bool is_maximized() const;
  void close();  // as the user's close button does

  // The integrated caption: the frame is chosen at start, so installing
  // only says whether this window wears it. The box is kept at the
  // window's scale, though nothing here reads it back.
  Status install_titlebar() override;
  Status set_max_button(double x, double y, double width, double height) override;

  // Runs `body` (a function body; `args_json` is bound to `args`) in the
  // page's top frame and hands back the JSON text of its result, promises
  // awaited. Main thread; for the window's own tools and tests.
  void evaluate(const std::string& body, const std::string& args_json,
                std::function<void(Result<std::string>)> done);
  // How many large answers the page took as pieces of one it kept (main
  // thread); tells the tests which road an answer went.
  std::uint64_t answers_taken_as_pieces() const;
  // Asks a command the first page will ask, with the very argument text it
  // sends, so that its answer is ready or on its way when the page asks
  // (main thread; from the setup hook once the service is managed).
  void ask_early(std::string name, std::string args_json);

 private:
  Impl& impl_;
  mutable std::mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;  // guarded by state_mu_
};

// This process's claim on its data folder: one running program per user and
// data folder. Move-only; dropping it gives up the bus name and the lock.
class InstanceClaim {
 public:
  struct State;
  InstanceClaim();
  explicit InstanceClaim(std::unique_ptr<State> state);
  ~InstanceClaim();
  InstanceClaim(InstanceClaim&&) noexcept;
  InstanceClaim& operator=(InstanceClaim&&) noexcept;

  // True when the program already running on the folder was asked to show
  // its window instead: this start ends there, with status 0.
  bool handed_over() const;
  // What a later start asks of this program (main thread): raise the window.
  void on_raise(std::function<void()> raise);
  // Gives up the bus name while the lock stays, so that a start from then on
  // runs rather than hands over to a program on its way out.
  void leave_bus();

 private:
  std::unique_ptr<State> state_;
};

// Claims `data_folder` for this process, before anything opens it: first
// the session bus name of the program's identifier (the usual data folder;
// another folder gets a name of its own after its path's digest), whose
// owner, if any, is asked to raise its window (the claim is then handed
// over); then a lock on the folder itself. A folder locked by a program
// that has no bus name of ours (no bus, or another) fails with the sentence
// start-up stops with; with the name ours, a lock still held is a program
// on its way out, waited for up to `lock_wait`. A folder that cannot be
// made or opened is left to the mail service to report. Blocks for the
// bus's round trips.
Result<InstanceClaim> claim_instance(const std::filesystem::path& data_folder,
                                     std::chrono::milliseconds lock_wait = std::chrono::seconds(10));

// The sentence with which a start stopped, in a small dialog of its own,
// titled `title`, with the data folder's path below it when known; returns
// once the user has closed it. Nothing is shown without a display.
void show_start_failure(const std::string& title, const std::string& sentence,
                        const std::optional<std::filesystem::path>& data_folder);

// Builds the window from the context and runs the main loop until the window
// closes. On the way out the command runtime stops (running commands get
// `command_exit_grace`), then the managed state is released; when the page
// asked for a relaunch, the program's file (as read at start) is started
// afresh only then, once nothing of this process holds the window's
// socket or the store. The error is the
// shell's description of what could not be built (no display, for one); a
// failing hook is the setup sentence below, after the window was mapped,
// and its own sentence has been shown to the user (show_start_failure).
// With a claim, a later start raises the window; the claim leaves the bus
// as the window closes, and is dropped whole before a relaunch.
Status run_app(ApplicationContext context, CommandHandler handler, SetupHook setup, InstanceClaim* claim = nullptr);

constexpr auto command_exit_grace = std::chrono::seconds(2);

// With no session bus in its usual place and no dbus-launch to start one,
// each library that looks for the bus (the toolkit's portals, the web
// engine) would fork a search of the path for dbus-launch from the main
// thread, a fork of the whole program each time. Naming the usual place
// makes each look fail at once, and still finds a bus started there later.
// First thing in main, before any other thread reads the environment.
void look_for_session_bus_in_its_place();

// Without a GPU the web engine's GPU painting runs on the software GL, which
// paints each frame several times slower than the engine's own painting on
// the processor and compiles its shaders at the first frame. A machine with
// no render node in `render_nodes` (or told to draw in software) paints on
// the processor, and this process loads no GL driver: GTK's GL is off and
// the GL vendor library finds no vendor here. A choice already in the
// environment stands. Before gtk_init and any other thread, like the look
// above.
void paint_on_the_processor_without_a_gpu(const char* render_nodes = "/dev/dri");
// The web view's share of that choice: without a GPU, no accelerated
// compositing either.
void choose_painting(WebKitSettings* settings);

// Notes a step of the start, at the wall clock's time, for the window's
// benchmark to read back through the automation socket (op "timeline").
// From any thread; only the first few dozen steps are kept.
void note_start_step(std::string_view step);
constexpr std::string_view setup_failed_prefix = "Failed to setup app: error encountered during setup hook: ";

}  // namespace pelgo
