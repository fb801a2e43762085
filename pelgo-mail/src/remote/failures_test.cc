/*
 * Pins the sentence and the kind that each sort of IMAP failure leads to. Failures are made in two
 * ways: answered runs a real server line through the parser, while io and the literals fill in an
 * ImapFailure by hand. The table then sends each one through imap_error_text and
 * classify_imap_failure, and the last test covers the extra kind that appends have.
 */
#include <gtest/gtest.h>

#include "remote/imap_parser.h"
#include "remote/remote.h"

namespace pelgo {
namespace {

using imap::ImapFailure;
using K = RemoteFailure::Kind;
using net::NetErrorKind;

// A tagged completion as the client reads it off the wire.
ImapFailure answered(const std::string& line) {
  // The line is given without its line end, which is added here. It must parse as a tagged
  // completion, because std::get throws on any other response.
  auto r = imap::parse_response(line + "\r\n");
  EXPECT_TRUE(r) << line;
  const auto& t = std::get<imap::Tagged>(*r);
  // Every status but NO becomes bad, so this helper is meant for NO and BAD lines only.
  return ImapFailure{.kind = t.status.status == imap::Status::no ? ImapFailure::Kind::no : ImapFailure::Kind::bad,
                     .code = t.status.code,
                     .text = t.status.text};
}

// The default text is a marker: kinds with a fixed sentence must not let "system words" through,
// and the exact comparison would show it if they did.
ImapFailure io(NetErrorKind kind, std::string text = "system words") {
  return ImapFailure{.kind = ImapFailure::Kind::io, .text = std::move(text), .io_kind = kind};
}

// The cases come in groups: words and codes that mean later, then what overrides or narrowly
// misses them, then failures of the connection, then answers that could not be understood.
TEST(ImapFailures, ClassesAndSentences) {
  struct Case {
    const char* what;
    ImapFailure failure;
    K kind;
    std::string sentence;
  };
  // The expected sentences show where a code ends up. READ-ONLY and TRYCREATE are taken out of the
  // text and found in the code field, while [UNAVAILABLE], [INUSE] and [OVERQUOTA] stay at the
  // front of the text. That is why the classifier looks in both places. A code counts only at the
  // very start and with its closing bracket, so "[inuse locked" and " [INUSE] x" are plain
  // refusals.
  const Case cases[] = {
      {"unavailable code in capitals", answered("a1 NO [UNAVAILABLE] Backend down"), K::later,
       "The server said: [UNAVAILABLE] Backend down"},
      {"try again in mixed case", answered("a1 NO Please Try Again soon"), K::later,
       "The server said: Please Try Again soon"},
      {"busy in capitals", answered("a1 NO Mailbox BUSY"), K::later, "The server said: Mailbox BUSY"},
      {"temporary", answered("a1 NO temporary failure"), K::later, "The server said: temporary failure"},
      {"overquota", answered("a1 NO [OVERQUOTA] Quota exceeded"), K::later,
       "The server said: [OVERQUOTA] Quota exceeded"},
      {"inuse", answered("a1 NO [INUSE] locked"), K::later, "The server said: [INUSE] locked"},
      {"read-only beats try again", answered("a1 NO [READ-ONLY] try again"), K::refused,
       "The server said: try again"},
      {"trycreate beats try again", answered("a1 NO [TRYCREATE] try again"), K::refused,
       "The server said: try again"},
      {"bad with try again", answered("a1 BAD try again"), K::refused, "The server said: try again"},
      {"empty no", answered("a1 NO"), K::refused, "The server refused the request."},
      {"blank no", answered("a1 NO    "), K::refused, "The server refused the request."},
      {"code without its bracket", answered("a1 NO [inuse locked"), K::refused,
       "The server said: [inuse locked"},
      {"white space before the code", ImapFailure{.kind = ImapFailure::Kind::no, .text = " [INUSE] x"}, K::refused,
       "The server said:  [INUSE] x"},
      {"plain refusal", answered("a1 NO Mailbox doesn't exist"), K::refused,
       "The server said: Mailbox doesn't exist"},
      {"read time-out", io(NetErrorKind::timed_out), K::failed, "The server stopped answering. Mail will try again."},
      {"reset", io(NetErrorKind::reset), K::failed, "The connection to the server was lost. Mail will try again."},
      {"broken pipe", io(NetErrorKind::broken_pipe), K::failed,
       "The connection to the server was lost. Mail will try again."},
      {"tls eof", io(NetErrorKind::unexpected_eof), K::failed,
       "The connection to the server was lost. Mail will try again."},
      {"lost", ImapFailure{.kind = ImapFailure::Kind::lost}, K::failed,
       "The connection to the server was lost. Mail will try again."},
      {"tls", io(NetErrorKind::invalid_tls, "certificate verify failed (certificate has expired)"), K::failed,
       "The secure connection failed: certificate verify failed (certificate has expired)"},
      {"other io", io(NetErrorKind::other, "Network is unreachable"), K::failed, "Network is unreachable"},
      {"bye", ImapFailure{.kind = ImapFailure::Kind::bye, .text = "Bye Response: shutting down"}, K::failed,
       "Bye Response: shutting down"},
      // The server's own line never becomes the user's sentence.
      {"parse", imap::parse_response("a1 WHAT\r\n").error(), K::failed,
       "The server sent an answer Mail could not read. Mail will try again."},
      {"unparsable line", imap::parse_response("* 2 FETCH (UID 7 FLAGS (\\Seen\r\n").error(), K::failed,
       "The server sent an answer Mail could not read. Mail will try again."},
      {"unexpected", ImapFailure{.kind = ImapFailure::Kind::unexpected, .text = "Unexpected Response: + go on"},
       K::failed, "The server sent an answer Mail could not read. Mail will try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(imap_error_text(c.failure), c.sentence);
    const RemoteFailure r = classify_imap_failure(c.failure);
    EXPECT_EQ(r.kind, c.kind);
    // The classifier must pass on the same sentence that imap_error_text gives, so both are held
    // to one expected text.
    EXPECT_EQ(r.sentence, c.sentence);
  }
}

TEST(ImapFailures, AppendNotTaken) {
  const ImapFailure not_taken{.kind = ImapFailure::Kind::append_not_taken, .text = "Could not append mail to mailbox"};
  // The general text function keeps the client's own words for this kind; only the append
  // classifier swaps in the fixed sentence checked below.
  EXPECT_EQ(imap_error_text(not_taken), "Could not append mail to mailbox");
  const AppendFailure a = classify_append_failure(not_taken);
  EXPECT_EQ(a.kind, AppendFailure::Kind::not_taken);
  EXPECT_EQ(a.sentence, "The server did not take the copy.");
  // The other kinds map one to one from the general classifier, and one example of each is enough:
  // a code for later, BAD for refused and a time-out for failed.
  EXPECT_EQ(classify_append_failure(answered("a1 NO [OVERQUOTA] full")).kind, AppendFailure::Kind::later);
  EXPECT_EQ(classify_append_failure(answered("a1 BAD no")).kind, AppendFailure::Kind::refused);
  EXPECT_EQ(classify_append_failure(io(NetErrorKind::timed_out)).kind, AppendFailure::Kind::failed);
}

}  // namespace
}  // namespace pelgo
