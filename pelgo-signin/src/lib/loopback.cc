/*
 * Receives the browser's redirect at the end of a sign-in, on a loopback port the kernel picks.
 * bind_loopback_listener opens the socket and reports the port; await_redirect then takes the
 * listener over and serves one connection at a time. For each it reads the request line, parses
 * the query and writes a small page back, until a request brings a code or an error or the time
 * runs out. Descriptors travel in UniqueFd, so each return path closes them.
 */
#include "lib/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/codec.h"
#include "util/utf8.h"

namespace pelgo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view timed_out = "Sign-in timed out. Nothing was changed.";
// The longest single wait for a connection before the accept loop looks at the deadline again.
constexpr auto poll_step = std::chrono::milliseconds(120);

constexpr std::string_view page_head_1 = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
constexpr std::string_view page_head_2 =
    "</title><style>body{font-family:system-ui,sans-serif;display:flex;align-items:center;"
    "justify-content:center;height:100vh;margin:0;background:#f6f7f9;color:#16181d}"
    "div{text-align:center}h1{font-size:20px;margin:0 0 8px}p{color:#6b7488;margin:0}</style>"
    "</head><body><div><h1>";
constexpr std::string_view page_head_3 = "</h1><p>";
constexpr std::string_view page_tail = "</p></div></body></html>";

std::string system_error(int err) { return std::strerror(err); }

// Rounds up, so 0.4 ms left gives 1 and a result of 0 means the deadline has truly passed. The
// upper clamp keeps the value within an int.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// The request line of one connection. The rest of the head is read (and
// dropped) too, so that closing the socket does not reset a browser that is
// still sending; running out of time or room there is not an error, the
// line is all that counts.
Result<std::string> read_request_line(int fd, std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  std::string buf;
  std::size_t line_end = std::string::npos;
  for (;;) {
    if (line_end == std::string::npos) line_end = buf.find('\n');
    // The search starts at the first line's own newline, so a request without headers, "GET /
    // HTTP/1.1\r\n\r\n", already counts as complete.
    if (line_end != std::string::npos &&
        (buf.find("\n\r\n", line_end) != std::string::npos || buf.find("\n\n", line_end) != std::string::npos)) {
      break;
    }
    if (buf.size() >= redirect_request_limit) {
      if (line_end == std::string::npos) return fail("it is longer than 16 KiB");
      break;
    }
    const int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) {
      if (line_end == std::string::npos) return fail(system_error(ETIMEDOUT));
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) {
      if (line_end == std::string::npos) return fail(system_error(errno));
      break;
    }
    // A timeout or an interrupted poll goes back to the top, where the remaining time is worked
    // out anew.
    if (ready <= 0) continue;
    char chunk[4096];
    // Reading no more than the room left keeps buf from ever passing the limit.
    const std::size_t room = std::min(sizeof chunk, redirect_request_limit - buf.size());
    const ssize_t n = ::recv(fd, chunk, room, 0);
    // A peer that closes early is not an error: what came so far is returned, perhaps nothing, and
    // the parser then finds no code in it.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (line_end == std::string::npos) return fail(system_error(errno));
      break;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  // Cuts the headers off before the UTF-8 check, so odd bytes in a header cannot spoil a good
  // request line.
  if (line_end != std::string::npos) buf.resize(line_end + 1);
  if (!utf8_valid(buf)) return fail("it is not UTF-8 text");
  return buf;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" becomes a space and "%2F" becomes 2 << 4 | 15 = 47, a slash. A broken escape such as "%zz",
// or a "%" with fewer than two characters after it, stays as it is. Escapes can also spell bytes
// that are not UTF-8, "%FF" for one, hence the repair at the end.
std::string decode_query_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(v[i + 1]) << 4 | hex_value(v[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return utf8_repair(out);
}

// A fixed set, where the C library's isspace would depend on the locale.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

// release() empties the source, so a descriptor has one owner. Without the self check, a move onto
// itself would close the descriptor and lose it.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// An absent value is written as null, so the three keys are present in each result.
OrderedJson sign_in_result_json(const SignInResult& result) {
  const auto field = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson out = OrderedJson::object();
  out["code"] = field(result.code);
  out["state"] = field(result.state);
  out["error"] = field(result.error);
  return out;
}

Result<BoundListener> bind_loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("Could not listen: " + system_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; getsockname below reads which one it was. As the
  // socket is listening before the port is returned, a browser may connect before await_redirect
  // runs and waits in the backlog.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail("Could not listen: " + system_error(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("Could not read the port: " + system_error(errno));
  }
  // Non-blocking, because a connection can vanish between poll and accept, and a blocking accept
  // would then sleep past the deadline.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("Could not set the listener: " + system_error(errno));
  }
  return BoundListener{LoopbackListener{std::move(fd)}, ntohs(addr.sin_port)};
}

