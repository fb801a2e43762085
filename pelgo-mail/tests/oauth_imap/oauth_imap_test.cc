// End to end: the sign-in opens the provider's page through the real
// opener (xdg-open, handing it to $BROWSER: a script that follows it with
// curl), the test authorisation server sends the browser back to the
// loopback listener, and the access token signs in to Dovecot with
// XOAUTH2, Dovecot checking it at the server's introspection endpoint.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "lib/browser.h"
#include "net/net.h"
#include "oauth/oauth.h"
#include "support/dovecot.h"
#include "support/oauth_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "util/codec.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string user = "tester@pelgo.test";

// The tagged answer of AUTHENTICATE XOAUTH2 as Dovecot gives it, after the
// exchange a client makes: the initial answer on the first empty
// challenge, an empty line to a challenge that carries the refusal.
std::string authenticate_xoauth2(const Server& server, bool tls, const std::string& login,
                                 const std::string& token) {
  auto s = net::Stream::connect(server.host, server.port, {.connect = 5000ms, .read = 10000ms, .write = 5000ms});
  if (!s) return "<connect: " + s.error().text + ">";
  if (tls && !s->start_tls(server.host)) return "<tls>";
  net::BufferedStream io(std::move(*s));
  if (!io.read_line()) return "<no greeting>";
  if (!io.write("a1 AUTHENTICATE XOAUTH2\r\n") || !io.flush()) return "<write>";
  bool answered = false;
  for (;;) {
    auto line = io.read_line();
    if (!line) return "<read: " + line.error().text + ">";
    if (line->starts_with("a1 ")) return line->substr(3, line->find_last_not_of("\r\n") - 2);
    if (!line->starts_with("+")) continue;
    const std::string answer =
        answered ? "" : base64_encode("user=" + login + "\x01" + "auth=Bearer " + token + "\x01\x01");
    answered = true;
    if (!io.write(answer + "\r\n") || !io.flush()) return "<write>";
  }
}

class OAuthImap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    oauth_ = std::make_unique<testing::OAuthTestServer>();
    // Dovecot's auth process runs as its own user: what it reads must be
    // readable by others, which the test CA's folder is not.
    conf_dir_ = std::make_unique<testing::TempDir>();
    fs::permissions(conf_dir_->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    const fs::path ca = conf_dir_->path() / "ca.pem";
    fs::copy_file(testing::shared_test_ca().cert(), ca);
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
    dovecot_ = std::make_unique<testing::Dovecot>(testing::DovecotOptions{
        .passdb = "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + conf.string() +
                  "\n}",
        .auth_mechanisms = "xoauth2 oauthbearer",
        // Refusals are part of the test; they need not be slow, nor make
        // the next attempt from 127.0.0.1 wait (the penalty socket off).
        .extra_config = "auth_failure_delay = 0\n"
                        "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}",
    });
  }
  static void TearDownTestSuite() {
    dovecot_.reset();
    conf_dir_.reset();
    oauth_.reset();
  }

  void SetUp() override {
    base_.set(oauth_->base_url());
    port_.set(std::to_string(dovecot_->imap_port()));
  }

  static std::unique_ptr<testing::OAuthTestServer> oauth_;
  static std::unique_ptr<testing::TempDir> conf_dir_;
  static std::unique_ptr<testing::Dovecot> dovecot_;
  testing::ScopedEnv base_{"PELGO_MAIL_OAUTH_TEST", std::nullopt};
  testing::ScopedEnv port_{"PELGO_MAIL_OAUTH_TEST_IMAP_PORT", std::nullopt};
};
std::unique_ptr<testing::OAuthTestServer> OAuthImap::oauth_;
std::unique_ptr<testing::TempDir> OAuthImap::conf_dir_;
std::unique_ptr<testing::Dovecot> OAuthImap::dovecot_;

TEST_F(OAuthImap, ATokenFromARealSignInOpensTheMailbox) {
  const OAuthProvider provider = *oauth_provider("test");
  ASSERT_EQ(provider.imap, (Server{"127.0.0.1", dovecot_->imap_port(), "none"}));

  testing::TempDir dir;
  const fs::path page = dir / "page.html";
  const fs::path jar = dir / "cookies";
  const fs::path script = dir / "browser";
  std::ofstream(script) << "#!/bin/sh\nexec curl --silent --show-error --location --max-redirs 20 --cacert '"
                        << testing::shared_test_ca().cert().string() << "' --cookie '" << jar.string()
                        << "' --cookie-jar '" << jar.string() << "' --output '" << page.string()
                        << "' -- \"$1\"\n";
  fs::permissions(script, fs::perms::owner_all);
  testing::ScopedEnv browser("BROWSER", script.string());
  testing::ScopedEnv display("DISPLAY", std::nullopt);
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  const OpenUrlFn opener = [](const std::string& url) { return open_in_default_browser(url); };

  auto signed_in = oauth_sign_in(provider, user, opener, {.total = 60s});
  ASSERT_TRUE(signed_in) << signed_in.error() << "\n" << oauth_->log();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::ifstream in(page);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("<title>You are signed in</title>") != std::string::npos;
      },
      10s));

  // The provider's own server (plain, on loopback) and the TLS port.
  EXPECT_THAT(authenticate_xoauth2(provider.imap, false, user, signed_in->access_token), StartsWith("OK"));
  const Server imaps{"127.0.0.1", dovecot_->imaps_port(), "tls"};
  EXPECT_THAT(authenticate_xoauth2(imaps, true, user, signed_in->access_token), StartsWith("OK"));

  // A refreshed token works as well; the token of one account does not
  // open another, and a made-up one opens nothing.
  auto refreshed = oauth_refresh(provider, *signed_in->refresh_token);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_THAT(authenticate_xoauth2(provider.imap, false, user, refreshed->access_token), StartsWith("OK"));
  EXPECT_THAT(authenticate_xoauth2(provider.imap, false, "someone@pelgo.test", refreshed->access_token),
              StartsWith("NO"));
  EXPECT_THAT(authenticate_xoauth2(provider.imap, false, user, "made-up-token"), StartsWith("NO"));
}

}  // namespace
}  // namespace pelgo
