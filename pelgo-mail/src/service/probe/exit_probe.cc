// A process that leaves while its account's watcher waits in IDLE and the
// worker is in the middle of a pass: it must still exit cleanly.
//
//   service_exit_probe FOLDER PORT USER PASSWORD
//
// Prints "ready" once the worker's first pass is done, waits until FOLDER/go
// exists, asks the worker for a pass, releases the service and returns 0.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "service/service.h"
#include "service/worker.h"

int main(int argc, char** argv) {
  using namespace pelgo;
  using namespace std::chrono_literals;
  if (argc != 5) {
    std::fprintf(stderr, "usage: service_exit_probe FOLDER PORT USER PASSWORD\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  ServiceOptions options;
  options.imap = {.connect = 5000ms, .sign_in = 5000ms, .write = 5000ms, .command = 5000ms};
  options.reply_wait = 20s;
  options.secrets = secret_store_build(folder, nullptr);
  auto service = service_open(folder / "data", [](const Json&) {}, options);
  if (!service) {
    std::fprintf(stderr, "service_open: %s\n", service.error().c_str());
    return 2;
  }
  const AccountConfig config{.email = std::string(argv[3]) + "@pelgo.test",
                             .backend = "imap",
                             .imap = {"127.0.0.1", static_cast<std::uint16_t>(std::stoi(argv[2])), "none"},
                             .user = argv[3]};
  if (!secret_set((*service)->credentials->secrets, "a1", argv[4], false) ||
      !store_save_account(*(*service)->store->lock(), "a1", config) || !start_worker(**service, "a1", config)) {
    std::fprintf(stderr, "the account could not be set up\n");
    return 2;
  }
  auto passed = wait_for_barrier(**service, "a1");
  if (!passed) {
    std::fprintf(stderr, "first pass: %s\n", passed.error().c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (!std::filesystem::exists(folder / "go")) std::this_thread::sleep_for(5ms);
  (void)send_to_worker(**service, "a1", Sync{});
  service->reset();
  return 0;
}
