// Frames and parses arbitrary server bytes: responses one after another,
// as the client reads them from a stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remote/imap_parser.h"
#include "remote/remote.h"

namespace {

// The bytes of one test input, read the way a BufferedStream reads.
class MemorySource {
 public:
  // The view borrows the caller's bytes, so the source must not outlive the buffer it was built
  // from.
  explicit MemorySource(std::string_view data) : data_(data) {}
  pelgo::net::NetResult<std::string> read_line(std::size_t max) {
    // Bytes without a line feed count as a closed stream: a last partial line is never handed out
    // and stays in data_.
    const auto lf = data_.find('\n');
    if (lf == std::string_view::npos) return std::unexpected(pelgo::net::NetError{pelgo::net::NetErrorKind::closed, "end"});
    // The limit includes the line feed: "ab\n" is 3 bytes and needs a max of at least 3. Nothing
    // is consumed on this failure.
    if (lf + 1 > max) return std::unexpected(pelgo::net::NetError{pelgo::net::NetErrorKind::line_too_long, "long"});
    std::string line(data_.substr(0, lf + 1));
    data_.remove_prefix(lf + 1);
    return line;
  }
  pelgo::net::NetStatus read_exact_into(std::string& out, std::size_t n) {
    // Checked before appending, so a literal that is cut short leaves both out and data_ as they
    // were.
    if (n > data_.size()) return std::unexpected(pelgo::net::NetError{pelgo::net::NetErrorKind::closed, "end"});
    out.append(data_.substr(0, n));
    data_.remove_prefix(n);
    return {};
  }

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  // The cap bounds the work one input can cause when it holds very many tiny responses.
  for (int i = 0; i < 64; ++i) {
    auto wire = pelgo::imap::read_response_wire(source);
    // A framing failure ends the run, because the start of the next response is no longer known.
    if (!wire) {
      (void)pelgo::imap_error_text(wire.error());
      break;
    }
    auto parsed = pelgo::imap::parse_response(*wire);
    // Framing has already consumed this whole response, so a parse failure does not stop the next
    // one from being read.
    if (!parsed) {
      (void)pelgo::classify_imap_failure(parsed.error());
      continue;
    }
    if (auto* u = std::get_if<pelgo::imap::Untagged>(&*parsed)) {
      if (u->kind == pelgo::imap::Untagged::Kind::list) {
        (void)pelgo::remote_folders_from_list({u->list});
        (void)pelgo::decode_mailbox_name(u->list.name);
      }
      if (u->fetch && u->fetch->internal_date) (void)pelgo::imap::internal_date_ms(*u->fetch->internal_date);
      if (u->status.code && !u->status.code->set.empty()) (void)pelgo::imap::expand_set(u->status.code->set, 1000);
    }
  }
  return 0;
}
