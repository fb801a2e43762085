// net/net.h: a TCP connection with optional TLS, every connect, read and
// write bounded by a deadline; and a buffered line reader over it. Used by
// the IMAP and SMTP clients. A stream belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelgo::net {

// What went wrong, as callers must tell it apart: a time-out is worded
// differently from a lost connection, and both from bad TLS data.
enum class NetErrorKind {
  resolve_failed,  // the resolver failed; text is its description
  no_address,      // the resolver gave no address
  refused,         // every address refused; the last failure decides
  timed_out,       // a connect, read or write deadline passed
  closed,          // the peer ended the stream where more was awaited
  reset,           // connection reset or aborted by the peer
  broken_pipe,     // written after the peer went away
  unexpected_eof,  // the TLS stream ended without its closing alert
  invalid_tls,     // handshake, certificate or record failure
  bad_name,        // not usable as a TLS server name
  line_too_long,   // a line past the reader's limit
  other,           // text is the system's description
};

struct NetError {
  NetErrorKind kind = NetErrorKind::other;
  std::string text;  // the system's or the TLS layer's own words
};

template <class T>
using NetResult = Expected<T, NetError>;
using NetStatus = Expected<void, NetError>;

struct Timeouts {
  std::chrono::milliseconds connect{15000};  // for each resolved address
  std::chrono::milliseconds read{30000};
  std::chrono::milliseconds write{60000};
};

// True for a DNS name or an IP address (v4 or v6) written as one.
bool valid_server_name(std::string_view host);
bool is_ip_address(std::string_view host);

// One TCP connection, plain or TLS. Move-only; closing is dropping it.
class Stream {
 public:
  // Resolves host and tries each address in the resolver's order; the
  // first that connects wins. Blocks up to timeouts.connect per address.
  static NetResult<Stream> connect(std::string_view host, std::uint16_t port, const Timeouts& timeouts);
  // Takes over a connected socket (servers in tests, accepted sockets).
  static Stream adopt(int fd, const Timeouts& timeouts);

  Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Puts TLS (1.2 or 1.3) over the connection, verifying the server's
  // certificate against the system's trust store (SSL_CERT_FILE honoured)
  // for server_name. The handshake runs on the first read or write, or on
  // handshake(); its failure is invalid_tls. Fails at once with bad_name
  // or the TLS layer's words when the client cannot be set up.
  NetStatus start_tls(std::string_view server_name);
  NetStatus handshake();

  // Reads what is there, at most n bytes, waiting up to the read time-out;
  // 0 means the peer ended the stream.
  NetResult<std::size_t> read_some(char* data, std::size_t n);
  // Writes everything, within the write time-out for the whole call.
  NetStatus write_all(std::string_view bytes);

  void set_read_timeout(std::chrono::milliseconds t) { timeouts_.read = t; }
  void set_write_timeout(std::chrono::milliseconds t) { timeouts_.write = t; }
  std::chrono::milliseconds read_timeout() const { return timeouts_.read; }
  bool is_open() const { return fd_ >= 0; }
  bool is_tls() const { return tls_ != nullptr; }
  void close();

 private:
  struct Tls;
  int fd_ = -1;
  Timeouts timeouts_;
  std::unique_ptr<Tls> tls_;
};

// A stream with a read buffer: lines (through LF) and exact byte counts,
// and a write buffer flushed explicitly or when it fills.
class BufferedStream {
 public:
  BufferedStream() = default;
  explicit BufferedStream(Stream stream, std::size_t buffer_size = 8192);

  // The next line including its CR LF or LF. The end of the stream before
  // a line feed is `closed`. A line longer than max_line is line_too_long.
  NetResult<std::string> read_line(std::size_t max_line = 1 << 20);
  // The same line left in the buffer: the view lasts until the next read,
  // and skip(view.size()) takes it.
  NetResult<std::string_view> peek_line(std::size_t max_line = 1 << 20);
  void skip(std::size_t n) { start_ += std::min(n, buffered()); }
  // Exactly n bytes (a literal); linear in n whatever the buffer size.
  NetResult<std::string> read_exact(std::size_t n);
  // Appends exactly n bytes to out.
  NetStatus read_exact_into(std::string& out, std::size_t n);

  NetStatus write(std::string_view bytes);
  NetStatus flush();

  // Drops bytes read ahead but not taken (before a TLS upgrade).
  void discard_buffered();
  std::size_t buffered() const { return in_.size() - start_; }
  Stream& stream() { return stream_; }

 private:
  NetStatus fill();
  Stream stream_;
  std::size_t buffer_size_ = 8192;
  std::string in_;
  std::size_t start_ = 0;
  std::string out_;
};

}  // namespace pelgo::net
