// pelgomail: the windowed program. Builds the application context on a
// thread of its own, then hands the main thread to the window until it
// closes. Start-up failures write one line and end with status 101.
#include <cstdio>
#include <cstdlib>

#include "app_lib/setup.h"
#include "bridge/setup.h"
#include "commands/commands.h"
#include "context/context.h"
#include "service/service.h"
#include "service/threads.h"
#include "shell/shell.h"
#include "util/allocator.h"
#include "util/app_folder.h"

namespace {

constexpr int fatal_status = 101;
// How long the exit lets an account worker finish a server's change under
// way; whatever it leaves stays queued in the store for the next start.
constexpr auto worker_exit_wait = std::chrono::seconds(1);

#ifdef PELGO_UPDATER_FROM_ENVIRONMENT
// Only in the build of the program that the window's tests start: its
// updater asks the test's server and trusts the test's key. The program
// itself takes both from the build alone.
void use_test_updater(pelgo::ApplicationContext& context) {
  if (const char* endpoint = std::getenv("PELGO_MAIL_TEST_UPDATE_ENDPOINT")) context.updater.endpoints = {endpoint};
  if (const char* key = std::getenv("PELGO_MAIL_TEST_UPDATE_PUBKEY")) context.updater.pubkey = key;
}
#endif

[[noreturn]] void fatal(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(fatal_status);
}

// A start stopped before the window: the sentence on standard error and in
// a dialog, as a failed setup is.
[[noreturn]] void stop_before_window(const std::string& sentence, const std::filesystem::path& folder) {
  std::fprintf(stderr, "%s\n", sentence.c_str());
  std::fflush(stderr);
  auto context = pelgo::build_context_on_thread(pelgo::embedded_web_files());
  pelgo::show_start_failure(context ? context->window.title : "PelgoMail", sentence, folder);
  std::_Exit(fatal_status);
}

void run() {
  // One program per data folder: a second start hands over to the first
  // before it opens anything. A folder that cannot be found is the setup
  // hook's to report.
  pelgo::InstanceClaim claim;
  if (auto folder = pelgo::app_data_folder_path()) {
    auto claimed = pelgo::claim_instance(*folder);
    if (!claimed) stop_before_window(claimed.error(), *folder);
    if (claimed->handed_over()) return;
    claim = std::move(*claimed);
  }
  pelgo::note_start_step("data folder claimed");
  // The store and the accounts open beside the context, the window and the
  // page: the setup hook only takes the service when it is ready.
  auto opening = pelgo::ServiceOpening::start();
  auto context = pelgo::build_context_on_thread(pelgo::embedded_web_files());
  pelgo::note_start_step("context built");
  if (!context) fatal(context.error() + "\nthe generated application context could not be created");
#ifdef PELGO_UPDATER_FROM_ENVIRONMENT
  use_test_updater(*context);
#endif
  // The sign-in commands' PendingSignIn is made empty by the window itself.
  std::shared_ptr<pelgo::Guarded<pelgo::Store>> store;
  auto status = pelgo::run_app(std::move(*context), pelgo::invoke_dispatch, [&opening, &store](pelgo::App& app) -> pelgo::Status {
    auto ready = pelgo::setup_app(app, *opening);
    if (ready) {
      store = app.service()->store;
      // The page's first reads, word for word as it sends them.
      app.ask_early("mail_list", R"({"scope":{"role":"inbox","accounts":null}})");
      app.ask_early("mail_state", "{}");
      // The bridge's registration, when its host lies beside us; start-up
      // goes on silently whatever it answers.
      if (auto host = pelgo::bridge_program_path(pelgo::running_program_path())) (void)pelgo::register_bridge(*host);
    }
    return ready;
  }, &claim);
  if (!status) fatal(status.error());
  // The window has gone, its commands have ended and the workers were told
  // to stop. The watchers only wait on their servers: the process does not
  // wait for them.
  (void)pelgo::wait_for_service_work(worker_exit_wait);
  if (!store) return;
  // A local write under way ends first, and none begins while the process
  // ends: the lock is held into the exit.
  auto held = store->lock();
  std::fflush(nullptr);
  std::exit(0);
}

}  // namespace

// The command line means nothing to this program.
int main() {
  pelgo::note_start_step("main");
  pelgo::look_for_session_bus_in_its_place();
  pelgo::paint_on_the_processor_without_a_gpu();
  pelgo::keep_freed_memory_for_reuse();
  run();
  return 0;
}
