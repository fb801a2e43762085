#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include "oauth/oauth.h"
#include "oauth/scopes.h"
#include "util/white_space.h"

namespace pelgo {

namespace {

// A token answer is a few kilobytes; a peer sending more is not one.
constexpr std::size_t answer_limit = 1 << 20;

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  std::string body;
  bool head_done = false;  // the status line and headers of the final answer arrived
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // An interim answer (100 Continue) has a head of its own before the real one.
  if (line.starts_with("HTTP/")) t->head_done = false;
  if (line == "\r\n" || line == "\n") t->head_done = true;
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > answer_limit) {
    t->too_large = true;
    return 0;  // makes the transfer fail
  }
  t->body.append(data, n);
  return n;
}

std::string form_body(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += percent_encode(name) + "=" + percent_encode(value);
  }
  return out;
}

std::string describe(CURLcode code, const char* detail) {
  return detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

std::int64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

Result<Json> request_token(const OAuthProvider& provider, FormPairs pairs, std::chrono::milliseconds limit) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  pairs.emplace_back("client_id", provider.client_id);
  if (provider.client_secret) pairs.emplace_back("client_secret", *provider.client_secret);
  const std::string body = form_body(pairs);
  const std::string& who = provider.display_name;

  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return fail("Could not set up the sign-in connection: the HTTP client could not be made");
  char detail[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  std::unique_ptr<curl_slist, SlistCleanup> headers;
  for (const char* h : {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json", "Expect:"}) {
    curl_slist* next = curl_slist_append(headers.get(), h);
    if (next == nullptr) return fail("Could not set up the sign-in connection: out of memory");
    headers.release();
    headers.reset(next);
  }

  CURL* c = curl.get();
  CURLcode set = CURLE_OK;
  const auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(c, option, value);
  };
  opt(CURLOPT_ERRORBUFFER, detail);
  opt(CURLOPT_URL, provider.token_url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_POST, 1L);
  opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  opt(CURLOPT_COPYPOSTFIELDS, body.c_str());
  opt(CURLOPT_HTTPHEADER, headers.get());
  // A token endpoint that redirects is not followed: the form carries the
  // code and the verifier.
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_HEADERFUNCTION, on_header);
  opt(CURLOPT_HEADERDATA, &transfer);
  opt(CURLOPT_WRITEFUNCTION, on_body);
  opt(CURLOPT_WRITEDATA, &transfer);
  // The trust store OpenSSL itself would use: SSL_CERT_FILE and
  // SSL_CERT_DIR when set, else libcurl's own bundle.
  if (const char* file = env_or_null("SSL_CERT_FILE")) opt(CURLOPT_CAINFO, file);
  if (const char* dir = env_or_null("SSL_CERT_DIR")) opt(CURLOPT_CAPATH, dir);
  if (set != CURLE_OK) return fail("Could not set up the sign-in connection: " + describe(set, detail));

  const CURLcode done = curl_easy_perform(c);
  if (done != CURLE_OK) {
    if (transfer.too_large) return fail(who + "'s answer could not be read: it is larger than 1 MiB");
    if (transfer.head_done) return fail(who + "'s answer could not be read: " + describe(done, detail));
    return fail("Could not reach " + who + " to sign in: " + describe(done, detail));
  }
  auto answer = json_parse_strict(transfer.body);
  if (!answer) return fail(who + "'s answer could not be read: " + answer.error());
  return std::move(*answer);
}

Result<TokenResponse> parse_token_response(const Json& answer, const std::optional<std::string>& fallback_refresh) {
  if (answer.is_object() && answer.contains("error")) {
    const Json& error = answer.at("error");
    const std::string text = error.is_string() ? error.get<std::string>() : "error";
    const auto desc = answer.find("error_description");
    const std::string description = desc != answer.end() && desc->is_string() ? desc->get<std::string>() : "";
    const std::string sentence = "The sign-in was refused: " + text + " " + description;
    return fail(std::string(trim_white_space(sentence)));
  }
  if (!answer.is_object() || !answer.contains("access_token") || !answer.at("access_token").is_string()) {
    return fail("The sign-in gave no access token.");
  }
  std::int64_t expires_in = 3600;
  const auto e = answer.find("expires_in");
  if (e != answer.end()) {
    if (e->is_number_integer() && !e->is_number_unsigned()) {
      expires_in = e->get<std::int64_t>();
    } else if (e->is_number_unsigned() &&
               e->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      expires_in = static_cast<std::int64_t>(e->get<std::uint64_t>());
    }
  }
  // A minute early, so that a token is never used in its last seconds.
  const std::int64_t lifetime = expires_in >= 62 ? expires_in - 60 : 1;
  // An absurd lifetime saturates rather than wrapping into the past.
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = now_ms();
  const std::int64_t expires_at = lifetime > (max - now) / 1000 ? max : now + lifetime * 1000;

  TokenResponse out;
  out.access_token = answer.at("access_token").get<std::string>();
  const auto r = answer.find("refresh_token");
  if (r != answer.end() && r->is_string()) out.refresh_token = r->get<std::string>();
  else out.refresh_token = fallback_refresh;
  out.expires_at = expires_at;
  return out;
}

Result<TokenResponse> oauth_refresh(const OAuthProvider& provider, const std::string& refresh_token,
                                    std::chrono::milliseconds limit) {
  auto answer = request_token(provider,
                              {{"grant_type", "refresh_token"},
                               {"refresh_token", refresh_token},
                               {"scope", joined_scopes(provider)}},
                              limit);
  if (!answer) return std::unexpected(answer.error());
  auto token = parse_token_response(*answer, refresh_token);
  if (!token && token.error().find("invalid_grant") != std::string::npos) {
    return fail(provider.display_name +
                " has signed PelgoMail out of this account. Remove it and add it again to sign in.");
  }
  return token;
}

}  // namespace pelgo
