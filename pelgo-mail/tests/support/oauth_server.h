// A real OAuth 2.0 authorisation server for tests (the npm package in
// tests/oauth-server), on a free loopback port over HTTPS with a
// certificate of shared_test_ca(), and a stand-in browser that follows a
// sign-in address through it.
//
// Its client "pelgomail-test" is public and native (any loopback port may
// be the redirect), PKCE is required, and every refresh rotates the
// refresh token; a used one revokes the grant. Sign-in is automatic: the
// login hint is the account, and a hint starting with "deny" or "busy"
// makes the server refuse with access_denied or temporarily_unavailable.
// The client "dovecot" (secret `resource_secret`) may introspect tokens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "util/result.h"

namespace pelgo::testing {

struct OAuthServerOptions {
  int access_token_seconds = 3600;
  std::string resource_secret = "dovecot-secret";
};

class OAuthTestServer {
 public:
  // Starts the server and waits until it answers; throws on failure.
  explicit OAuthTestServer(OAuthServerOptions options = {});

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT": the issuer, and the value of
  // PELGO_MAIL_OAUTH_TEST for the test provider.
  const std::string& base_url() const { return base_; }
  std::string introspection_url() const { return base_ + "/token/introspection"; }
  const std::string& resource_secret() const { return options_.resource_secret; }
  // What the server wrote so far (for failure messages).
  std::string log() const;

 private:
  OAuthServerOptions options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::string base_;
  Process process_;
};

// Follows an address with redirects and cookies, the way a browser does,
// in the background: open() returns at once, like a real browser opener.
class TestBrowser {
 public:
  TestBrowser();
  ~TestBrowser();

  Status open(const std::string& url);
  // Waits for every page opened so far to finish loading.
  void wait_all();
  std::vector<std::string> opened();
  // The last page loaded (its body), after wait_all().
  std::string last_page();

 private:
  TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
  std::vector<Process> loads_;       // guarded by mu_
};

}  // namespace pelgo::testing
