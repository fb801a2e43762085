// remote/imap_parser.h: framing and parsing of IMAP server responses.
// A response is read whole (its lines and the literals inside them, bytes
// as on the wire) and then parsed; each literal is copied once.
#pragma once

#include <charconv>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "remote/imap_types.h"

namespace pelgo::imap {

constexpr std::size_t max_line_bytes = 16u << 20;     // one line between literals
constexpr std::size_t max_literal_bytes = 1u << 30;   // one literal

// The size of the literal that ends this line ("… {123}\r\n" or "~{123}"),
// or none. A count past max_literal_bytes is reported as such.
std::optional<std::size_t> literal_at_end(std::string_view line, bool* too_large = nullptr);

// Reads one whole response from a source with read_line(max) and
// read_exact_into(out, n) (a net::BufferedStream, or bytes in memory).
// `trace`, when set, gets each line without its line end; literal bodies
// are left out of it.
template <class Source>
ImapResult<std::string> read_response_wire(Source& source,
                                           const std::function<void(std::string_view)>* trace = nullptr) {
  std::string wire;
  for (;;) {
    auto line = source.read_line(max_line_bytes);
    if (!line) return std::unexpected(from_net(line.error()));
    wire += *line;
    if (trace && *trace) {
      std::string_view shown = *line;
      while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
      (*trace)(shown);
    }
    bool too_large = false;
    const auto n = literal_at_end(*line, &too_large);
    if (too_large) return imap_fail(ImapFailure::Kind::parse, "Unexpected Response: a literal was too large");
    if (!n) return wire;
    if (auto r = source.read_exact_into(wire, *n); !r) return std::unexpected(from_net(r.error()));
  }
}

// Parses one framed response. Fails with kind `parse` and the client's
// sentence ("Unable to parse status response" for a broken tagged line,
// "Unexpected Response: …" for the rest).
ImapResult<Response> parse_response(std::string_view wire);

// Turns a response into readable text for sentences: at most 200 bytes,
// valid UTF-8, line ends dropped.
std::string render_for_text(std::string_view wire);

}  // namespace pelgo::imap
