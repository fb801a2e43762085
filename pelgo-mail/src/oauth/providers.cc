/*
 * Turns a provider name into what a sign-in needs: endpoints, scopes, client id and mail servers.
 * The names that provider_for_address derives from a mail address are ones oauth_provider accepts,
 * and the OAuthProvider it returns is the input of build_authorize_url. Client ids, the Google
 * secret and the test server's address are read from the environment at each call and not cached,
 * so a changed variable counts from the next call on. A missing registration comes back as an
 * error sentence for the user.
 */
#include <array>
#include <cstdlib>

#include "http/http.h"
#include "oauth/oauth.h"
#include "oauth/scopes.h"
#include "util/codec.h"
#include "util/white_space.h"
#include "util/utf8.h"

namespace pelgo {

namespace {

constexpr std::uint16_t default_test_imap_port = 13144;

// Compared whole with the lower-cased domain, so entries must be lower case and a subdomain does
// not match.
constexpr std::array<std::string_view, 5> microsoft_domains = {"outlook.com", "hotmail.com", "live.com",
                                                               "msn.com", "windowslive.com"};
// Country variants: hotmail.co.uk, outlook.de, live.fr, …
constexpr std::array<std::string_view, 3> microsoft_brands = {"outlook.", "hotmail.", "live."};
constexpr std::array<std::string_view, 2> google_domains = {"gmail.com", "googlemail.com"};

std::string registration_missing(std::string_view display) {
  const std::string d(display);
  return "Signing in with " + d + " needs PelgoMail registered with " + d +
         ", and that registration is not set up yet. Until it is, connect this account through Thunderbird.";
}

// Accepts digits with at most one leading plus: "+1430" and "01430" both give 1430, while a space,
// a minus sign or a lone plus gives nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps value small enough that the next multiplication cannot
    // overflow, however long the text. "65536" is refused at its last digit, when 6553 * 10 + 6
    // passes the limit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::string> env_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  // Blank text counts as unset, but a value that passes keeps its outer spaces: " id " stays " id
  // ".
  if (!utf8_valid(text) || is_blank(text)) return std::nullopt;
  return std::string(text);
}

Result<OAuthProvider> oauth_provider(std::string_view name) {
  if (name == "test") {
    auto base = env_setting("PELGO_MAIL_OAUTH_TEST");
    if (!base) return fail("There is no test sign-in server.");
    std::uint16_t imap_port = default_test_imap_port;
    if (auto port = env_setting("PELGO_MAIL_OAUTH_TEST_IMAP_PORT")) {
      // A port that does not parse falls back to the default instead of failing the lookup.
      imap_port = parse_port(*port).value_or(default_test_imap_port);
    }
    return OAuthProvider{
        .name = "test",
        .display_name = "Test",
        .authorize_url = *base + "/authorize",
        .token_url = *base + "/token",
        .scopes = {"mail", "offline_access"},
        .client_id = "pelgomail-test",
        .extra_params = {},
        .imap = {"127.0.0.1", imap_port, "none"},
        .smtp = {"127.0.0.1", 13025, "none"},
        .client_secret = std::nullopt,
    };
  }
  if (name == "google") {
    auto id = env_setting("PELGO_MAIL_GOOGLE_CLIENT_ID");
    if (!id) return fail(registration_missing("Google"));
    // oauth_sign_in fails without a refresh token. Google gives one for offline access, and the
    // consent prompt makes it do so again for an account that has already agreed.
    return OAuthProvider{
        .name = "google",
        .display_name = "Google",
        .authorize_url = "https://accounts.google.com/o/oauth2/v2/auth",
        .token_url = "https://oauth2.googleapis.com/token",
        .scopes = {"https://mail.google.com/"},
        .client_id = *id,
        .extra_params = {{"access_type", "offline"}, {"prompt", "consent"}},
        .imap = {"imap.gmail.com", 993, "tls"},
        .smtp = {"smtp.gmail.com", 465, "tls"},
        .client_secret = env_setting("PELGO_MAIL_GOOGLE_CLIENT_SECRET"),
    };
  }
  if (name == "microsoft") {
    auto id = env_setting("PELGO_MAIL_MICROSOFT_CLIENT_ID");
    if (!id) return fail(registration_missing("Microsoft"));
    // Here the offline_access scope asks for the refresh token. Port 587 begins unencrypted and
    // upgrades, hence "starttls" where Google's port 465 has "tls".
    return OAuthProvider{
        .name = "microsoft",
        .display_name = "Microsoft",
        .authorize_url = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
        .token_url = "https://login.microsoftonline.com/common/oauth2/v2.0/token",
        .scopes = {"https://outlook.office.com/IMAP.AccessAsUser.All", "https://outlook.office.com/SMTP.Send",
                   "offline_access"},
        .client_id = *id,
        .extra_params = {{"prompt", "select_account"}},
        .imap = {"outlook.office365.com", 993, "tls"},
        .smtp = {"smtp.office365.com", 587, "starttls"},
        .client_secret = std::nullopt,
    };
  }
  return fail("PelgoMail cannot sign in to " + std::string(name) + " yet.");
}

std::optional<std::string> provider_for_address(std::string_view address) {
  const std::size_t at = address.rfind('@');
  std::string domain(at == std::string_view::npos ? address : address.substr(at + 1));
  // Lowers ASCII letters without consulting the locale; other bytes pass unchanged.
  for (char& c : domain) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto d : microsoft_domains) {
    if (domain == d) return "microsoft";
  }
  // The dot that ends each brand keeps outlookx.com out while it lets outlook.de in.
  for (const auto brand : microsoft_brands) {
    if (domain.starts_with(brand)) return "microsoft";
  }
  for (const auto d : google_domains) {
    if (domain == d) return "google";
  }
  return std::nullopt;
}

std::string build_authorize_url(const OAuthProvider& provider, std::string_view redirect, std::string_view state,
                                std::string_view verifier, std::string_view login_hint) {
  // The verifier stays out of this address and just its hash goes. oauth_sign_in sends the
  // verifier later with the code, so that the provider can compare the two.
  FormPairs params = {
      {"client_id", provider.client_id},
      {"response_type", "code"},
      {"redirect_uri", std::string(redirect)},
      {"scope", joined_scopes(provider)},
      {"state", std::string(state)},
      {"code_challenge", base64url_encode(sha256(verifier))},
      {"code_challenge_method", "S256"},
  };
  if (!login_hint.empty()) params.emplace_back("login_hint", login_hint);
  params.insert(params.end(), provider.extra_params.begin(), provider.extra_params.end());
  return provider.authorize_url + "?" + form_encode(params);
}

}  // namespace pelgo
