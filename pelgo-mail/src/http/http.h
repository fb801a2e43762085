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
#include <cstdint>
#include <expected>
#include <functional>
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
  // A transfer that moves no byte for this long fails as timed out: long
  // downloads need a generous `total`, yet a dead peer should not hold one.
  std::optional<std::chrono::seconds> stall;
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

// Where a streamed answer's body goes. `head` is called once, when the body
// starts (or, for an empty body, when the answer ends), with the status and
// the announced Content-Length; answering false keeps the body in
// HttpResponse::body as usual (under HttpLimits::body). Each chunk then goes
// to `chunk`; answering false ends the transfer as a failure. Both run on
// the sending thread, inside send().
struct HttpSink {
  std::function<bool(long status, std::optional<std::uint64_t> length)> head;
  std::function<bool(std::string_view chunk)> chunk;
};

// One client per request. Blocks for at most the limits.
class HttpClient {
 public:
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  Expected<HttpResponse, HttpFailure> send(const HttpRequest& request);
  // The same, with the body streamed to `sink` when its head takes it.
  Expected<HttpResponse, HttpFailure> send(const HttpRequest& request, const HttpSink& sink);

 private:
  friend Result<HttpClient> http_client(std::string user_agent, HttpLimits limits);
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// An empty user agent sends no User-Agent header. The error is the
// library's text.
Result<HttpClient> http_client(std::string user_agent, HttpLimits limits);

// An answer's body read as JSON; null when it does not parse. A body nested
// deeper than any reader takes is refused: "{who} sent an answer nested too
// deeply to read."
Result<Json> json_body_or_null(const std::string& body, std::string_view who);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper case).
std::string percent_encode(std::string_view text);

// name=value pairs joined by "&", both sides percent-encoded: a form body
// or a query.
std::string form_encode(const HttpPairs& pairs);

}  // namespace pelgo
