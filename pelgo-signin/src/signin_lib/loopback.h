// signin_lib/loopback.h: the one-shot HTTP listener on 127.0.0.1 that a browser
// sign-in comes back to, the reading of the redirect and the page shown.
//
// Everything runs on the caller's thread; await_redirect blocks it until a
// usable request arrives or its deadline passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace pelgo {

// The query parameters of the redirect, decoded.
struct SignInResult {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  bool operator==(const SignInResult&) const = default;
};

// {"code":…,"state":…,"error":…}, each a string or null, in that order.
OrderedJson sign_in_result_json(const SignInResult& result);

// A socket descriptor with one owner; closed when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// The listening socket, non-blocking. Move-only; whoever holds it last
// closes it (destroying it is closing it).
struct LoopbackListener {
  UniqueFd socket;
};

struct BoundListener {
  LoopbackListener listener;
  std::uint16_t port = 0;
};

Result<BoundListener> bind_loopback_listener();

// How long the wait may take. Tests shorten these; nothing else should.
struct RedirectWait {
  std::chrono::milliseconds total = std::chrono::seconds(300);
  // For one connection, from accept to the end of its headers. One that
  // has sent nothing by then is closed and the wait goes on.
  std::chrono::milliseconds per_connection = std::chrono::seconds(5);
};

// At most this much of request line and headers is read from a connection.
constexpr std::size_t redirect_request_limit = 16 * 1024;

// Takes the listener over and closes it before returning. Connections are
// read side by side; those that carry neither a code nor an error get the
// "stopped" page and the wait goes on.
Result<SignInResult> await_redirect(LoopbackListener listener, RedirectWait wait = {});

// The request line ("GET /?code=… HTTP/1.1"), path ignored.
SignInResult parse_redirect_request(std::string_view line);

// The whole answer: head and body.
std::string result_page(bool signed_in);

// Takes the connection over: sends the page (a failure is ignored) and
// closes it.
void write_result_page(UniqueFd connection, bool signed_in);

// n bytes of the system's random source in base64url without padding. The
// error is "the operating system's random numbers".
Result<std::string> random_urlsafe(std::size_t n);

}  // namespace pelgo
