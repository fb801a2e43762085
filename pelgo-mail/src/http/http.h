// http/http.h: the blocking HTTPS client for the account site and the
// task service, over libcurl.
//
// Redirects are never followed (a bearer token must not reach another
// host), certificates are always verified (SSL_CERT_FILE and SSL_CERT_DIR
// are honoured, as OpenSSL does), proxies come from the environment, and
// no signal is used for time-outs, so any thread may call.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace pelgo {

struct HttpLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(15);
  std::chrono::milliseconds total = std::chrono::seconds(30);
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // POST: none sends an empty body
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  bool timed_out = false;
  std::string text;  // the library's words; never holds a header value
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

// The error is the library's text.
Result<HttpClient> http_client(std::string user_agent, HttpLimits limits);

// An answer's body read as JSON; null when it does not parse.
Json json_body_or_null(const std::string& body);

}  // namespace pelgo
