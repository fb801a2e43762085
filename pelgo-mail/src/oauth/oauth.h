// oauth/oauth.h: the OAuth 2.0 providers, their token endpoint (code
// exchange and refresh) and the browser sign-in with PKCE over a loopback
// redirect.
//
// Everything runs on the caller's thread. The provider registrations come
// from the environment and are read again at every oauth_provider call.
// Nothing here stores anything: the caller keeps the refresh token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"
#include "signin_lib/loopback.h"
#include "store/records.h"
#include "util/json.h"
#include "util/open_url.h"
#include "util/result.h"

namespace pelgo {

// percent_encode and form_encode come with http/http.h.
using FormPairs = HttpPairs;

struct OAuthProvider {
  std::string name;          // "google", "microsoft" or "test"
  std::string display_name;  // used in sentences
  std::string authorize_url;
  std::string token_url;
  std::vector<std::string> scopes;
  std::string client_id;
  FormPairs extra_params;  // appended to the authorisation address in order
  Server imap;
  Server smtp;
  std::optional<std::string> client_secret;  // sent with every token request
};

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_at = 0;  // ms since the epoch
};

constexpr auto token_request_limit = std::chrono::seconds(30);

// The variable's value exactly as set; none when unset, not UTF-8, or only
// white space.
std::optional<std::string> env_setting(const char* name);

Result<OAuthProvider> oauth_provider(std::string_view name);

// "google", "microsoft" or none, by the address's consumer mail domain.
std::optional<std::string> provider_for_address(std::string_view address);

std::string build_authorize_url(const OAuthProvider& provider, std::string_view redirect, std::string_view state,
                                std::string_view verifier, std::string_view login_hint);

// POSTs the pairs (then client_id and client_secret) as a form to the token
// endpoint and reads the answer as JSON whatever its status. Blocks for at
// most `limit`; follows no redirects; proxies come from the environment.
Result<Json> request_token(const OAuthProvider& provider, FormPairs pairs,
                           std::chrono::milliseconds limit = token_request_limit);

Result<TokenResponse> parse_token_response(const Json& answer, const std::optional<std::string>& fallback_refresh);

// The answer always carries a refresh token: the new one, or the one sent.
Result<TokenResponse> oauth_refresh(const OAuthProvider& provider, const std::string& refresh_token,
                                    std::chrono::milliseconds limit = token_request_limit);

// The whole browser sign-in; blocks until the browser comes back, the wait
// times out (300 s) or something fails. The result always carries a refresh
// token.
Result<TokenResponse> oauth_sign_in(const OAuthProvider& provider, std::string_view login_hint,
                                    const OpenUrlFn& open_url, RedirectWait wait = {});

}  // namespace pelgo
