// pelgomail: the windowed program. Builds the application context on a
// thread of its own, then hands the main thread to the window until it
// closes. Start-up failures write one line and end with status 101.
#include <cstdio>
#include <memory>

#include "account/pending_sign_in.h"
#include "context/context.h"
#include "shell/shell.h"

namespace {

constexpr int fatal_status = 101;

[[noreturn]] void fatal(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(fatal_status);
}

void run() {
  auto context = pelgo::build_context_on_thread(pelgo::embedded_web_files());
  if (!context) fatal(context.error() + "\nthe generated application context could not be created");
  auto status = pelgo::run_app(
      std::move(*context),
      // The window's commands are not wired in yet: every name is unknown.
      [](pelgo::ShellCall&, pelgo::App&) { return false; },
      [](pelgo::App& app) -> pelgo::Status {
        app.manage(std::make_shared<pelgo::PendingSignIn>());
        return {};
      });
  if (!status) fatal(status.error());
}

}  // namespace

// The command line means nothing to this program.
int main() {
  run();
  return 0;
}
