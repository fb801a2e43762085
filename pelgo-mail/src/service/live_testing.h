// service/live_testing.h: a service whose accounts have real workers on the
// harness's Dovecot, for end-to-end tests of the message operations.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "remote/remote.h"
#include "service/actions_testing.h"
#include "service/service.h"
#include "service/worker.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelgo::testing {

struct LiveService {
  // `folder` holds the data folder and the passwords; empty: a fresh one.
  explicit LiveService(std::chrono::milliseconds reply_wait = std::chrono::seconds(20),
                       std::filesystem::path folder = {})
      : root(folder.empty() ? dir.path() : std::move(folder)) {
    ServiceOptions options;
    options.reply_wait = reply_wait;
    options.imap = {.connect = std::chrono::seconds(5), .sign_in = std::chrono::seconds(5),
                    .write = std::chrono::seconds(5), .command = std::chrono::seconds(10)};
    options.watchers = false;  // a watcher would hold its IDLE wait past the end of a test
    options.secrets = secret_store_build(root, nullptr);
    auto opened = service_open(
        root / "data", [this](const Json& change) { changes.lock()->push_back(change); }, std::move(options));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (opened) service = *opened;
  }
  ~LiveService() {
    service.reset();
    EXPECT_TRUE(wait_for_service_threads(std::chrono::seconds(20)));
  }
  Service& operator*() { return *service; }

  // Stores the account with its password and starts its worker, which
  // begins with a full pass; waits for that pass.
  void add_account(const std::string& id, AccountConfig config, const std::string& password) {
    ASSERT_TRUE(store_save_account(*service->store->lock(), id, config));
    ASSERT_TRUE(secret_set(service->credentials->secrets, id, password, false));
    start(id, config);
  }
  // Starts the stored account's worker and waits for its first pass. An
  // account stored before the service opened already has its worker: a
  // second would run beside it, both pushing the same queued changes.
  void start(const std::string& id, const AccountConfig& config) {
    if (!service->workers.lock()->contains(id)) {
      ASSERT_TRUE(start_worker(*service, id, config));
    }
    // However short the reply wait, the first pass may take long.
    auto passed = wait_for_barrier(*service, id, std::chrono::seconds(120));
    ASSERT_TRUE(passed) << "the first pass of " << id << ": " << (passed ? "" : passed.error());
  }
  // Answered once the worker has carried out everything sent before it.
  Status barrier(const std::string& id) { return wait_for_barrier(*service, id, std::chrono::seconds(60)); }
  // The folder fetched by the worker, then waited for.
  void fetch(const std::string& id, const std::string& path) {
    ASSERT_TRUE(send_to_worker(*service, id, SyncFolder{.path = path}));
    ASSERT_TRUE(barrier(id));
  }
  // Stored messages shown in the folder, by subject.
  std::vector<MessageSummary> shown_in(const std::string& id, const std::string& path) {
    auto listed = store_list_messages(*service->store->lock(),
                                      Scope{.folder = path, .accounts = std::vector<std::string>{id}}, 1000);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    return listed.value_or(std::vector<MessageSummary>{});
  }
  std::string id_of(const std::string& account, const std::string& path, const std::string& subject) {
    for (const MessageSummary& m : shown_in(account, path))
      if (m.subject == subject) return m.id;
    ADD_FAILURE() << subject << " is not shown in " << path;
    return {};
  }
  std::vector<Json> notified() { return *changes.lock(); }

  TempDir dir;
  std::filesystem::path root;
  Guarded<std::vector<Json>> changes;
  std::shared_ptr<Service> service;
};

// Stands between the service and an account's running worker: every
// command sent to the account is logged by name and passed on as it is.
// Put held, it passes nothing on until released, so what the service did
// before its worker can be seen. Taking the account's worker out of the
// table (stop_worker) ends the tap, and with it the real worker's last
// sender.
struct WorkerTap {
  void put(Service& service, const std::string& account, bool held = false) {
    if (!held) release();
    std::shared_ptr<Sender<WorkerCommand>> real;
    std::shared_ptr<std::atomic<bool>> stop;
    {
      auto workers = service.workers.lock();
      auto found = workers->find(account);
      ASSERT_NE(found, workers->end()) << account << " has no worker to tap";
      real = std::make_shared<Sender<WorkerCommand>>(std::move(found->second.sender));
      stop = found->second.stop;
    }
    put_stand_in_worker(service, account, [log = log, real, gate = gate](WorkerCommand command) {
      log->lock()->push_back(command_name(command));
      gate.wait();
      (void)real->send(std::move(command));
    });
    service.workers.lock()->at(account).stop = std::move(stop);
  }
  std::vector<std::string> commands() { return *log->lock(); }
  void release() {
    if (!released) open.set_value();
    released = true;
  }

  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  bool released = false;
  // Shared with the tap's thread, which may outlive this.
  std::shared_ptr<Guarded<std::vector<std::string>>> log = std::make_shared<Guarded<std::vector<std::string>>>();
};

inline AccountConfig dovecot_account(const Dovecot& server, const std::string& user) {
  return AccountConfig{.email = user + "@example.org",
                       .name = user,
                       .backend = "imap",
                       .imap = {"127.0.0.1", server.imap_port(), "none"},
                       .user = user};
}

// The flags of one message as another client sees them, IMAP's words.
inline std::vector<std::string> server_flags(const Dovecot& server, const std::string& user,
                                             const std::string& mailbox, std::uint32_t uid) {
  std::string out;
  server.doveadm({"-f", "flow", "fetch", "-u", user, "flags", "mailbox", mailbox, "uid", std::to_string(uid)}, &out);
  std::vector<std::string> flags;
  std::istringstream in(out.substr(out.find('=') + 1));
  for (std::string f; in >> f;) flags.push_back(f);
  return flags;
}

}  // namespace pelgo::testing
