// shell/automation.h: the window driven by tests. Only when the environment
// variable PELGO_MAIL_AUTOMATION names a socket path does the program listen
// there, for one client at a time, one JSON request per line:
//   {"id", "op": "eval", "body", "args"}   runs a function body in the page
//   {"id", "op": "snapshot"}               the web view as a PNG (base64)
//   {"id", "op": "window"}                 position, sizes, state, title
//   {"id", "op": "commands"}               the page's calls and their outcomes
//   {"id", "op": "timeline"}               the start's steps (note_start_step)
//   {"id", "op": "dialogs"}                the shown message dialogs' texts
//   {"id", "op": "quit"}                   closes the window as the user would
// each answered by {"id", "result"} or {"id", "error"}. Nothing of it
// changes what a user sees.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/result.h"

// As GTK and WebKit declare them, so that this header needs neither.
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace pelgo {

class App;

constexpr const char* automation_variable = "PELGO_MAIL_AUTOMATION";

// What the listener asks of the window; each runs on the main thread and
// answers through `done`, once.
struct AutomationWindow {
  std::function<void(const Json& request, std::function<void(Result<Json>)> done)> run;
};

class Automation {
 public:
  // None when the variable is unset. When the socket cannot be made safely
  // (a folder that is not the user's own and closed to others, for one),
  // writes one notice and answers none.
  static std::unique_ptr<Automation> start(AutomationWindow window);
  ~Automation();

  // The page's calls, kept for the `commands` operation: names and
  // outcomes, never arguments. Thread-safe.
  void record(const std::string& name, const std::string& outcome, const std::string& reason);

  struct State;

 private:
  explicit Automation(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The window a request acts on (main thread only).
struct AutomationTarget {
  App& app;
  GtkWindow* window;
  WebKitWebView* view;
  bool integrated;  // wears the integrated caption
};

// Runs the operation of `request` ("eval", "snapshot", "window", "timeline",
// "dialogs" or "quit") on the main thread; `done` is called once, maybe later.
void run_automation_op(const AutomationTarget& target, const Json& request, std::function<void(Result<Json>)> done);

// Whether `folder` may hold the socket: a real folder (not a link), owned by
// this user, with no access for group or others. The error says why not.
Status automation_folder_safe(const std::string& folder);

}  // namespace pelgo
