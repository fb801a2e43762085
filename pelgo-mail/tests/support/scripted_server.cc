/*
 * Plays a fixed list of steps to each client that connects, in plain text or TLS, and keeps what
 * the client sent. The constructor prepares TLS if the script needs it, listens and starts one
 * thread; serve() accepts connections one after another and run_script() plays the whole script
 * from its first step for each. Lines, failures and the count of ended connections pass to the
 * test under mu, and wait_done() waits on that count. A byte in the wake pipe ends the thread's
 * polls when the server is destroyed.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pelgo::testing {

// These helpers only fill in a step; run_script() gives it meaning. say gets its CRLF there, while
// say_raw is sent exactly as given.
ScriptStep say(std::string line) { return {ScriptStep::Kind::say, std::move(line)}; }
ScriptStep say_raw(std::string bytes) { return {ScriptStep::Kind::say_raw, std::move(bytes)}; }
ScriptStep expect(std::string prefix) { return {ScriptStep::Kind::expect, std::move(prefix)}; }
ScriptStep read_line() { return {ScriptStep::Kind::read_line, {}}; }
ScriptStep read_bytes(std::size_t n) { return {ScriptStep::Kind::read_bytes, {}, n}; }
ScriptStep drop() { return {ScriptStep::Kind::drop, {}}; }
ScriptStep silence() { return {ScriptStep::Kind::silence, {}}; }
ScriptStep start_tls() { return {ScriptStep::Kind::start_tls, {}}; }
ScriptStep wait(std::chrono::milliseconds delay) { return {ScriptStep::Kind::wait, {}, 0, delay}; }

namespace {

// A script step that waits on the client gives up after this long, so a
// broken test ends instead of hanging.
constexpr int step_limit_ms = 20000;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

// The constructor fills the script, options, sockets and ctx before the thread starts. From then
// on fd, ssl and `in` belong to the thread, and the destructor touches them only after the join.
struct ScriptedServer::State {
  std::vector<ScriptStep> script;
  ScriptedServerOptions options;
  int listen_fd = -1;
  // The destructor writes one byte that nobody reads, so the pipe stays readable and every later
  // poll on it returns at once too.
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> received;  // guarded by mu
  std::vector<std::string> failures;  // guarded by mu
  // Connections that have ended, whether or not their script ran to its last step.
  int done = 0;                       // guarded by mu

  // One connection's I/O.
  int fd = -1;
  std::unique_ptr<SSL, SslFree> ssl;
  // Bytes received but not yet used by a step. What one step leaves over is there for the next.
  std::string in;

  // A failure is both kept for failures() and reported to gtest, so it counts even when the test
  // never asks for the list.
  void fail(const std::string& what) {
    {
      std::lock_guard lock(mu);
      failures.push_back(what);
    }
    ADD_FAILURE() << "scripted server: " << what;
  }
  void record(std::string what) {
    std::lock_guard lock(mu);
    received.push_back(std::move(what));
  }

  // Waits until the client socket is readable; false on stop, time-out.
  bool wait_readable(int limit_ms) {
    // Bytes OpenSSL has already decrypted no longer show on the socket, so poll() could wait for
    // data that is already here.
    if (ssl && SSL_pending(ssl.get()) > 0) return true;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      const int r = poll(p, 2, limit_ms);
      if (r < 0 && errno == EINTR) continue;
      // A time-out gives r == 0. The wake pipe wins even when the client has sent something as
      // well.
      return r > 0 && !(p[1].revents & POLLIN);
    }
  }

  // Reads some bytes into `in`; false when the client left or on stop.
  bool read_more(int limit_ms = step_limit_ms) {
    if (!wait_readable(limit_ms)) return false;
    char buf[16384];
    int n;
    if (ssl) {
      n = SSL_read(ssl.get(), buf, sizeof buf);
    } else {
      n = static_cast<int>(recv(fd, buf, sizeof buf, 0));
    }
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Takes one line and leaves the rest: with "NOOP\r\nQUIT" in the buffer, the line is "NOOP" and
  // "QUIT" stays until its own line end arrives.
  bool get_line(std::string& line) {
    for (;;) {
      const auto lf = in.find('\n');
      if (lf != std::string::npos) {
        line = in.substr(0, lf + 1);
        in.erase(0, lf + 1);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return true;
      }
      if (!read_more()) return false;
    }
  }

  // A single call may take only part of the bytes, so it goes on from `off`. On false the script
  // ends for this connection.
  bool send_all(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      int n;
      if (ssl) {
        n = SSL_write(ssl.get(), bytes.data() + off, static_cast<int>(bytes.size() - off));
      } else {
        n = static_cast<int>(send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL));
      }
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool handshake() {
    ssl.reset(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
      // A client that refuses the certificate ends the handshake; that is
      // what many tests want, so it is no script failure.
      ERR_clear_error();
      return false;
    }
    return true;
  }

  // Sends the TLS close notice first, so a TLS client sees an orderly end. Resetting everything
  // keeps leftover bytes out of the next connection, and makes a second call, as from the
  // destructor, do nothing.
  void close_connection() {
    if (ssl) {
      SSL_shutdown(ssl.get());
      ERR_clear_error();
    }
    ssl.reset();
    if (fd >= 0) ::close(fd);
    fd = -1;
    in.clear();
  }

  // Returning from any step ends only this connection; serve() then closes and counts it. A client
  // that leaves early or stays quiet past the limit ends the script without a failure; only a
  // mismatch in `expect` calls fail().
  void run_script() {
    if (options.implicit_tls && !handshake()) return;
    for (const ScriptStep& step : script) {
      switch (step.kind) {
        case ScriptStep::Kind::say:
          if (!send_all(step.text + "\r\n")) return;
          break;
        case ScriptStep::Kind::say_raw:
          if (!send_all(step.text)) return;
          break;
        case ScriptStep::Kind::expect: {
          std::string line;
          if (!get_line(line)) return;
          // Recorded before the check, so received() also shows the line that did not match.
          record(line);
          // Compares only the beginning, with case: "MAIL" accepts "MAIL FROM:<x>" but not "mail
          // from:<x>", and a line shorter than the prefix fails.
          if (line.compare(0, step.text.size(), step.text) != 0) {
            fail("expected a line beginning '" + step.text + "', got '" + line + "'");
            return;
          }
          break;
        }
        case ScriptStep::Kind::read_line: {
          std::string line;
          if (!get_line(line)) return;
          record(line);
          break;
        }
        case ScriptStep::Kind::read_bytes: {
          // More may arrive than was asked for: with a count of 5 and "helloQUIT\r\n" received,
          // "hello" is recorded and "QUIT\r\n" stays for the next step.
          while (in.size() < step.count)
            if (!read_more()) return;
          record(in.substr(0, step.count));
          in.erase(0, step.count);
          break;
        }
        case ScriptStep::Kind::drop: return;
        case ScriptStep::Kind::silence:
          // Swallows whatever comes until the client goes or the test ends.
          while (read_more(-1)) in.clear();
          return;
        case ScriptStep::Kind::start_tls:
          // Drops plain text read before the handshake, so that it is not taken for something sent
          // inside TLS.
          in.clear();
          if (!handshake()) return;
          break;
        case ScriptStep::Kind::wait: {
          pollfd p{wake[0], POLLIN, 0};
          // Sleeps by polling the wake pipe, so destroying the server cuts the delay short.
          poll(&p, 1, static_cast<int>(step.delay.count()));
          break;
        }
      }
    }
  }

  void serve() {
    // After the last connection the thread ends but the listener stays open until destruction, so
    // a further client may still connect and then hears nothing.
    for (int served = 0; served < options.connections; ++served) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      const int r = poll(p, 2, -1);
      if (r < 0 && errno == EINTR) {
        // Undoes the loop's increment, so an interrupted poll does not use up a connection.
        --served;
        continue;
      }
      if (r <= 0 || (p[1].revents & POLLIN)) return;
      fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      run_script();
      close_connection();
      {
        // Counted after the close, so once wait_done() returns true those connections are closed
        // and their lines are all in received().
        std::lock_guard lock(mu);
        ++done;
      }
      cv.notify_all();
    }
  }
};

ScriptedServer::ScriptedServer(std::vector<ScriptStep> script, ScriptedServerOptions options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.script = std::move(script);
  s.options = std::move(options);
  bool needs_tls = s.options.implicit_tls;
  for (const auto& step : s.script) needs_tls = needs_tls || step.kind == ScriptStep::Kind::start_tls;
  if (needs_tls) {
    if (s.options.cert.cert.empty()) {
      // Issued once per test binary and shared by every server that brings no certificate of its
      // own.
      static const ServerCert shared = shared_test_ca().issue("scripted");
      s.options.cert = shared;
    }
    s.ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!s.ctx || SSL_CTX_use_certificate_chain_file(s.ctx.get(), s.options.cert.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s.ctx.get(), s.options.cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("scripted server: cannot load the certificate");
    if (s.options.tls_max_version != 0) {
      // OpenSSL's higher security levels can refuse old protocol versions, so the level is lowered
      // along with the cap. A minimum of 0 means the lowest version the library supports.
      SSL_CTX_set_security_level(s.ctx.get(), 0);
      SSL_CTX_set_min_proto_version(s.ctx.get(), 0);
      SSL_CTX_set_max_proto_version(s.ctx.get(), s.options.tls_max_version);
    }
  }
  if (pipe2(s.wake, O_CLOEXEC) != 0) throw std::runtime_error("scripted server: pipe");
  s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;  // the system picks a free port
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.listen_fd < 0 || bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s.listen_fd, 8) != 0 || getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("scripted server: ") + std::strerror(errno));
  s.port = ntohs(addr.sin_port);
  // Started last, since serve() uses the fields set above without a lock. The State lives on the
  // heap, so the reference holds for as long as state_ owns it.
  s.thread = std::thread([&s] { s.serve(); });
}

ScriptedServer::~ScriptedServer() {
  State& s = *state_;
  const char x = 'x';
  // Wakes the thread before the join; without it serve() could sit in a poll that has no time-out.
  // The descriptors are closed only after the join, when nothing polls them any more.
  if (write(s.wake[1], &x, 1) < 0) {
  }
  if (s.thread.joinable()) s.thread.join();
  s.close_connection();
  ::close(s.listen_fd);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
}

std::uint16_t ScriptedServer::port() const { return state_->port; }

std::vector<std::string> ScriptedServer::received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

std::vector<std::string> ScriptedServer::failures() const {
  std::lock_guard lock(state_->mu);
  return state_->failures;
}

// The count covers the server's whole life, so waiting for a second connection takes 2, not 1
// again. Returns false on time-out.
bool ScriptedServer::wait_done(int connections, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done >= connections; });
}

}  // namespace pelgo::testing
