/*
 * Trades a sign-in code for an account token, and sends the later requests that carry that token.
 * Each request starts from a fresh load of the settings file, passes the stored address through
 * account_site_url before a client is made, and turns a transport failure into a sentence for the
 * user. The settings file is the only state shared between calls: exchange_code puts the token
 * there, site_get and site_sign_out read it, and clear_account removes it after a sign-out or,
 * where the caller asks for it, a 401.
 */
#include "signin_account/site.h"

#include "signin_account/settings.h"
#include "signin_lib/secure_site.h"
#include "util/white_space.h"

namespace pelgo {

namespace {

constexpr std::string_view site_user_agent = "PelgoWorks/0.1.0";
constexpr std::string_view no_token_issued = "The site would not issue a token.";
constexpr std::string_view no_token_sent = "The site did not send a token.";

// A missing, non-text or empty value all count as having no token. The type test must come before
// get_ref, which throws when the value is not a string.
std::optional<std::string> token_of(const Json& settings) {
  const auto it = settings.find("accountToken");
  if (it == settings.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A missing key becomes null, which account_site_url answers with the default site.
Json site_setting_of(const Json& settings) {
  const auto it = settings.find("accountSite");
  return it == settings.end() ? Json(nullptr) : *it;
}

}  // namespace

OrderedJson site_response_json(const SiteResponse& response) {
  OrderedJson out = OrderedJson::object();
  out["status"] = response.status;
  out["body"] = OrderedJson(response.body);
  return out;
}

Result<std::string> account_site_url(const Json& site_setting) {
  std::string site(default_account_site);
  if (site_setting.is_string()) {
    // The view points into site_setting, so nothing is copied until the trimmed text is assigned
    // to site. A value of only slashes or white space trims to nothing and leaves the default in
    // place.
    std::string_view trimmed = trim_white_space(site_setting.get_ref<const std::string&>());
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (!trimmed.empty()) site = trimmed;
  }
  // The default takes the same check as a stored address, so there is one way out of this
  // function.
  if (!is_secure_site(site)) return fail(std::string(insecure_site_sentence));
  return site;
}

Result<HttpClient> site_client(HttpLimits limits) {
  auto client = http_client(std::string(site_user_agent), limits);
  if (!client) return fail("Could not start a connection: " + client.error());
  return client;
}

// Names the default host even when accountSite points elsewhere, so the sentence does not show
// which address was tried.
std::string site_error_text(const HttpFailure& failure) {
  if (failure.timed_out) return std::string(default_account_host) + " took too long to answer.";
  return "Could not reach " + std::string(default_account_host) + ".";
}

Status exchange_code(const std::filesystem::path& settings, const std::string& code, const std::string& verifier,
                     HttpLimits limits) {
  auto site = account_site_url(site_setting_of(load_settings(settings)));
  if (!site) return fail(site.error());
  auto client = site_client(limits);
  if (!client) return fail(client.error());
  OrderedJson body = OrderedJson::object();
  body["code"] = code;
  body["verifier"] = verifier;
  auto answer = client->send({.method = "POST",
                              .url = *site + "/api/token/",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = json_compact(body)});
  if (!answer) return fail(site_error_text(answer.error()));
  // The body is read before the status is looked at, so an answer that cannot be read fails with
  // that sentence whatever its status was.
  const auto read = json_body_or_null(answer->body, default_account_host);
  if (!read) return fail(read.error());
  const Json& parsed = *read;
  if (answer->status < 200 || answer->status > 299) {
    // The site's own text is passed on unchanged, even when it is empty.
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
      return fail(parsed["error"].get<std::string>());
    return fail(std::string(no_token_issued));
  }
  if (!parsed.is_object() || !parsed.contains("token") || !parsed["token"].is_string() ||
      parsed["token"].get_ref<const std::string&>().empty())
    return fail(std::string(no_token_sent));
  // Reached only with a 2xx status and a non-empty token, so a failed exchange leaves any earlier
  // token as it was.
  return save_setting(settings, "accountToken", parsed["token"]);
}

Result<SiteResponse> site_get(const std::filesystem::path& settings, const std::string& route, bool clear_on_401,
                              HttpLimits limits) {
  // Token and site come from one load, so a write in between cannot pair the token with a
  // different address.
  const Json stored = load_settings(settings);
  const auto token = token_of(stored);
  // Status 0 with a null body is a success, not an error: callers tell "not signed in" apart by
  // the 0.
  if (!token) return SiteResponse{};
  auto site = account_site_url(site_setting_of(stored));
  if (!site) return fail(site.error());
  auto client = site_client(limits);
  if (!client) return fail(client.error());
  auto answer =
      client->send({.method = "GET", .url = *site + route, .headers = {{"Authorization", "Bearer " + *token}}});
  if (!answer) return fail(site_error_text(answer.error()));
  auto read = json_body_or_null(answer->body, default_account_host);
  if (!read) return fail(read.error());
  SiteResponse response{.status = static_cast<std::uint16_t>(answer->status), .body = std::move(*read)};
  // If clearing fails, that error replaces the 401 answer, and the caller does not take the
  // account for forgotten.
  if (response.status == 401 && clear_on_401) {
    if (auto cleared = clear_account(settings); !cleared) return fail(cleared.error());
  }
  return response;
}

Result<SiteResponse> site_whoami(const std::filesystem::path& settings, HttpLimits limits) {
  return site_get(settings, "/api/whoami/", true, limits);
}

Result<SiteResponse> site_destinations(const std::filesystem::path& settings, HttpLimits limits) {
  return site_get(settings, "/api/destinations/", false, limits);
}

Status site_sign_out(const std::filesystem::path& settings, std::chrono::milliseconds total,
                     std::chrono::milliseconds connect) {
  const Json stored = load_settings(settings);
  if (const auto token = token_of(stored)) {
    if (auto site = account_site_url(site_setting_of(stored))) {
      // The connect limit is cut to the total: with a total of 300 ms and the default 15 s connect
      // limit, both become 300 ms.
      if (auto client = site_client({.connect = std::min(connect, total), .total = total})) {
        // Whatever the site answers, or fails to, the local half goes on.
        (void)client->send(
            {.method = "POST", .url = *site + "/api/sign-out/", .headers = {{"Authorization", "Bearer " + *token}}});
      }
    }
  }
  // Outside all the conditions above, so a missing token, a refused address or a failed client
  // still ends in the local clearing.
  return clear_account(settings);
}

}  // namespace pelgo
