/*
 * Receives the browser's redirect at the end of a sign-in on a loopback port and answers with a
 * small page. bind_loopback_listener opens the port and reports its number; await_redirect then
 * takes over the listener and polls it together with the connections it has accepted, until one
 * request line carries a code or an error, or time runs out. Each connection moves from
 * read_available to parse_redirect_request and then to write_result_page, which takes the socket
 * and closes it. Descriptors are held by UniqueFd throughout, so an early return closes whatever
 * is still open.
 */
#include "signin_lib/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/codec.h"
#include "util/utf8.h"

namespace pelgo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view timed_out = "Sign-in timed out. Nothing was changed.";

// result_page joins these pieces in order, putting the title after the first and again after the
// second, and the message after the third.
constexpr std::string_view page_head_1 = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
constexpr std::string_view page_head_2 =
    "</title><style>body{font-family:system-ui,sans-serif;display:flex;align-items:center;"
    "justify-content:center;height:100vh;margin:0;background:#f6f7f9;color:#16181d}"
    "div{text-align:center}h1{font-size:20px;margin:0 0 8px}p{color:#6b7488;margin:0}</style>"
    "</head><body><div><h1>";
constexpr std::string_view page_head_3 = "</h1><p>";
constexpr std::string_view page_tail = "</p></div></body></html>";

// The text is copied into a string at once, because strerror may reuse its buffer on a later call.
std::string system_error(int err) { return std::strerror(err); }

// Rounded up, so 0.4 ms left becomes 1 and not 0, which would make poll return at once and the
// loop spin until the deadline. The upper clamp keeps the value within an int; a wait cut short by
// it simply goes round the loop again.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// Connections waiting for their request at once; more wait in the backlog.
constexpr std::size_t max_open_connections = 32;

// One accepted connection whose request is being read. The rest of the
// head is read (and dropped) too, so that closing the socket does not reset
// a browser that is still sending; running out of time or room there is
// not an error, the line is all that counts.
struct Reading {
  // Owns the socket: dropping the entry from the list closes the connection.
  UniqueFd fd;
  Clock::time_point deadline;
  // Holds at most redirect_request_limit bytes, because each read is limited to the room left.
  std::string buf;
  // Index of the first newline, or npos while the request line is still incomplete.
  std::size_t line_end = std::string::npos;
};

enum class Outcome {
  reading,  // nothing decided yet
  line,     // the request line is in (or the peer ended without one)
  silent,   // nothing came, or the peer left before saying anything
  failed,   // the wait ends with "Could not read the request: " + why
};

struct Step {
  Outcome outcome = Outcome::reading;
  std::string why;
};

// The search starts at the request line's own newline, so a head without any header lines is found
// too: in "GET / HTTP/1.1\r\n\r\n" the match begins at that first newline. Bare newlines are
// accepted as well.
bool head_complete(const Reading& r) {
  return r.line_end != std::string::npos &&
         (r.buf.find("\n\r\n", r.line_end) != std::string::npos || r.buf.find("\n\n", r.line_end) != std::string::npos);
}

