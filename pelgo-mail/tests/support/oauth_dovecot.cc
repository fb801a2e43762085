#include "support/oauth_dovecot.h"

#include <filesystem>
#include <fstream>

#include "support/test_ca.h"

namespace pelgo::testing {

namespace fs = std::filesystem;

OAuthDovecot::OAuthDovecot(OAuthServerOptions options)
    : oauth_(std::make_unique<OAuthTestServer>(std::move(options))), conf_dir_(std::make_unique<TempDir>()) {
  // Dovecot's auth process runs as its own user: what it reads must be
  // readable by others, which the test CA's folder is not.
  fs::permissions(conf_dir_->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  const fs::path ca = conf_dir_->path() / "ca.pem";
  fs::copy_file(shared_test_ca().cert(), ca);
  const fs::path conf = conf_dir_->path() / "oauth2.conf.ext";
  std::ofstream(conf) << "introspection_mode = post\n"
                      << "introspection_url = https://dovecot:" << oauth_->resource_secret() << "@127.0.0.1:"
                      << oauth_->port() << "/token/introspection\n"
                      << "force_introspection = yes\n"
                      << "username_attribute = sub\n"
                      << "active_attribute = active\n"
                      << "active_value = true\n"
                      << "tls_ca_cert_file = " << ca.string() << "\n";
  for (const auto& f : {ca, conf}) {
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  }
  dovecot_ = std::make_unique<Dovecot>(DovecotOptions{
      .passdb = "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + conf.string() +
                "\n}",
      .auth_mechanisms = "xoauth2 oauthbearer",
      // Refusals are part of the tests; they need not be slow, nor make
      // the next attempt from 127.0.0.1 wait (the penalty socket off).
      .extra_config = "auth_failure_delay = 0\n"
                      "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}",
  });
}

}  // namespace pelgo::testing
