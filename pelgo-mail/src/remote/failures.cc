/*
 * Turns a failed IMAP command into a sentence for the user and a kind for the caller to act on.
 * imap_error_text picks the sentence. classify_imap_failure takes that sentence and sorts the
 * failure into refused, later or failed, and classify_append_failure carries the result over to
 * appends, with one extra kind of its own. Nothing is stored between calls.
 */
#include <algorithm>

#include "remote/remote.h"
#include "util/ascii.h"

namespace pelgo {

namespace {

using imap::ImapFailure;
using net::NetErrorKind;

constexpr std::string_view refused_request = "The server refused the request.";
constexpr std::string_view connection_lost = "The connection to the server was lost. Mail will try again.";
constexpr std::string_view stopped_answering = "The server stopped answering. Mail will try again.";
// The client's own text for these quotes the server's line.
constexpr std::string_view unreadable_answer = "The server sent an answer Mail could not read. Mail will try again.";

// Empty text counts as blank too, so a bare NO gets the fixed sentence and not "The server said: "
// with nothing after it.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; });
}

}  // namespace

std::string imap_error_text(const ImapFailure& f) {
  switch (f.kind) {
    case ImapFailure::Kind::bad:
    case ImapFailure::Kind::no:
      if (blank(f.text)) return std::string(refused_request);
      return "The server said: " + f.text;
    case ImapFailure::Kind::lost: return std::string(connection_lost);
    case ImapFailure::Kind::io:
      switch (f.io_kind) {
        case NetErrorKind::reset:
        case NetErrorKind::broken_pipe:
        case NetErrorKind::unexpected_eof:
        case NetErrorKind::closed: return std::string(connection_lost);
        case NetErrorKind::timed_out: return std::string(stopped_answering);
        case NetErrorKind::invalid_tls: return "The secure connection failed: " + f.text;
        default: return f.text;
      }
    case ImapFailure::Kind::parse:
    case ImapFailure::Kind::unexpected: return std::string(unreadable_answer);
    default: return f.text;
  }
}

// The order of the tests decides. BAD is refused whatever its text, anything else but NO is
// failed, and for a NO the parsed code is looked at before the words, so "[READ-ONLY] try again"
// is refused.
RemoteFailure classify_imap_failure(const ImapFailure& f) {
  using K = RemoteFailure::Kind;
  const std::string sentence = imap_error_text(f);
  if (f.kind == ImapFailure::Kind::bad) return {K::refused, sentence};
  if (f.kind != ImapFailure::Kind::no) return {K::failed, sentence};
  if (f.code && (f.code->name == "READ-ONLY" || f.code->name == "TRYCREATE")) return {K::refused, sentence};
  const std::string text = ascii_lower(f.text);
  // RFC 5530's codes are not the client's own, so they lead the text.
  for (const char* code : {"[unavailable]", "[inuse]", "[limit]", "[overquota]", "[serverbug]", "[throttled]"})
    if (text.starts_with(code)) return {K::later, sentence};
  // These match anywhere in the lowered text, and the cut-off words cover several endings:
  // "temporar" finds both "temporary" and "temporarily".
  for (const char* word : {"try again", "temporar", "throttl", "too many", "server unavailable", "busy"})
    if (text.find(word) != std::string::npos) return {K::later, sentence};
  return {K::refused, sentence};
}

AppendFailure classify_append_failure(const ImapFailure& f) {
  // Has to come first, since the general classifier would call this kind failed.
  if (f.kind == ImapFailure::Kind::append_not_taken)
    return {AppendFailure::Kind::not_taken, std::string(copy_not_taken_sentence)};
  const RemoteFailure r = classify_imap_failure(f);
  switch (r.kind) {
    case RemoteFailure::Kind::refused: return {AppendFailure::Kind::refused, r.sentence};
    case RemoteFailure::Kind::later: return {AppendFailure::Kind::later, r.sentence};
    case RemoteFailure::Kind::failed: break;
  }
  return {AppendFailure::Kind::failed, r.sentence};
}

}  // namespace pelgo