// Owns the listener, so the port closes on return, whatever the outcome. The deadline is checked
// between connections; one that was accepted just before it still gets its own per_connection
// time.
Result<SignInResult> await_redirect(LoopbackListener listener, RedirectWait wait) {
  const int lfd = listener.socket.get();
  const auto deadline = Clock::now() + wait.total;
  for (;;) {
    if (Clock::now() >= deadline) return fail(std::string(timed_out));
    UniqueFd conn(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      const int err = errno;
      // A peer that gave up between connecting and our accept is no reason
      // to end the sign-in.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) {
        pollfd p{lfd, POLLIN, 0};
        ::poll(&p, 1, std::min(remaining_ms(deadline), static_cast<int>(poll_step.count())));
        continue;
      }
      return fail("Could not accept: " + system_error(err));
    }
    auto line = read_request_line(conn.get(), wait.per_connection);
    if (!line) return fail("Could not read the request: " + line.error());
    SignInResult result = parse_redirect_request(*line);
    // Browsers also ask for things like an icon. A request with neither code nor error, even one
    // with a state, gets the "stopped" page and the wait goes on.
    if (!result.code && !result.error) {
      write_result_page(std::move(conn), false);
      continue;
    }
    // When both code and error are present the page follows the code, and both go back to the
    // caller. The state is handed on as received, not compared here.
    write_result_page(std::move(conn), result.code.has_value());
    return result;
  }
}

// Takes the second word of the line as the target, whatever the method: "GET
// /cb?code=a%2Fb&state=x HTTP/1.1" gives code "a/b" and state "x". With no second word or no "?",
// all fields stay empty.
SignInResult parse_redirect_request(std::string_view line) {
  SignInResult out;
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
  };
  const auto skip_word = [&] {
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
  };
  skip_space();
  skip_word();
  skip_space();
  const std::size_t start = i;
  skip_word();
  if (start == i) return out;
  const std::string_view target = line.substr(start, i - start);
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    // A piece without "=" is skipped, while "code=" sets a code that is present but empty. Names
    // are compared undecoded, and a repeated name keeps its last value.
    if (eq != std::string_view::npos) {
      const std::string_view name = piece.substr(0, eq);
      std::optional<std::string>* field = name == "code"    ? &out.code
                                          : name == "state" ? &out.state
                                          : name == "error" ? &out.error
                                                            : nullptr;
      if (field) *field = decode_query_value(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string result_page(bool signed_in) {
  const std::string_view title = signed_in ? "You are signed in" : "Sign-in stopped";
  const std::string_view message = signed_in ? "You can close this tab and go back to where you started."
                                             : "Nothing was shared. You can close this tab.";
  std::string body;
  body.append(page_head_1).append(title).append(page_head_2).append(title);
  body.append(page_head_3).append(message).append(page_tail);
  // Content-Length counts the body's bytes, so the body has to be finished first.
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return head + body;
}

// Errors are ignored, as the sign-in's outcome is already settled when the page is sent. Taking
// the connection by value closes it on return.
void write_result_page(UniqueFd connection, bool signed_in) {
  const int fd = connection.get();
  const int flags = ::fcntl(fd, F_GETFL);
  // Back to blocking mode, so that send waits for a slow browser instead of failing at once with
  // EAGAIN; the timeout below limits each such wait to five seconds.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string page = result_page(signed_in);
  std::size_t sent = 0;
  while (sent < page.size()) {
    // Without MSG_NOSIGNAL, a browser that has already gone would raise SIGPIPE and by default end
    // the process.
    const ssize_t n = ::send(fd, page.data() + sent, page.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

// n counts random bytes, not characters: base64 spells three bytes as four characters.
Result<std::string> random_urlsafe(std::size_t n) {
  auto bytes = random_bytes(n);
  if (!bytes) return fail("the operating system's random numbers");
  return base64url_encode(*bytes);
}

}  // namespace pelgo
