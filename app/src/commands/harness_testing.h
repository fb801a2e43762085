// commands/harness_testing.h: tests that drive pelgo-command-stdio with a
// data folder of their own and secrets in its passwords.json.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "commands/stdio_harness.h"
#include "secrets/secrets.h"
#include "support/test_ca.h"
#include "support/temp_dir.h"

namespace pelgo::testing {

// A name no other test of this run uses.
inline std::string fresh_name(const std::string& stem) {
  static std::atomic<int> serial{0};
  return stem + std::to_string(::getpid()) + "-" + std::to_string(++serial);
}

// A harness with its own data folder and secrets in passwords.json.
class HarnessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_test_ca().trust(); }

  Json run(const std::string& cmd, const Json& args = Json::object(),
           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    harness().call(++id_, cmd, json_compact(args));
    return harness().answer(id_, limit);
  }
  Json accounts() { return ok(run("mail_state"))["accounts"]; }
  std::filesystem::path secrets_file() const { return home_.path() / "com.pelgoworks.mail" / "passwords.json"; }
  std::map<std::string, std::string> secrets() const { return file_secrets_read(secrets_file()); }

  // Starts the harness with these variables besides the secret store's.
  void start(std::map<std::string, std::string> env = {}) {
    env["XDG_DATA_HOME"] = home_.path().string();
    env["PELGO_MAIL_SECRET_STORE"] = "file";
    harness_.emplace(std::move(env));
  }
  Harness& harness() {
    if (!harness_) start();
    return *harness_;
  }

  TempDir home_;
  std::optional<Harness> harness_;
  int id_ = 0;
};

// A password account as the window adds it; SMTP goes nowhere.
inline Json password_config(const std::string& email, std::uint16_t imap_port, const std::string& password) {
  return {{"email", email},
          {"backend", "imap"},
          {"imap", {{"host", "127.0.0.1"}, {"port", imap_port}, {"security", "none"}}},
          {"smtp", {{"host", "127.0.0.1"}, {"port", 1}, {"security", "none"}}},
          {"password", password}};
}

}  // namespace pelgo::testing
