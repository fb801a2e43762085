// http/http.h: the blocking HTTP(S) client, over libcurl, for the token
// endpoints, the account site and the task service.
//
// Redirects are never followed (a bearer token or a sign-in code must not
// reach another host), certificates are always verified with TLS 1.2 or
// later (SSL_CERT_FILE and SSL_CERT_DIR are honoured, as OpenSSL does),
// proxies come from the environment, and no signal is used for time-outs,
// so any thread may call.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace pelgo {

// Names and values in order: request headers, form fields.
using HttpPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(15);
  std::chrono::milliseconds total = std::chrono::seconds(30);
  std::size_t body = 16 * 1024 * 1024;  // bytes; a larger answer fails
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  HttpPairs headers;
  std::optional<std::string> body;  // POST: none sends an empty body
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  enum class Stage {
    unsent,       // refused before anything went out: a header or an option
    before_head,  // no answer's status line and headers yet
    after_head,   // the answer's head had come; its body broke off
  };
  Stage stage = Stage::before_head;
  bool timed_out = false;
  bool too_large = false;  // the body passed HttpLimits::body
  std::string text;        // the library's words; never holds a header value
};

// One client per request. Blocks for at most the limits.
class HttpClient {
 public:
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request);

 private:
  friend Result<HttpClient> http_client(std::string user_agent, HttpLimits limits);
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// An empty user agent sends no User-Agent header. The error is the
// library's text.
Result<HttpClient> http_client(std::string user_agent, HttpLimits limits);

// An answer's body read as JSON; null when it does not parse.
Json json_body_or_null(const std::string& body);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper case).
std::string percent_encode(std::string_view text);

// name=value pairs joined by "&", both sides percent-encoded: a form body
// or a query.
std::string form_encode(const HttpPairs& pairs);

}  // namespace pelgo
