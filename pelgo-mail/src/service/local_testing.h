// service/local_testing.h: a service over a fresh data folder, filled
// through the store, with every change notification recorded.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/service.h"
#include "support/temp_dir.h"

namespace pelgo::testing {

struct LocalService {
  explicit LocalService(std::function<void(ServiceOptions&)> adjust = {}) {
    ServiceOptions options;
    // Keeps a test short when nothing answers a command that waits this long.
    options.reply_wait = std::chrono::milliseconds(300);
    options.secrets = secret_store_build(dir.path(), nullptr);
    // Runs after the defaults are set, so a test can replace any of them.
    if (adjust) adjust(options);
    // The callback keeps a pointer to this object, which therefore must not move; the mutex member
    // already rules out copying and moving.
    auto opened = service_open(dir / "data", [this](const Json& change) {
      std::lock_guard lock(mu);
      changes.push_back(change);
    }, std::move(options));
    // A failed open marks the test as failed but does not stop it; service then stays null and
    // must not be dereferenced.
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (opened) service = *opened;
  }

  Service& operator*() { return *service; }

  std::vector<Json> notified() {
    std::lock_guard lock(mu);
    return changes;
  }

  void add_account(const std::string& id, AccountConfig config) {
    ASSERT_TRUE(store_save_account(*service->store->lock(), id, config));
  }
  std::int64_t add_folder(const std::string& account, const std::string& path,
                          std::optional<std::string> role = std::nullopt) {
    auto id = store_upsert_folder(*service->store->lock(), account, path, path, role);
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id ? *id : 0;
  }
  // Answers the message's id.
  std::string add_message(const std::string& account, std::int64_t folder, std::uint32_t uid,
                          MessageSummary message) {
    // Overwrites whatever account the caller filled in, so the stored message and the returned id
    // name the same one.
    message.account = account;
    auto added = store_insert_message(*service->store->lock(), folder, uid, message, 100);
    EXPECT_TRUE(added) << (added ? "" : added.error());
    return make_message_key(account, folder, uid);
  }

  // Runs SQL through a second connection, as a broken or changed file would.
  void exec(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "data" / std::string(store_file_name)).c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    // err is still null when the SQL succeeded, which sqlite3_free accepts.
    sqlite3_free(err);
    sqlite3_close(raw);
  }

  // Members are destroyed from last to first: service drops its reference while the list and mutex
  // its callback uses, and the folder below it, still exist.
  TempDir dir;
  std::mutex mu;
  std::vector<Json> changes;
  std::shared_ptr<Service> service;
};

inline AccountConfig password_account(std::string email, std::string label = "Work") {
  AccountConfig config;
  config.email = std::move(email);
  config.name = "Me";
  config.label = std::move(label);
  config.color = "#aa0000";
  config.backend = "imap";
  config.imap = {.host = "imap.example.org", .port = 993, .security = "tls"};
  config.smtp = {.host = "smtp.example.org", .port = 465, .security = "tls"};
  config.user = "me";
  return config;
}

}  // namespace pelgo::testing
