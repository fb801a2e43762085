// commands/commands.h: the window's named commands. A transport (the
// WebKitGTK shell, the stdio harness) hands each call of the page to
// invoke_dispatch; no GTK here.
//
// invoke_dispatch runs on the thread that delivers the calls (the window's
// main loop). It only matches the name and either runs a short synchronous
// command or starts an asynchronous one on the command runtime; it never
// parses the arguments of an asynchronous command itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_account/pending_sign_in.h"
#include "commands/runtime.h"
#include "util/app_folder.h"

namespace pelgo {

struct Service;

// The application as the commands see it: its managed state. Shared by
// every call, from any thread; it must outlive the runtime's shutdown.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // The mail service the setup hook opened; always there once the window
  // can call.
  virtual std::shared_ptr<Service> service() = 0;
  virtual PendingSignIn& pending_sign_in() = 0;
  // Where asynchronous commands run; tests give a runtime of their own.
  virtual CommandRuntime& runtime() { return command_runtime(); }
  // The application data folder, or why it cannot be found.
  virtual Result<std::filesystem::path> data_folder() const { return app_data_folder_path(); }
  // The user's Downloads folder, none when it cannot be found.
  virtual std::optional<std::filesystem::path> downloads_folder() const { return std::nullopt; }
  // The web view's version, for the about record; empty without one.
  virtual std::string web_view_version() const { return {}; }
  // Shows a save-file dialog with `name` preset, starting in `folder` when
  // given, and blocks the calling thread (never the window's) until the
  // user answers: the chosen path, or none when cancelled. A host without
  // dialogs answers as if cancelled.
  virtual std::optional<std::filesystem::path> ask_save_path(const std::string& /*name*/,
                                                             const std::optional<std::filesystem::path>& /*folder*/) {
    return std::nullopt;
  }
};

// Said by a window that has no integrated caption to put in place.
inline constexpr std::string_view no_integrated_caption = "This window has no integrated caption.";

// The window that made a call. Only synchronous commands use it, on the
// window's own thread. The defaults are a window without a caption.
class CommandWindow {
 public:
  virtual ~CommandWindow() = default;
  // Puts the integrated caption on this window, or says why it cannot.
  virtual Status install_titlebar() { return fail(std::string(no_integrated_caption)); }
  // Keeps the maximise button's box, in CSS pixels of the client area.
  virtual Status set_max_button(double /*x*/, double /*y*/, double /*width*/, double /*height*/) {
    return fail(std::string(no_integrated_caption));
  }
};

// Settles one call of the page, exactly once, from whichever thread the
// command ends on. Move-only. A responder dropped unsettled rejects the
// call, so that no page promise is left hanging.
class Responder {
 public:
  // ok: `json` is the answer's JSON text. Not ok: `json` is the error value,
  // a JSON string holding the sentence.
  using Settle = std::move_only_function<void(bool ok, std::string json)>;

  Responder() = default;
  explicit Responder(Settle settle) : settle_(std::move(settle)) {}
  Responder(Responder&& other) noexcept : settle_(std::exchange(other.settle_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept;
  ~Responder();

  void resolve(std::string json);
  void reject(std::string_view sentence);
  explicit operator bool() const { return static_cast<bool>(settle_); }

 private:
  Settle settle_;
};

struct CommandCall {
  std::string name;
  std::string args;  // JSON text of the argument object, unparsed
  Responder responder;
  CommandWindow& window;
  CommandHost& host;
};

// True when the name is a command of this program: the call has then been
// taken over (moved from) and is answered, or will be. False leaves the
// call untouched for the caller to refuse with command_not_found().
bool invoke_dispatch(CommandCall& call);

// "Command {name} not found".
std::string command_not_found(std::string_view name);

}  // namespace pelgo
