// remote/imap_parser.h: framing and parsing of IMAP server responses.
// A response is read whole (its lines and the literals inside them, bytes
// as on the wire) and then parsed; each literal is copied once.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "remote/imap_types.h"

namespace pelgo::imap {

constexpr std::size_t max_line_bytes = 16u << 20;     // one line between literals
constexpr std::size_t max_literal_bytes = 1u << 30;   // one literal

// What one command's answer may hold in all: every byte read for it,
// literals included, and a charge for each untagged response, which costs
// memory beyond its bytes once parsed.
constexpr std::size_t answer_budget_bytes = 256u << 20;
constexpr std::size_t untagged_charge_bytes = 1024;

struct AnswerBudget {
  std::size_t left = answer_budget_bytes;
  bool spent = false;  // once set, the connection is no longer usable
  bool take(std::size_t n) {
    if (n > left) {
      spent = true;
      left = 0;
      return false;
    }
    left -= n;
    return true;
  }
};

// The failure of an answer past its budget: the connection is given up.
ImapFailure over_budget();

// The size of the literal that ends this line ("… {123}\r\n" or "~{123}"),
// or none. A count past max_literal_bytes is reported as such.
std::optional<std::size_t> literal_at_end(std::string_view line, bool* too_large = nullptr);

// A status response ("a4 NO …", "* OK …") or a continuation: free text to
// the line end, even when it ends in what looks like a literal's count.
bool is_text_line(std::string_view line);

// Reads one whole response from a source with read_line(max) and
// read_exact_into(out, n) (a net::BufferedStream, or bytes in memory).
// `trace`, when set, gets each line without its line end; literal bodies
// are left out of it.
// With a budget, the lines and literals are taken from it, and a literal
// that would overdraw it is not read at all.
template <class Source>
ImapResult<std::string> read_response_wire(Source& source,
                                           const std::function<void(std::string_view)>* trace = nullptr,
                                           AnswerBudget* budget = nullptr) {
  std::string wire;
  for (bool first = true;; first = false) {
    const std::size_t longest = budget ? std::min(max_line_bytes, budget->left) : max_line_bytes;
    auto line = source.read_line(longest);
    if (!line) {
      if (budget && longest < max_line_bytes && line.error().kind == net::NetErrorKind::line_too_long) {
        budget->take(longest + 1);
        return std::unexpected(over_budget());
      }
      return std::unexpected(from_net(line.error()));
    }
    if (budget && !budget->take(line->size())) return std::unexpected(over_budget());
    wire += *line;
    if (trace && *trace) {
      std::string_view shown = *line;
      while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
      (*trace)(shown);
    }
    if (first && is_text_line(*line)) return wire;
    bool too_large = false;
    const auto n = literal_at_end(*line, &too_large);
    if (too_large) return imap_fail(ImapFailure::Kind::parse, "Unexpected Response: a literal was too large");
    if (!n) return wire;
    if (budget && !budget->take(*n)) return std::unexpected(over_budget());
    if (auto r = source.read_exact_into(wire, *n); !r) return std::unexpected(from_net(r.error()));
  }
}

// Parses one framed response. Fails with kind `parse` and the client's
// sentence ("Unable to parse status response" for a broken tagged line,
// "Unexpected Response: …" for the rest).
ImapResult<Response> parse_response(std::string_view wire);

// A FETCH response of a UID and FLAGS and nothing else, on one line
// ("* 12 FETCH (UID 40 FLAGS (\Seen $Junk))"), read in place: what
// parse_response reads from it, or false for every other form (which
// parse_response then reads, or refuses). The views point into `line`.
struct FlagsFetch {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::string_view> flags;  // inside the parentheses, one blank between flags
};
bool read_flags_fetch(std::string_view line, FlagsFetch& out);

// Each flag of a flag list's inside as read_flags_fetch gives it.
template <class Each>
void for_each_flag(std::string_view inside, const Each& each) {
  while (!inside.empty()) {
    const std::size_t blank = inside.find(' ');
    each(inside.substr(0, blank));
    if (blank == std::string_view::npos) break;
    inside.remove_prefix(blank + 1);
  }
}

// Turns a response into readable text for sentences: at most 200 bytes,
// valid UTF-8, line ends dropped.
std::string render_for_text(std::string_view wire);

}  // namespace pelgo::imap
