#include "http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstdlib>
#include <mutex>

namespace pelgo {

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  CURL* curl = nullptr;
  const HttpSink* sink = nullptr;
  bool announced = false;  // the sink's head was called
  bool streaming = false;  // the sink takes the body
  std::size_t limit = 0;
  std::string body;
  bool interim = false;    // the head being read is a 1xx one
  bool head_done = false;  // the status line and headers of the final answer arrived
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // An interim answer (100 Continue) has a head of its own before the real
  // one; its end is not the answer's.
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    t->interim = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
    t->head_done = false;
  }
  if ((line == "\r\n" || line == "\n") && !t->interim) t->head_done = true;
  return size * count;
}

void announce(Transfer& t) {
  if (t.sink == nullptr || t.announced) return;
  t.announced = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
  std::optional<std::uint64_t> announced;
  if (length >= 0) announced = static_cast<std::uint64_t>(length);
  t.streaming = t.sink->head && t.sink->head(status, announced);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  announce(*t);
  if (t->streaming) return t->sink->chunk && t->sink->chunk(std::string_view(data, n)) ? n : 0;
  // A hostile or broken peer must not fill memory.
  if (t->body.size() + n > t->limit) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

// A header value may not carry a line break or a NUL: it would add headers
// of its own choosing.
bool sendable(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringFree {
  void operator()(char* p) const { curl_free(p); }
};

// The host as libcurl itself will read it (so "127.1" is 127.0.0.1), on
// the loopback interface: localhost, 127.0.0.0/8 or ::1.
bool loopback_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return false;
  const std::unique_ptr<char, CurlStringFree> owned(raw);
  std::string host(raw);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string describe(CURLcode code, const char* detail) {
  return detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

std::unexpected<HttpFailure> unsent(std::string text) {
  return std::unexpected(HttpFailure{.stage = HttpFailure::Stage::unsent, .text = std::move(text)});
}

}  // namespace

struct HttpClient::Handle {
  std::unique_ptr<CURL, CurlFree> curl;
  std::string user_agent;
  HttpLimits limits;
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpClient> http_client(std::string user_agent, HttpLimits limits) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return fail(curl_easy_strerror(global));
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("the HTTP library could not make a handle");
  return HttpClient(std::make_unique<HttpClient::Handle>(
      HttpClient::Handle{std::move(curl), std::move(user_agent), limits}));
}

Expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) {
  return send(request, HttpSink{});
}

Expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request, const HttpSink& sink) {
  CURL* c = handle_->curl.get();
  curl_easy_reset(c);
  std::unique_ptr<curl_slist, SlistFree> headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!sendable(name) || !sendable(value)) return unsent("a header value cannot be sent");
    if (!add_header(name + ": " + value)) return unsent("out of memory");
  }
  // Without this curl adds "Expect: 100-continue" to larger bodies and waits.
  if (!add_header("Expect:")) return unsent("out of memory");

  Transfer transfer{.curl = c, .sink = sink.head ? &sink : nullptr, .limit = handle_->limits.body};
  char error[CURL_ERROR_SIZE] = {};
  CURLcode set = CURLE_OK;
  const auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(c, option, value);
  };
  opt(CURLOPT_ERRORBUFFER, error);
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(handle_->limits.connect.count()));
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(handle_->limits.total.count()));
  if (handle_->limits.stall) {
    opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
    opt(CURLOPT_LOW_SPEED_TIME, static_cast<long>(handle_->limits.stall->count()));
  }
  if (!handle_->user_agent.empty()) opt(CURLOPT_USERAGENT, handle_->user_agent.c_str());
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The trust store OpenSSL itself would use: SSL_CERT_FILE and
  // SSL_CERT_DIR when set, else libcurl's own bundle.
  if (const char* file = env_or_null("SSL_CERT_FILE")) opt(CURLOPT_CAINFO, file);
  if (const char* dir = env_or_null("SSL_CERT_DIR")) opt(CURLOPT_CAPATH, dir);
  opt(CURLOPT_HTTPHEADER, headers.get());
  // Loopback traffic (a local account site, a test peer) never goes to a
  // proxy: it could not reach us, and it would see the bearer token. An
  // empty proxy turns off the environment's for this request only.
  if (loopback_url(request.url)) opt(CURLOPT_PROXY, "");
  // A proxy's CONNECT answer is not the answer's head.
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_HEADERFUNCTION, on_header);
  opt(CURLOPT_HEADERDATA, &transfer);
  opt(CURLOPT_WRITEFUNCTION, on_body);
  opt(CURLOPT_WRITEDATA, &transfer);
  if (request.method == "POST") {
    const std::string& payload = request.body ? *request.body : std::string();
    opt(CURLOPT_POST, 1L);
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    opt(CURLOPT_COPYPOSTFIELDS, payload.c_str());
  } else {
    opt(CURLOPT_HTTPGET, 1L);
  }
  // An option refused could leave the peer unchecked or a redirect
  // followed: send nothing.
  if (set != CURLE_OK) return unsent(describe(set, error));

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    using Stage = HttpFailure::Stage;
    return std::unexpected(HttpFailure{.stage = transfer.head_done ? Stage::after_head : Stage::before_head,
                                       .timed_out = rc == CURLE_OPERATION_TIMEDOUT,
                                       .too_large = transfer.too_large,
                                       .text = describe(rc, error)});
  }
  announce(transfer);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{.status = status, .body = std::move(transfer.body)};
}

Result<Json> json_body_or_null(const std::string& body, std::string_view who) {
  if (!json_depth_check(body)) return fail(std::string(who) + " sent an answer nested too deeply to read.");
  Json value = Json::parse(body, nullptr, false);
  return value.is_discarded() ? Json(nullptr) : value;
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const HttpPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += percent_encode(name) + "=" + percent_encode(value);
  }
  return out;
}

}  // namespace pelgo
