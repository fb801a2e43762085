/*
 * Puts a read and a write buffer around a stream. Received bytes wait in in_, with start_ marking
 * the first unread one, and reads take from there before asking the stream for more. Written bytes
 * gather in out_ until the buffer size is reached or flush is called. Reading does not flush, so a
 * caller must flush a request before waiting for its answer.
 */
#include <algorithm>
#include <cstring>

#include "net/net.h"

namespace pelgo::net {

namespace {
NetError closed_error() { return {NetErrorKind::closed, "the connection closed"}; }
constexpr std::size_t direct_chunk = 1 << 20;
}  // namespace

// With a size of zero, fill would ask for no bytes and never make progress.
BufferedStream::BufferedStream(Stream stream, std::size_t buffer_size)
    : stream_(std::move(stream)), buffer_size_(buffer_size == 0 ? 8192 : buffer_size) {}

NetStatus BufferedStream::fill() {
  if (start_ == in_.size()) {
    in_.clear();
    start_ = 0;
  } else if (start_ > in_.size() / 2) {
    // Moving the unread rest invalidates views that peek_line returned earlier. It waits until
    // over half is consumed, so fewer bytes are moved than freed.
    in_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = in_.size();
  in_.resize(old + buffer_size_);
  auto got = stream_.read_some(in_.data() + old, buffer_size_);
  in_.resize(old + (got ? *got : 0));
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return std::unexpected(closed_error());
  return {};
}

NetResult<std::string_view> BufferedStream::peek_line(std::size_t max_line) {
  std::size_t scanned = 0;  // bytes already known to hold no line feed
  for (;;) {
    const char* begin = in_.data() + start_;
    const std::size_t have = in_.size() - start_;
    if (const void* lf = std::memchr(begin + scanned, '\n', have - scanned)) {
      const std::size_t len = static_cast<const char*>(lf) - begin + 1;
      if (len > max_line) return std::unexpected(NetError{NetErrorKind::line_too_long, "a line was too long"});
      return std::string_view(begin, len);
    }
    scanned = have;
    // Checked before each fill, so input without a line feed cannot grow the buffer without limit.
    if (have > max_line) return std::unexpected(NetError{NetErrorKind::line_too_long, "a line was too long"});
    if (auto f = fill(); !f) return std::unexpected(f.error());
  }
}

NetResult<std::string> BufferedStream::read_line(std::size_t max_line) {
  auto line = peek_line(max_line);
  if (!line) return std::unexpected(line.error());
  std::string out(*line);
  start_ += out.size();
  return out;
}

NetStatus BufferedStream::read_exact_into(std::string& out, std::size_t n) {
  const std::size_t take = std::min(n, buffered());
  out.append(in_, start_, take);
  start_ += take;
  std::size_t left = n - take;
  while (left > 0) {
    // The buffer is empty at this point, so bypassing it keeps the bytes in order. Smaller
    // remainders go through fill, which may also pick up bytes for the next read.
    if (left >= buffer_size_) {
      // Large literals go straight into their destination.
      const std::size_t chunk = std::min(left, direct_chunk);
      const std::size_t old = out.size();
      out.resize(old + chunk);
      auto got = stream_.read_some(out.data() + old, chunk);
      out.resize(old + (got ? *got : 0));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(closed_error());
      left -= *got;
      continue;
    }
    if (auto f = fill(); !f) return f;
    const std::size_t part = std::min(left, buffered());
    out.append(in_, start_, part);
    start_ += part;
    left -= part;
  }
  return {};
}

NetResult<std::string> BufferedStream::read_exact(std::size_t n) {
  std::string out;
  out.reserve(std::min(n, direct_chunk));
  if (auto r = read_exact_into(out, n); !r) return std::unexpected(r.error());
  return out;
}

NetStatus BufferedStream::write(std::string_view bytes) {
  out_.append(bytes);
  if (out_.size() >= buffer_size_) return flush();
  return {};
}

NetStatus BufferedStream::flush() {
  if (out_.empty()) return {};
  auto r = stream_.write_all(out_);
  // Cleared even when the write failed, so the same bytes are not sent twice.
  out_.clear();
  return r;
}

void BufferedStream::discard_buffered() {
  in_.clear();
  start_ = 0;
}

}  // namespace pelgo::net