// Reads what the peer has sent so far, without waiting.
Step read_available(Reading& r) {
  for (;;) {
    if (r.line_end == std::string::npos) r.line_end = r.buf.find('\n');
    if (head_complete(r)) return {Outcome::line};
    // A full buffer is an error only while the request line is unfinished. Once the line is in,
    // overlong headers just end the reading.
    if (r.buf.size() >= redirect_request_limit) {
      if (r.line_end == std::string::npos) return {Outcome::failed, "it is longer than 16 KiB"};
      return {Outcome::line};
    }
    char chunk[4096];
    // Never zero, since a full buffer has returned above. A zero-length recv would return 0 and be
    // mistaken for the peer closing.
    const std::size_t room = std::min(sizeof chunk, redirect_request_limit - r.buf.size());
    const ssize_t n = ::recv(r.fd.get(), chunk, room, 0);
    // The peer has finished sending, so what is buffered gets parsed as it is, even without a
    // newline. An empty buffer parses to nothing, and the wait goes on.
    if (n == 0) return {Outcome::line};
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing more for now: the default Step says reading, and the connection stays in the list.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      // With the line already in hand, a reset while the headers are being dropped makes no
      // difference.
      if (r.line_end != std::string::npos) return {Outcome::line};
      if (r.buf.empty()) return {Outcome::silent};
      return {Outcome::failed, system_error(errno)};
    }
    r.buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// The connection's allowance is over.
Step expire(const Reading& r) {
  if (r.line_end != std::string::npos) return {Outcome::line};
  // A browser opens connections ahead of need and may leave them unused.
  if (r.buf.empty()) return {Outcome::silent};
  // Some bytes came but no complete line. No system call failed here, so ETIMEDOUT supplies the
  // text.
  return {Outcome::failed, system_error(ETIMEDOUT)};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%20b+c" into "a b c". A percent sign without two hex digits after it, as in "%zz" or a
// trailing "%4", is kept as it stands.
std::string decode_query_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
      // The first digit fills the high four bits: "%C3" gives 12 and 3, which make the byte 0xC3.
      out += static_cast<char>(hex_value(v[i + 1]) << 4 | hex_value(v[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // The check on the raw request does not cover this, because plain ASCII such as "%FF" can decode
  // to a byte that is not UTF-8.
  return utf8_repair(out);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and lose it.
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
  // Marks the object as empty, so a second reset or the destructor does not close a number the
  // system may have given out again.
  fd_ = -1;
}

OrderedJson sign_in_result_json(const SignInResult& result) {
  // A missing value is written as null, so all three keys are present in the result.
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
  // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  // Bound to the loopback address only, so other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail("Could not listen: " + system_error(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("Could not read the port: " + system_error(errno));
  }
  // The accept loop in await_redirect runs until accept4 reports EAGAIN. On a blocking listener
  // that last call would hang and hold up every open connection.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("Could not set the listener: " + system_error(errno));
  }
  return BoundListener{LoopbackListener{std::move(fd)}, ntohs(addr.sin_port)};
}

// Each round sleeps until a socket has something or the nearest deadline passes, accepts what is
// waiting, then gives each open connection one turn. Connections with nothing useful are dropped
// and the wait continues; a code or an error returns the result. The listener is held by value, so
// the port closes when this returns.
Result<SignInResult> await_redirect(LoopbackListener listener, RedirectWait wait) {
  const int lfd = listener.socket.get();
  const auto deadline = Clock::now() + wait.total;
  // Connections are read side by side, each against its own allowance, so
  // a silent or slow one never holds up the browser's real request.
  std::vector<Reading> open;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return fail(std::string(timed_out));
    auto wake = deadline;
    // Waking at the earliest allowance lets a silent connection expire on time, even if no socket
    // becomes ready.
    for (const Reading& r : open) wake = std::min(wake, r.deadline);

    std::vector<pollfd> fds;
    for (const Reading& r : open) fds.push_back({r.fd.get(), POLLIN, 0});
    // With 32 connections open the listener is left out of the poll. Otherwise a waiting peer
    // would make poll return immediately, again and again, without being accepted.
    const bool accepting = open.size() < max_open_connections;
    if (accepting) fds.push_back({lfd, POLLIN, 0});
    // An interrupted poll is not an error: revents was set to 0 above, so the listener is not
    // mistaken for ready, and reading without waiting does no harm.
    if (::poll(fds.data(), fds.size(), remaining_ms(wake)) < 0 && errno != EINTR) {
      return fail("Could not accept: " + system_error(errno));
    }

    // The listener was added last, so back() is its entry, but only when accepting is true.
    if (accepting && fds.back().revents != 0) {
      while (open.size() < max_open_connections) {
        UniqueFd conn(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (conn) {
          open.push_back({std::move(conn), Clock::now() + wait.per_connection});
          continue;
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        // A peer that gave up between connecting and our accept is no
        // reason to end the sign-in.
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        return fail("Could not accept: " + system_error(err));
      }
    }

    // One time is used for the whole pass, and reading comes before expiry, so bytes that have
    // already arrived still count for a connection whose allowance has just ended.
    const auto checked = Clock::now();
    // The index moves on only when a connection stays; after an erase the next one already sits at
    // the same index.
    for (std::size_t i = 0; i < open.size();) {
      Reading& r = open[i];
      Step step = read_available(r);
      if (step.outcome == Outcome::reading && checked >= r.deadline) step = expire(r);
      if (step.outcome == Outcome::reading) {
        ++i;
        continue;
      }
      if (step.outcome == Outcome::failed) return fail("Could not read the request: " + step.why);
      // Moved out before the erase, since r no longer refers to this connection afterwards.
      Reading done = std::move(r);
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      if (step.outcome == Outcome::silent) continue;
      // Cut back to the request line, so that odd bytes in the headers cannot fail the UTF-8 check
      // below.
      if (done.line_end != std::string::npos) done.buf.resize(done.line_end + 1);
      if (!utf8_valid(done.buf)) return fail("Could not read the request: it is not UTF-8 text");
      SignInResult result = parse_redirect_request(done.buf);
      // A state on its own decides nothing. A request such as one for /favicon.ico gets the
      // "stopped" page, and the wait goes on for the real redirect.
      if (!result.code && !result.error) {
        write_result_page(std::move(done.fd), false);
        continue;
      }
      // A code wins when both are present: the page then says signed in, though the result still
      // carries the error.
      write_result_page(std::move(done.fd), result.code.has_value());
      return result;
    }
  }
}

// Takes the second word of the line as the target and reads what follows its first question mark.
// From "GET /cb?code=a%20b&state=x HTTP/1.1" come the code "a b" and the state "x", while error
// stays unset.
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
    // A piece without an equals sign is skipped, whereas "code=" sets an empty text, and that
    // counts as a code having arrived.
    if (eq != std::string_view::npos) {
      const std::string_view name = piece.substr(0, eq);
      std::optional<std::string>* field = name == "code"    ? &out.code
                                          : name == "state" ? &out.state
                                          : name == "error" ? &out.error
                                                            : nullptr;
      // A repeated name overwrites the earlier value, so the last one counts. Names are compared
      // as sent, without percent decoding.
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
  // Built after the body, because Content-Length needs its final size in bytes.
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return head + body;
}

void write_result_page(UniqueFd connection, bool signed_in) {
  const int fd = connection.get();
  const int flags = ::fcntl(fd, F_GETFL);
  // The socket was accepted as non-blocking. Blocking mode lets send wait for room instead of
  // failing with EAGAIN halfway through the page.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Limits each blocked send to five seconds, so a browser that stops reading cannot hold up the
  // sign-in for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string page = result_page(signed_in);
  std::size_t sent = 0;
  while (sent < page.size()) {
    // May take only part of the page, hence the offset. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE, which would end the process by default.
    const ssize_t n = ::send(fd, page.data() + sent, page.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Giving up is silent: the result was parsed before the page was written and does not depend
    // on it.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

// The count is in bytes, not characters: base64 carries six bits in each character, so 32 bytes
// need 43 of them. The error is only a noun phrase, for the caller to build a sentence around.
Result<std::string> random_urlsafe(std::size_t n) {
  auto bytes = random_bytes(n);
  if (!bytes) return fail("the operating system's random numbers");
  return base64url_encode(*bytes);
}

}  // namespace pelgo
