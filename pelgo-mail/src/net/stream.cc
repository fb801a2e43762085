/*
 * Opens TCP connections and moves bytes over them, plain or through OpenSSL, without blocking past
 * a deadline. Each operation tries its call first and polls the socket only when told to wait,
 * using one deadline for all the rounds of its loop. start_tls only prepares the TLS state;
 * read_some and write_all run the handshake first if it has not been done. Failed OpenSSL calls go
 * through classify_ssl, which reads errno and the thread's error queue, so the queue is cleared
 * before each such call. The Stream alone owns the descriptor, and close() ends TLS before closing
 * it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "net/net.h"

namespace pelgo::net {

using Clock = std::chrono::steady_clock;

namespace {

// Sorts system errors into the kinds callers tell apart. ETIMEDOUT is the kernel giving up by
// itself, which counts as the same kind as a passed deadline here, though with the system's own
// words.
NetError errno_error(int err) {
  switch (err) {
    case ECONNREFUSED: return {NetErrorKind::refused, std::strerror(err)};
    case ETIMEDOUT:
    case EAGAIN: return {NetErrorKind::timed_out, std::strerror(err)};
    case ECONNRESET:
    case ECONNABORTED: return {NetErrorKind::reset, std::strerror(err)};
    case EPIPE: return {NetErrorKind::broken_pipe, std::strerror(err)};
    default: return {NetErrorKind::other, std::strerror(err)};
  }
}

NetError timed_out() { return {NetErrorKind::timed_out, "the operation timed out"}; }

// The result goes straight to poll, where a negative number would mean waiting for ever, so a
// passed deadline becomes 0. Fractions are cut off: 0.9 ms left also gives 0. The upper bound of
// 1,000,000,000 ms, about eleven days, keeps the value within an int.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits for the socket to become readable or writable before the deadline.
NetStatus wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, remaining_ms(deadline));
    // Also taken when poll reports an error or hang-up instead of the requested event. The
    // caller's next call on the socket then finds out what happened.
    if (r > 0) return {};
    if (r == 0) return std::unexpected(timed_out());
    // A signal only restarts the wait. The time left is worked out again on each round, so
    // repeated signals cannot stretch the deadline.
    if (errno != EINTR) return std::unexpected(errno_error(errno));
  }
}

Clock::time_point deadline_after(std::chrono::milliseconds t) {
  // A zero or negative time-out still allows one look at the socket.
  return Clock::now() + (t.count() > 0 ? t : std::chrono::milliseconds(0));
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the
// peer has gone, and a library may not change the process's signal
// handling. This one is the socket BIO with its writes made by send(2)
// with MSG_NOSIGNAL: EPIPE comes back as the result, and no read or write
// pays for masking the signal around it.
int send_without_sigpipe(BIO* bio, const char* data, int length) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  // classify_ssl takes an errno of 0 to mean that the stream simply ended, so a value left by some
  // earlier call must not remain.
  errno = 0;
  const ssize_t r = send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  // The retry flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE. Without it a full
  // socket buffer would be reported as a failed system call.
  if (r <= 0 && BIO_sock_should_retry(static_cast<int>(r))) BIO_set_retry_write(bio);
  return static_cast<int>(r);
}

const BIO_METHOD* socket_without_sigpipe() {
  // Built once, on first use, and shared by all connections for the rest of the process, so it is
  // not freed. If building fails, the null pointer is kept too, and start_tls tests for it.
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (!m) return m;
    // Everything except the write function is borrowed from OpenSSL's own socket BIO, including
    // the control function that BIO_set_fd and BIO_get_fd go through.
    if (BIO_meth_set_write(m, send_without_sigpipe) != 1 || BIO_meth_set_read(m, BIO_meth_get_read(socket)) != 1 ||
        BIO_meth_set_puts(m, BIO_meth_get_puts(socket)) != 1 || BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket)) != 1 ||
        BIO_meth_set_create(m, BIO_meth_get_create(socket)) != 1 ||
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket)) != 1) {
      BIO_meth_free(m);
      // The cast gives this return the same type as the others, which a lambda without a declared
      // return type requires.
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

// Takes the oldest queued error, usually the cause of those after it, and then empties the queue.
// Anything else that is needed from the queue must be read before this call.
std::string openssl_error_text() {
  const unsigned long e = ERR_peek_error();
  std::string text;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : "unknown TLS error";
  } else {
    text = "unknown TLS error";
  }
  ERR_clear_error();
  return text;
}

}  // namespace

bool is_ip_address(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

bool valid_server_name(std::string_view host) {
  if (is_ip_address(host)) return true;
  // 253 characters is the longest a DNS name can be in text form, and 63, checked below, the
  // longest a single label can be.
  if (host.empty() || host.size() > 253) return false;
  std::string_view rest = host;
  if (rest.back() == '.') rest.remove_suffix(1);
  // A lone dot ends up here, empty once its dot has been removed.
  if (rest.empty()) return false;
  std::size_t label = 0;
  char last = '.';
  // Walks the name one label at a time, counting the label's characters. For "a..b" the first dot
  // finds a count of 1 and resets it to 0; the second dot finds 0 and the name is refused.
  for (const char c : rest) {
    if (c == '.') {
      if (label == 0 || last == '-') return false;
      label = 0;
      last = c;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    // The count goes up before it is compared with 1, so that test catches a hyphen in first
    // place. A hyphen in last place is only known at the next dot or at the end.
    if (!ok || ++label > 63 || (label == 1 && c == '-')) return false;
    last = c;
  }
  // The last label has no dot after it, so its checks for emptiness and a final hyphen are made
  // here.
  return label > 0 && last != '-';
}

// Defined here and only declared in the header, which keeps OpenSSL's headers away from users of
// Stream. ssl is declared after ctx and is therefore released before it.
struct Stream::Tls {
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  // Set once the handshake has succeeded. Until then reads and writes run the handshake first, and
  // close() sends no closing alert.
  bool handshaken = false;
};

// The special members are defined below Tls because destroying the unique_ptr needs the complete
// type.
Stream::Stream() = default;
// The source is left with -1, so its destructor does not close the descriptor that has moved here.
Stream::Stream(Stream&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), timeouts_(o.timeouts_), tls_(std::move(o.tls_)) {}
Stream& Stream::operator=(Stream&& o) noexcept {
  // Without this test, assigning a stream to itself would close its own connection.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    timeouts_ = o.timeouts_;
    tls_ = std::move(o.tls_);
  }
  return *this;
}
Stream::~Stream() { close(); }

void Stream::close() {
  // The alert is written through the descriptor, so it has to go out before the socket is closed.
  // After the first call there is no TLS state and fd_ is -1, so calling close() again does
  // nothing, which the destructor relies on.
  if (tls_ && tls_->handshaken && fd_ >= 0) {
    // One try at the closing alert; a peer that has gone is not waited for.
    SSL_shutdown(tls_->ssl.get());
    ERR_clear_error();
  }
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Takes ownership of fd, which the stream closes later. The socket is made non-blocking because
// OpenSSL's reads take no per-call flag for it; on a blocking socket they could wait past the
// deadline.
Stream Stream::adopt(int fd, const Timeouts& timeouts) {
  Stream s;
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  s.fd_ = fd;
  s.timeouts_ = timeouts;
  return s;
}

// Tries the addresses one after another, each with the full connect time-out: three silent
// addresses at 15000 ms take 45 seconds, with the name lookup on top.
NetResult<Stream> Stream::connect(std::string_view host, std::uint16_t port, const Timeouts& timeouts) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string h(host);
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(h.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno, and gai_strerror would only say that there was a
    // system error.
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return std::unexpected(NetError{NetErrorKind::resolve_failed, std::move(text)});
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  // Each failed address overwrites this, so the caller gets the last failure. It stays no_address
  // only if the list is empty.
  NetError last{NetErrorKind::no_address, "no address was found"};
  for (addrinfo* a = list.get(); a; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errno_error(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      // The usual outcome on a non-blocking socket: the connection is still being made, and the
      // socket becomes writable when the attempt has ended either way.
      if (err == EINPROGRESS) {
        const auto waited = wait_for(fd, POLLOUT, deadline_after(timeouts.connect));
        if (!waited) {
          last = waited.error();
          ::close(fd);
          continue;
        }
        socklen_t len = sizeof err;
        // Being writable does not mean being connected. SO_ERROR holds the outcome, 0 for success
        // or for instance ECONNREFUSED, which the test below then handles like an immediate
        // failure.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err != 0) {
      last = errno_error(err);
      ::close(fd);
      continue;
    }
    const int one = 1;
    // Turns off Nagle's algorithm, so a short command is not held back until earlier data is
    // acknowledged. The result is ignored because the connection works without it.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Stream s;
    s.fd_ = fd;
    s.timeouts_ = timeouts;
    return s;
  }
  return std::unexpected(std::move(last));
}

NetStatus Stream::start_tls(std::string_view server_name) {
  if (fd_ < 0) return std::unexpected(NetError{NetErrorKind::closed, "the connection is closed"});
  if (!valid_server_name(server_name))
    return std::unexpected(NetError{NetErrorKind::bad_name, std::string(server_name) + " is not a server name"});
  // Built up in a local object and moved into tls_ only at the end, so a failure on the way leaves
  // the stream as it was.
  auto tls = std::make_unique<Tls>();
  ERR_clear_error();
  // Settings are built for every connection so that SSL_CERT_FILE is read
  // as it stands now.
  tls->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!tls->ctx) return std::unexpected(NetError{NetErrorKind::other, openssl_error_text()});
  SSL_CTX* ctx = tls->ctx.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_default_verify_paths(ctx) != 1)
    return std::unexpected(NetError{NetErrorKind::other, openssl_error_text()});
  // Makes a certificate that fails verification end the handshake. A client's default is to carry
  // on regardless.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Whole records and what follows them in one read from the socket,
  // rather than a read for each record's header and one for its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  tls->ssl.reset(SSL_new(ctx));
  if (!tls->ssl) return std::unexpected(NetError{NetErrorKind::other, openssl_error_text()});
  SSL* ssl = tls->ssl.get();
  const std::string name(server_name);
  bool named = false;
  if (is_ip_address(name)) {
    // An address is checked against the certificate's IP entries and is
    // never sent as SNI.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  } else {
    // Two separate jobs: the first sets the name the certificate must match, the second sends the
    // name to the server so that it can choose its certificate.
    named = SSL_set1_host(ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
  }
  if (!named) return std::unexpected(NetError{NetErrorKind::other, openssl_error_text()});
  const BIO_METHOD* method = socket_without_sigpipe();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return std::unexpected(NetError{NetErrorKind::other, openssl_error_text()});
  // BIO_NOCLOSE leaves the descriptor with the Stream. Otherwise freeing the SSL object would
  // close it and close() would do so a second time.
  BIO_set_fd(bio, fd_, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);  // one reference, for both directions
  // SSL_do_handshake fails unless the client or server role has been chosen first.
  SSL_set_connect_state(ssl);
  tls_ = std::move(tls);
  return {};
}

namespace {

// Turns a failed SSL call into a wait (retry) or an error.
enum class Step { again_read, again_write, eof, failed };

// Must directly follow the SSL call that returned ret, as it depends on errno and the error queue.
// error is filled in only when the answer is Step::failed.
Step classify_ssl(SSL* ssl, int ret, NetError& error) {
  const int e = SSL_get_error(ssl, ret);
  switch (e) {
    case SSL_ERROR_WANT_READ: return Step::again_read;
    case SSL_ERROR_WANT_WRITE: return Step::again_write;
    case SSL_ERROR_ZERO_RETURN: return Step::eof;
    case SSL_ERROR_SYSCALL: {
      const int err = errno;
      // An empty queue means that the system call itself tells the story. EPIPE left by
      // send_without_sigpipe becomes broken_pipe, for example, while an errno of 0 means the peer
      // ended without a closing alert.
      if (ERR_peek_error() == 0) {
        error = err == 0 ? NetError{NetErrorKind::unexpected_eof, "the connection ended unexpectedly"}
                         : errno_error(err);
        return Step::failed;
      }
      [[fallthrough]];
    }
    default: {
      const unsigned long code = ERR_peek_error();
      // The same abrupt ending can also arrive as a queued library error, and must give the same
      // kind.
      if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        error = {NetErrorKind::unexpected_eof, "the connection ended unexpectedly"};
        return Step::failed;
      }
      std::string text = openssl_error_text();
      const long verify = SSL_get_verify_result(ssl);
      // Adds the precise reason, as in "certificate verify failed (certificate has expired)".
      if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      error = {NetErrorKind::invalid_tls, std::move(text)};
      return Step::failed;
    }
  }
}

// Waits for the readiness an SSL call that must be retried asked for.
NetStatus wait_for_retry(int fd, Step step, Clock::time_point deadline) {
  // A TLS read can need to write and a TLS write to read, so the wait follows what OpenSSL asked
  // for and not the caller's direction. Anything but again_read waits for writing, so eof and
  // failed must be dealt with beforehand.
  return wait_for(fd, step == Step::again_read ? POLLIN : POLLOUT, deadline);
}

}  // namespace

NetStatus Stream::handshake() {
  if (!tls_ || tls_->handshaken) return {};
  // One read time-out covers all the handshake's round trips, also when a write set it off.
  const auto deadline = deadline_after(timeouts_.read);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(tls_->ssl.get());
    if (r == 1) {
      tls_->handshaken = true;
      return {};
    }
    NetError error;
    const Step step = classify_ssl(tls_->ssl.get(), r, error);
    if (step == Step::eof)
      return std::unexpected(NetError{NetErrorKind::unexpected_eof, "the connection ended unexpectedly"});
    if (step == Step::failed) return std::unexpected(std::move(error));
    if (auto w = wait_for_retry(fd_, step, deadline); !w) return w;
  }
}

NetResult<std::size_t> Stream::read_some(char* data, std::size_t n) {
  if (fd_ < 0) return std::unexpected(NetError{NetErrorKind::closed, "the connection is closed"});
  // Answered without touching the socket. This 0 does not mean the end of the stream, so callers
  // have to ask for at least one byte.
  if (n == 0) return 0;
  if (tls_ && !tls_->handshaken) {
    if (auto h = handshake(); !h) return std::unexpected(h.error());
  }
  // Started after the handshake, which has its own deadline. The first read over TLS can thus take
  // up to two read time-outs.
  const auto deadline = deadline_after(timeouts_.read);
  for (;;) {
    if (!tls_) {
      const ssize_t r = recv(fd_, data, n, MSG_DONTWAIT);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_error(errno));
      if (auto w = wait_for(fd_, POLLIN, deadline); !w) return std::unexpected(w.error());
      continue;
    }
    ERR_clear_error();
    // SSL_read takes its length as an int. A request for 3 GiB is cut to 1 GiB, which is allowed
    // since fewer bytes than asked for may be returned.
    const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    // Tried before any wait, because with read-ahead OpenSSL may already hold the next bytes while
    // poll would see an empty socket.
    const int r = SSL_read(tls_->ssl.get(), data, chunk);
    if (r > 0) return static_cast<std::size_t>(r);
    NetError error;
    const Step step = classify_ssl(tls_->ssl.get(), r, error);
    if (step == Step::eof) return 0;
    if (step == Step::failed) return std::unexpected(std::move(error));
    if (auto w = wait_for_retry(fd_, step, deadline); !w) return std::unexpected(w.error());
  }
}

NetStatus Stream::write_all(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(NetError{NetErrorKind::closed, "the connection is closed"});
  if (tls_ && !tls_->handshaken) {
    if (auto h = handshake(); !h) return h;
  }
  const auto deadline = deadline_after(timeouts_.write);
  // On a time-out or error part of the data may already have gone out, and the caller is not told
  // how much. Sending the same bytes again could therefore repeat some of them.
  while (!bytes.empty()) {
    if (!tls_) {
      const ssize_t r = send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0) {
        // send may take fewer bytes than offered, so the view shrinks by what was accepted and the
        // loop offers the rest.
        bytes.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_error(errno));
      if (auto w = wait_for(fd_, POLLOUT, deadline); !w) return w;
      continue;
    }
    ERR_clear_error();
    const int chunk = bytes.size() > (1u << 30) ? (1 << 30) : static_cast<int>(bytes.size());
    // OpenSSL wants a write that has to be retried repeated with the same buffer and length. bytes
    // changes only after success, so the next round passes exactly the same arguments.
    const int r = SSL_write(tls_->ssl.get(), bytes.data(), chunk);
    if (r > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(r));
      continue;
    }
    NetError error;
    const Step step = classify_ssl(tls_->ssl.get(), r, error);
    if (step == Step::eof) return std::unexpected(NetError{NetErrorKind::closed, "the connection closed"});
    if (step == Step::failed) return std::unexpected(std::move(error));
    if (auto w = wait_for_retry(fd_, step, deadline); !w) return w;
  }
  return {};
}

}  // namespace pelgo::net
