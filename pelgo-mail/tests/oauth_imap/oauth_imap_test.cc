// End to end: the sign-in opens the provider's page through the real
// opener (xdg-open, handing it to $BROWSER: a script that follows it with
// curl), the test authorisation server sends the browser back to the
// loopback listener, and the access token signs in to Dovecot with
// XOAUTH2, Dovecot checking it at the server's introspection endpoint.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "app_lib/browser.h"
#include "oauth/oauth.h"
#include "remote/remote.h"
#include "support/oauth_dovecot.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string user = "tester@pelgo.test";

// Signs in with the token as the mail service would, and opens the inbox.
Status open_inbox(const Server& server, const std::string& login, const std::string& token) {
  auto session = imap_connect(server, login, AccessToken{token});
  if (!session) return std::unexpected(session.error());
  auto inbox = open_remote_folder(*session, "INBOX");
  imap_logout(std::move(*session));
  if (!inbox) return std::unexpected(inbox.error());
  return {};
}

class OAuthImap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = std::make_unique<testing::OAuthDovecot>(); }
  static void TearDownTestSuite() { servers_.reset(); }

  static std::unique_ptr<testing::OAuthDovecot> servers_;
  testing::TestProviderEnv env_{*servers_};
};
std::unique_ptr<testing::OAuthDovecot> OAuthImap::servers_;

TEST_F(OAuthImap, ATokenFromARealSignInOpensTheMailbox) {
  const OAuthProvider provider = *oauth_provider("test");
  testing::Dovecot& dovecot = servers_->dovecot();
  testing::OAuthTestServer& oauth = servers_->oauth();
  ASSERT_EQ(provider.imap, (Server{"127.0.0.1", dovecot.imap_port(), "none"}));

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
  ASSERT_TRUE(signed_in) << signed_in.error() << "\n" << oauth.log();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::ifstream in(page);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("<title>You are signed in</title>") != std::string::npos;
      },
      10s));

  // The provider's own server (plain, on loopback) and the TLS port.
  const Server imaps{"127.0.0.1", dovecot.imaps_port(), "tls"};
  for (const Server& server : {provider.imap, imaps}) {
    SCOPED_TRACE(server.security);
    auto opened = open_inbox(server, user, signed_in->access_token);
    EXPECT_TRUE(opened) << opened.error();
  }

  // A refreshed token works as well; the token of one account does not
  // open another, and a made-up one opens nothing.
  auto refreshed = oauth_refresh(provider, *signed_in->refresh_token);
  ASSERT_TRUE(refreshed) << refreshed.error();
  auto again = open_inbox(provider.imap, user, refreshed->access_token);
  EXPECT_TRUE(again) << again.error();
  const std::string refused = "127.0.0.1 did not accept the sign-in. ";
  EXPECT_THAT(open_inbox(provider.imap, "someone@pelgo.test", refreshed->access_token).error(),
              ::testing::StartsWith(refused));
  EXPECT_THAT(open_inbox(provider.imap, user, "made-up-token").error(), ::testing::StartsWith(refused));
}

}  // namespace
}  // namespace pelgo
