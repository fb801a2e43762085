// remote/imap_client.h: the IMAP protocol client over a buffered stream:
// tags, the command writer, literals, responses up to the tagged answer,
// AUTHENTICATE, APPEND, IDLE and the protocol trace. Blocks the calling
// thread; belongs to one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/net.h"
#include "remote/imap_parser.h"
#include "remote/imap_types.h"

namespace pelgo::imap {

// One argument of a command line.
struct Arg {
  enum class Kind {
    atom,     // written as it is (keywords, sequence sets, flag lists)
    string,   // an atom when safe, else a quoted string, else a literal
    literal,  // always a literal
    secret,   // a string that is never shown in the trace or a sentence
  };
  Kind kind = Kind::atom;
  std::string text;
};

inline Arg atom(std::string text) { return {Arg::Kind::atom, std::move(text)}; }
inline Arg str(std::string text) { return {Arg::Kind::string, std::move(text)}; }
inline Arg literal(std::string text) { return {Arg::Kind::literal, std::move(text)}; }
inline Arg secret(std::string text) { return {Arg::Kind::secret, std::move(text)}; }

// How a string argument goes on the wire: as an atom, quoted, or as a
// literal (CR, LF, 8-bit bytes, or too long to quote). Empty when it can
// not be sent at all (NUL).
enum class StringForm { atom, quoted, literal, impossible };
StringForm string_form(std::string_view text);

// Which untagged responses an answer keeps; the others are read, counted
// against the answer's budget and dropped.
class Keep {
 public:
  static constexpr Keep all() { return Keep(~0u); }
  static constexpr Keep none() { return Keep(0u); }
  constexpr Keep(std::initializer_list<Untagged::Kind> kinds) {
    for (const Untagged::Kind k : kinds) bits_ |= bit(k);
  }
  constexpr bool has(Untagged::Kind k) const { return (bits_ & bit(k)) != 0; }

 private:
  constexpr explicit Keep(unsigned bits) : bits_(bits) {}
  static constexpr unsigned bit(Untagged::Kind k) { return 1u << static_cast<unsigned>(k); }
  unsigned bits_ = 0;
};

// Takes a command's FETCH responses as they come, in their order, in
// place of its Completion keeping them: `line` is offered each one-line
// untagged response first (the view lasts for the call; false leaves it
// to the parser), `parsed` gets the FETCH responses the parser read.
// Never used while the trace is on.
struct FetchReader {
  std::function<bool(std::string_view line)> line;
  std::function<void(FetchData&& fetch)> parsed;
};

// A command's answer: the untagged responses kept from those that came
// before the tagged OK (unsolicited ones included), and that OK.
struct Completion {
  std::vector<Untagged> untagged;
  StatusText status;
};

class ImapClient {
 public:
  ImapClient() = default;
  explicit ImapClient(net::BufferedStream io);

  // Reads the greeting; its text may say anything. BYE is a failure.
  ImapResult<StatusText> read_greeting();

  // Sends the command with the next tag and reads through its tagged
  // answer. NO and BAD become failures of those kinds. An answer past the
  // budget closes the connection and fails as lost.
  ImapResult<Completion> command(std::string_view name, std::vector<Arg> args = {}, Keep keep = Keep::all(),
                                 const FetchReader* reader = nullptr);
  // Sends `name args` and then `then_name then_args` (atoms only) before
  // reading either answer, then reads both in order: two commands in one
  // round trip. The second answer is read whatever the first (NO and BAD
  // included); when the connection breaks, both fail. `meanwhile` runs
  // once both are on their way, before anything is read: work of the
  // caller's own while the server answers.
  std::pair<ImapResult<Completion>, ImapResult<Completion>> command_then(
      std::string_view name, std::vector<Arg> args, Keep keep, std::string_view then_name,
      std::vector<Arg> then_args, Keep then_keep, const FetchReader* then_reader = nullptr,
      const std::function<void()>& meanwhile = {});

  // Sends LOGOUT and drains its answer for at most `within` in all, however
  // slowly the server sends; what it says, or that it is silent, is ignored.
  void logout(std::chrono::milliseconds within);

  // AUTHENTICATE mechanism: each continuation's decoded challenge goes to
  // `answer`, whose bytes are sent base64-encoded on one line.
  ImapResult<Completion> authenticate(std::string_view mechanism,
                                      const std::function<std::string(std::string_view)>& answer);

  // APPEND mailbox [(flags)] message. A server that answers before asking
  // for the message fails with kind append_not_taken.
  ImapResult<Completion> append(std::string_view mailbox, const std::vector<std::string>& flags,
                                std::string_view message);

  // IDLE in three steps: start (untagged answers before the continuation
  // are returned), one untagged response at a time within the stream's
  // read time-out, and DONE through the tagged answer.
  ImapResult<std::vector<Untagged>> idle_start();
  ImapResult<Untagged> idle_next();
  ImapResult<Completion> idle_done();

  // What each later answer may hold (answer_budget_bytes unless set).
  void set_answer_budget(std::size_t bytes) { budget_bytes_ = bytes; }

  // Trace lines go to standard error as "C: …" and "S: …"; secrets never.
  void set_trace(bool on);
  bool tracing() const { return trace_on_; }

  net::BufferedStream& io() { return io_; }
  net::Stream& stream() { return io_.stream(); }

 private:
  std::string next_tag();
  // A new answer: its budget starts full and it keeps what `keep` names.
  void begin_answer(Keep keep, const FetchReader* reader = nullptr);
  void take_untagged(Untagged&& u, Completion& into);
  ImapResult<Response> read_response();
  // Offers the next response to the reader when it is one whole line;
  // true when the reader took it.
  ImapResult<bool> offer_line();
  ImapResult<Completion> finish(const std::string& tag, Completion done, bool bye_expected);
  // Writes the tag, name and args, answering literal requests; unflushed,
  // the line waits in the buffer for the next command's.
  ImapResult<void> send_command(const std::string& tag, std::string_view name, const std::vector<Arg>& args,
                                Completion& seen, bool flush = true);
  ImapResult<void> wait_continuation(const std::string& tag, Completion& seen, bool for_append);
  void trace_sent(std::string_view line);

  net::BufferedStream io_;
  unsigned next_tag_ = 1;
  bool trace_on_ = false;
  std::function<void(std::string_view)> trace_in_;
  std::string idle_tag_;
  std::size_t budget_bytes_ = answer_budget_bytes;
  AnswerBudget budget_;
  Keep keep_ = Keep::all();
  const FetchReader* reader_ = nullptr;
};

}  // namespace pelgo::imap
