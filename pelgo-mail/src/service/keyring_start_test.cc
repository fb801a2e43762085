// A start with several accounts on the real keyring: every worker and
// watcher fetches its password at once, in a process that has not touched
// the keyring before, as the program's own start does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "service/service.h"
#include "support/dovecot.h"
#include "support/keyring_daemon.h"
#include "support/rerun.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int account_count = 5;

std::string account_id(int i) { return "a" + std::to_string(i); }

// Does its work only when the test below starts it in a new process; in an ordinary run it skips
// itself.
TEST(KeyringStart, Child) {
  if (!testing::child_of("KeyringStart.Child")) GTEST_SKIP() << "runs as a child";
  const std::filesystem::path data = std::filesystem::path(std::getenv("PELGO_TEST_DIR")) / "data";
  ServiceOptions options;
  options.imap = {.connect = 5000ms, .sign_in = 5000ms, .write = 5000ms, .command = 10000ms};
  auto service = service_open(data, [](const Json&) {}, std::move(options));
  ASSERT_TRUE(service) << service.error();
  for (int i = 1; i <= account_count; ++i) {
    // The barrier lets the worker get through its first work before account_errors is looked at.
    auto passed = wait_for_barrier(**service, account_id(i), 120s);
    ASSERT_TRUE(passed) << passed.error();
    // The guard ends with this turn of the loop, so the lock is not held while the next account is
    // waited for.
    auto errors = (*service)->account_errors->lock();
    // The text after the check is built only when the check fails, so at() is reached only when
    // the entry exists.
    EXPECT_FALSE(errors->contains(account_id(i))) << errors->at(account_id(i));
  }
}

// Writes accounts a1 to a5 and their passwords here, then opens the service in a fresh process.
// For i = 1 the user is start1 with the password pw-start1, on the server and in the keyring
// alike.
TEST(KeyringStart, FiveAccountsFetchTheirPasswordsWithoutComplaint) {
  testing::keyring_daemon();
  testing::Dovecot server;
  testing::TempDir dir;
  const std::filesystem::path data = dir / "data";
  std::filesystem::create_directories(data);
  {
    // Lives only to the end of this block, so this process has let go of the store before the
    // child opens the same file.
    auto store = store_open(data / std::string(store_file_name));
    ASSERT_TRUE(store) << store.error();
    const SecretStore keyring = secret_store_build(data, keyring_backend());
    for (int i = 1; i <= account_count; ++i) {
      const std::string user = "start" + std::to_string(i);
      server.add_user(user, "pw-" + user);
      ASSERT_TRUE(store_save_account(*store, account_id(i),
                                     AccountConfig{.email = user + "@example.org",
                                                   .backend = "imap",
                                                   .imap = {"127.0.0.1", server.imap_port(), "none"},
                                                   .user = user}));
      ASSERT_TRUE(secret_set(keyring, account_id(i), "pw-" + user, false));
    }
  }
  std::string output;
  const int status = testing::rerun_self("KeyringStart.Child", {{"PELGO_TEST_DIR", dir.path().string()}}, &output);
  EXPECT_EQ(status, 0) << output;
  // A skipped test also ends with status 0, so the OK line is what proves that the child really
  // ran.
  EXPECT_THAT(output, HasSubstr("[       OK ] KeyringStart.Child"));
  // Complaints printed by a library leave the exit status alone, so the output itself is searched.
  EXPECT_THAT(output, Not(HasSubstr("CRITICAL"))) << output;
  EXPECT_THAT(output, Not(HasSubstr("WARNING"))) << output;
  EXPECT_FALSE(std::filesystem::exists(data / "passwords.json"));
}

}  // namespace
}  // namespace pelgo
