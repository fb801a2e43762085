/*
 * Pins down the provider table, the environment settings behind it, the guess from a mail address
 * and the exact authorize address. The cases set variables through ScopedEnv and then call
 * oauth_provider, which reads them afresh, so one test can change a setting between calls and see
 * the effect. Error sentences and addresses are compared as whole strings, so a changed word or a
 * reordered parameter fails here. No network is used.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "oauth/oauth.h"
#include "support/scoped_env.h"

namespace pelgo {
namespace {

using testing::ScopedEnv;

// Spelled out in full rather than built from the display name, so that a change to the shared
// sentence shows up.
const std::string registration_google =
    "Signing in with Google needs PelgoMail registered with Google, and that registration is not set up yet. "
    "Until it is, connect this account through Thunderbird.";
const std::string registration_microsoft =
    "Signing in with Microsoft needs PelgoMail registered with Microsoft, and that registration is not set up "
    "yet. Until it is, connect this account through Thunderbird.";

TEST(OAuthProvider, RefusesNamesItDoesNotKnowExactly) {
  // Both settings are present, so "Google" and "test " are refused for their spelling and not for
  // a missing setting.
  ScopedEnv google("PELGO_MAIL_GOOGLE_CLIENT_ID", "id");
  ScopedEnv test("PELGO_MAIL_OAUTH_TEST", "http://127.0.0.1:1");
  struct Case {
    std::string_view name, error;
  };
  const Case cases[] = {
      {"Google", "PelgoMail cannot sign in to Google yet."},
      {"", "PelgoMail cannot sign in to  yet."},
      {"yahoo", "PelgoMail cannot sign in to yahoo yet."},
      {"test ", "PelgoMail cannot sign in to test  yet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = oauth_provider(c.name);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.error);
  }
  // The exact spellings succeed under the same settings, which shows that the refusals above came
  // from the names.
  EXPECT_TRUE(oauth_provider("google"));
  EXPECT_TRUE(oauth_provider("test"));
}

TEST(OAuthProvider, ReadsTheRegistrationsAtEveryUse) {
  // Start from unset variables, whatever the environment of the test run holds.
  ScopedEnv google("PELGO_MAIL_GOOGLE_CLIENT_ID", std::nullopt);
  ScopedEnv secret("PELGO_MAIL_GOOGLE_CLIENT_SECRET", std::nullopt);
  ScopedEnv microsoft("PELGO_MAIL_MICROSOFT_CLIENT_ID", std::nullopt);
  EXPECT_EQ(oauth_provider("google").error(), registration_google);
  EXPECT_EQ(oauth_provider("microsoft").error(), registration_microsoft);

  struct Case {
    const char* value;
    std::optional<std::string> client_id;  // none: refused
  };
  const Case cases[] = {
      {"", {}}, {"   ", {}}, {"\t\xe3\x80\x80", {}}, {"\xff\xfe", {}},  // empty, spaces, not UTF-8
      {" id ", " id "},                                                 // kept untrimmed
      {"another", "another"},
  };
  // Both client ids get the same value each time, because both go through env_setting and must
  // follow one rule for blank and invalid text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    google.set(c.value);
    microsoft.set(c.value);
    auto g = oauth_provider("google");
    auto m = oauth_provider("microsoft");
    if (!c.client_id) {
      EXPECT_EQ(g.error(), registration_google);
      EXPECT_EQ(m.error(), registration_microsoft);
      // A refused result holds no provider, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(g && m);
    EXPECT_EQ(g->client_id, *c.client_id);
    EXPECT_EQ(m->client_id, *c.client_id);
    EXPECT_EQ(g->client_secret, std::nullopt);
  }
  // The loop leaves both client ids at "another", so the lookups below succeed and can be
  // dereferenced. The secret must reach Google's entry and leave Microsoft's without one.
  secret.set("s3cret");
  EXPECT_EQ(oauth_provider("google")->client_secret, "s3cret");
  EXPECT_EQ(oauth_provider("microsoft")->client_secret, std::nullopt);
}

TEST(OAuthProvider, ServersOfEachProvider) {
  ScopedEnv google("PELGO_MAIL_GOOGLE_CLIENT_ID", "g");
  ScopedEnv microsoft("PELGO_MAIL_MICROSOFT_CLIENT_ID", "m");
  // A base with a path shows that the endpoint names are appended to it: "/base" becomes
  // "/base/authorize" and "/base/token".
  ScopedEnv test("PELGO_MAIL_OAUTH_TEST", "https://127.0.0.1:8443/base");
  // Unset, so that the default port 13144 is what the IMAP check below sees.
  ScopedEnv port("PELGO_MAIL_OAUTH_TEST_IMAP_PORT", std::nullopt);
  const auto g = *oauth_provider("google");
  EXPECT_EQ(g.imap, (Server{"imap.gmail.com", 993, "tls"}));
  EXPECT_EQ(g.smtp, (Server{"smtp.gmail.com", 465, "tls"}));
  const auto m = *oauth_provider("microsoft");
  EXPECT_EQ(m.imap, (Server{"outlook.office365.com", 993, "tls"}));
  EXPECT_EQ(m.smtp, (Server{"smtp.office365.com", 587, "starttls"}));
  const auto t = *oauth_provider("test");
  EXPECT_EQ(t.display_name, "Test");
  EXPECT_EQ(t.authorize_url, "https://127.0.0.1:8443/base/authorize");
  EXPECT_EQ(t.token_url, "https://127.0.0.1:8443/base/token");
  EXPECT_EQ(t.imap, (Server{"127.0.0.1", 13144, "none"}));
  EXPECT_EQ(t.smtp, (Server{"127.0.0.1", 13025, "none"}));

  // An unset and a blank base must give the same refusal, since env_setting maps both to no value.
  test.set(std::nullopt);
  EXPECT_EQ(oauth_provider("test").error(), "There is no test sign-in server.");
  test.set("  ");
  EXPECT_EQ(oauth_provider("test").error(), "There is no test sign-in server.");
}

TEST(OAuthProvider, TestImapPortIsADecimalSixteenBitNumber) {
  ScopedEnv test("PELGO_MAIL_OAUTH_TEST", "http://127.0.0.1:1");
  ScopedEnv port("PELGO_MAIL_OAUTH_TEST_IMAP_PORT", std::nullopt);
  struct Case {
    const char* value;
    std::uint16_t port;
  };
  // 65535 is the largest accepted value; 65536 is one too many and gives the default 13144. Text
  // with a stray character falls back as a whole: "14 30" does not become 14, and "0x10" does not
  // become 0 or 16.
  const Case cases[] = {
      {"1430", 1430}, {"+1430", 1430}, {"01430", 1430}, {"65535", 65535}, {"65536", 13144},
      {"70000", 13144}, {"-1", 13144}, {"14 30", 13144}, {" 1430", 13144}, {"+", 13144},
      {"0x10", 13144}, {"", 13144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    port.set(c.value);
    EXPECT_EQ(oauth_provider("test")->imap.port, c.port);
  }
}

TEST(ProviderForAddress, MatchesConsumerDomainsOnly) {
  struct Case {
    std::string_view address;
    std::optional<std::string> provider;
  };
  // The two providers match differently. Google's domains must be equal as a whole, so gmail.co.uk
  // gives nothing, while Microsoft's brands match as a prefix, so live.fr is found though no list
  // names it. The prefix is tested at the start of the domain, which is why eu.outlook.com gives
  // nothing.
  const Case cases[] = {
      {"someone@gmail.com", "google"},
      {"someone@GoogleMail.COM", "google"},
      {"someone@mail.gmail.com", {}},   // a subdomain of a Google domain
      {"someone@gmail.co.uk", {}},
      {"someone@outlook.com", "microsoft"},
      {"someone@HOTMAIL.CO.UK", "microsoft"},   // a country variant of a brand
      {"someone@live.fr", "microsoft"},
      {"someone@msn.com", "microsoft"},
      {"someone@eu.outlook.com", {}},
      {"someone@outlookx.com", {}},
      {"a@b@gmail.com", "google"},              // the last "@" counts
      {"gmail.com", "google"},                  // no "@": the whole text
      {"someone@example.com", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(provider_for_address(c.address), c.provider);
  }
}

// The RFC 7636 appendix B verifier and its S256 challenge.
constexpr std::string_view verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// Written out rather than computed, so that a mistake in sha256 or base64url_encode cannot cancel
// itself out by standing on both sides of the comparison.
constexpr std::string_view challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(AuthorizeUrl, ParametersInOrderForEveryProvider) {
  ScopedEnv google("PELGO_MAIL_GOOGLE_CLIENT_ID", "g.apps");
  ScopedEnv microsoft("PELGO_MAIL_MICROSOFT_CLIENT_ID", "m-id");
  ScopedEnv test("PELGO_MAIL_OAUTH_TEST", "https://127.0.0.1:8443");
  const std::string redirect = "http://127.0.0.1:5000/";
  // The part after the client id that is the same for each provider; the scope follows it, and
  // then the state and the challenge.
  const std::string common = "&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2F";
  const std::string pkce = "&state=st&code_challenge=" + std::string(challenge) + "&code_challenge_method=S256";
  struct Case {
    std::string provider, hint, want;
  };
  const Case cases[] = {
      {"google", "me@gmail.com",
       "https://accounts.google.com/o/oauth2/v2/auth?client_id=g.apps" + common +
           "&scope=https%3A%2F%2Fmail.google.com%2F" + pkce + "&login_hint=me%40gmail.com" +
           "&access_type=offline&prompt=consent"},
      {"microsoft", "me@outlook.com",
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=m-id" + common +
           "&scope=https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All%20"
           "https%3A%2F%2Foutlook.office.com%2FSMTP.Send%20offline_access" +
           pkce + "&login_hint=me%40outlook.com&prompt=select_account"},
      // An empty hint is left out; the extra parameters follow directly.
      {"microsoft", "",
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=m-id" + common +
           "&scope=https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All%20"
           "https%3A%2F%2Foutlook.office.com%2FSMTP.Send%20offline_access" +
           pkce + "&prompt=select_account"},
      {"test", "Some One@x.test",
       "https://127.0.0.1:8443/authorize?client_id=pelgomail-test" + common + "&scope=mail%20offline_access" +
           pkce + "&login_hint=Some%20One%40x.test"},
  };
  for (const Case& c : cases) {
    // Microsoft appears twice, so the hint is needed to tell which case failed.
    SCOPED_TRACE(c.provider + " " + c.hint);
    auto p = oauth_provider(c.provider);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(build_authorize_url(*p, redirect, "st", verifier, c.hint), c.want);
  }
}

TEST(AuthorizeUrl, EndpointIsUsedAsItStands) {
  // The base is taken as plain text: "/authorize" lands after "tenant=1", because the address is
  // joined without being parsed.
  ScopedEnv test("PELGO_MAIL_OAUTH_TEST", "https://h/x?tenant=1");
  auto p = oauth_provider("test");
  EXPECT_THAT(build_authorize_url(*p, "r", "s", "v", ""), ::testing::StartsWith("https://h/x?tenant=1/authorize?client_id="));
}

}  // namespace
}  // namespace pelgo
