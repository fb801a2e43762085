// signin_account/site.h: the maker's account site. Every request that carries the
// account's bearer token is made here, with routes fixed in the program;
// the window only ever sees a status and a JSON body.
//
// All calls block the calling (pool) thread for at most their limits. The
// token is never logged and never follows a redirect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "http/http.h"
#include "util/json.h"
#include "util/result.h"

namespace pelgo {

constexpr std::string_view default_account_site = "https://account.pelgoworks.com";
constexpr std::string_view default_account_host = "account.pelgoworks.com";
constexpr std::string_view insecure_site_sentence = "The account site is not a secure address, so nothing was sent.";

struct SiteResponse {
  std::uint16_t status = 0;  // 0: no token, nothing was asked
  Json body;                 // null unless the answer was JSON
};

// {"status":…,"body":…}
OrderedJson site_response_json(const SiteResponse& response);

// The accountSite setting (a text, else none) trimmed and without trailing
// "/", or the default; refused unless is_secure_site accepts it.
Result<std::string> account_site_url(const Json& site_setting);

// A fresh client with the account site's User-Agent.
Result<HttpClient> site_client(HttpLimits limits);
// The sentence for a request that got no answer.
std::string site_error_text(const HttpFailure& failure);

Status exchange_code(const std::filesystem::path& settings, const std::string& code, const std::string& verifier,
                     HttpLimits limits = {});
Result<SiteResponse> site_get(const std::filesystem::path& settings, const std::string& route, bool clear_on_401,
                              HttpLimits limits = {});
// Clears the account when the site answers 401.
Result<SiteResponse> site_whoami(const std::filesystem::path& settings, HttpLimits limits = {});
Result<SiteResponse> site_destinations(const std::filesystem::path& settings, HttpLimits limits = {});
// The account keys are removed whatever the site does; the site gets at
// most `total` to take note.
Status site_sign_out(const std::filesystem::path& settings, std::chrono::milliseconds total,
                     std::chrono::milliseconds connect = std::chrono::seconds(15));

}  // namespace pelgo
