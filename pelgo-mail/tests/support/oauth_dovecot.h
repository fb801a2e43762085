// An OAuth test server with a Dovecot that checks its tokens (an oauth2
// passdb introspecting at the server), for sign-ins with XOAUTH2 end to
// end. The test provider "test" reaches them once the environment names
// the server and Dovecot's plain port (set_test_provider_env()).
#pragma once

#include <memory>

#include "support/dovecot.h"
#include "support/oauth_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelgo::testing {

class OAuthDovecot {
 public:
  explicit OAuthDovecot(OAuthServerOptions options = {});

  OAuthTestServer& oauth() { return *oauth_; }
  Dovecot& dovecot() { return *dovecot_; }

 private:
  std::unique_ptr<OAuthTestServer> oauth_;
  std::unique_ptr<TempDir> conf_dir_;
  std::unique_ptr<Dovecot> dovecot_;
};

// PELGO_MAIL_OAUTH_TEST and PELGO_MAIL_OAUTH_TEST_IMAP_PORT for as long as
// it lives.
class TestProviderEnv {
 public:
  explicit TestProviderEnv(OAuthDovecot& servers)
      : base_("PELGO_MAIL_OAUTH_TEST", servers.oauth().base_url()),
        port_("PELGO_MAIL_OAUTH_TEST_IMAP_PORT", std::to_string(servers.dovecot().imap_port())) {}

 private:
  ScopedEnv base_;
  ScopedEnv port_;
};

}  // namespace pelgo::testing
