/*
 * Sends tagged IMAP commands over a buffered stream and reads each answer up to the line that
 * carries the command's tag. Before an answer is read, begin_answer sets what the reading steps
 * share: the memory budget, the kinds of untagged response to keep and an optional reader for
 * FETCH data. send_command may itself read while it waits to send a literal, and what it collects
 * is passed on to finish. IDLE is split over idle_start, idle_next and idle_done, which must be
 * called in that order and share idle_tag_.
 */
#include "remote/imap_client.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "remote/imap_parser.h"
#include "util/codec.h"

namespace pelgo::imap {

namespace {

// A string of up to 1024 bytes may go out in quotes; a longer one becomes a literal unless it can
// go bare.
constexpr std::size_t longest_quoted = 1024;
constexpr std::string_view hidden = "(hidden)";

// Tells whether a character may stand in a string without quotes. Space, control characters, DEL
// and bytes above it may not, nor may those with a meaning in IMAP syntax; "]" is allowed.
bool astring_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': return false;
    default: return true;
  }
}

// The line is put together first and written under one lock shared by all clients, so traces from
// several threads do not mix within a line.
void write_trace(std::string_view prefix, std::string_view line) {
  static std::mutex mu;
  std::string out(prefix);
  out.append(line);
  out += '\n';
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Escapes only the quote and the backslash: a"b becomes "a\"b". Line breaks, NUL and 8-bit bytes
// must be ruled out beforehand, as string_form does.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Whatever is not NO comes out as BAD, so callers have to deal with OK first.
ImapFailure completion_failure(const StatusText& st) {
  return ImapFailure{.kind = st.status == Status::no ? ImapFailure::Kind::no : ImapFailure::Kind::bad,
                     .code = st.code,
                     .text = st.text};
}

std::string render_char(char c) {
  if (c == '\0') return "\\0";
  return std::string(1, c);
}

}  // namespace

// Picks the simplest form the bytes allow: INBOX goes bare, "Sent Items" needs quotes, and a name
// with an umlaut becomes a literal. Empty text has to be quoted, since a bare string needs at
// least one character.
StringForm string_form(std::string_view text) {
  bool atom_ok = !text.empty();
  bool quoted_ok = text.size() <= longest_quoted;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // NUL fits none of the forms this function may choose, so nothing after it matters.
    if (u == 0) return StringForm::impossible;
    if (u >= 0x80 || c == '\r' || c == '\n') quoted_ok = false;
    if (!astring_char(c)) atom_ok = false;
  }
  if (atom_ok) return StringForm::atom;
  return quoted_ok ? StringForm::quoted : StringForm::literal;
}

ImapClient::ImapClient(net::BufferedStream io) : io_(std::move(io)) {}

void ImapClient::set_trace(bool on) {
  trace_on_ = on;
  if (on) {
    trace_in_ = [](std::string_view line) { write_trace("S: ", line); };
  } else {
    trace_in_ = nullptr;
  }
}

void ImapClient::trace_sent(std::string_view line) {
  if (trace_on_) write_trace("C: ", line);
}

std::string ImapClient::next_tag() { return "a" + std::to_string(next_tag_++); }

// Gives every answer a full budget, so a large one does not eat into the next. Only the pointer to
// the reader is stored, so the reader has to live until the answer is complete.
void ImapClient::begin_answer(Keep keep, const FetchReader* reader) {
  budget_ = AnswerBudget{.left = budget_bytes_};
  keep_ = keep;
  reader_ = reader;
}

// FETCH data goes to the reader, if there is one, whatever keep_ says. The rest is stored only if
// its kind was asked for, and dropped otherwise.
void ImapClient::take_untagged(Untagged&& u, Completion& into) {
  if (reader_ && u.kind == Untagged::Kind::fetch && u.fetch) {
    reader_->parsed(std::move(*u.fetch));
    return;
  }
  if (keep_.has(u.kind)) into.untagged.push_back(std::move(u));
}

// Lets the reader handle a FETCH line straight from the buffer, without parsing. True means the
// line is used up; false means it is still in the buffer and read_response must take it.
ImapResult<bool> ImapClient::offer_line() {
  // Lines read in place would not show up in the trace, so tracing sends everything through the
  // parser.
  if (!reader_ || trace_on_) return false;
  auto line = io_.peek_line(std::min(max_line_bytes, budget_.left));
  if (!line) {
    // The parser's own reading reports a long line with the budget's words.
    if (line.error().kind == net::NetErrorKind::line_too_long) return false;
    return std::unexpected(from_net(line.error()));
  }
  std::string_view text = *line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // A literal, or an answer the budget cannot pay for, goes the parser's
  // way, which charges it the same.
  if (!text.starts_with("* ") || text.ends_with('}') || budget_.left < line->size() + untagged_charge_bytes)
    return false;
  // A line the reader declines has been neither charged nor skipped, so the parser finds it whole.
  if (!reader_->line(*line)) return false;
  // Cannot fail, as the check above made sure the budget covers it. The skip comes last because
  // `line` points into the buffer.
  budget_.take(line->size() + untagged_charge_bytes);
  io_.skip(line->size());
  return true;
}

ImapResult<Response> ImapClient::read_response() {
  auto wire = read_response_wire(io_, trace_on_ ? &trace_in_ : nullptr, &budget_);
  // Whatever is left of an answer this large is not worth reading.
  const auto give_up = [&] {
    io_.stream().close();
    return std::unexpected(over_budget());
  };
  // A budget used up in mid-read closes the stream; other errors are passed on and leave it as it
  // is.
  if (!wire) return budget_.spent ? give_up() : std::unexpected(wire.error());
  auto r = parse_response(*wire);
  // An untagged response costs a fixed sum on top of its bytes, because a short line still takes
  // up a whole object once parsed. Tagged lines and continuations do not pay it.
  if (r && std::holds_alternative<Untagged>(*r) && !budget_.take(untagged_charge_bytes)) return give_up();
  return r;
}

ImapResult<StatusText> ImapClient::read_greeting() {
  begin_answer(Keep::none());
  // Reads the wire directly rather than through read_response, so that a greeting the parser
  // rejects does not count as a failure.
  auto wire = read_response_wire(io_, trace_on_ ? &trace_in_ : nullptr, &budget_);
  if (!wire) return std::unexpected(wire.error());
  // Only the greeting's arrival matters; what it says is not checked.
  auto parsed = parse_response(*wire);
  if (parsed) {
    if (auto* u = std::get_if<Untagged>(&*parsed); u && u->kind == Untagged::Kind::status) return u->status;
  }
  return StatusText{};
}

// Waits for the "+" that lets the client go on. Untagged responses that come first are collected
// in `seen`, so the command's final result still has them.
ImapResult<void> ImapClient::wait_continuation(const std::string& tag, Completion& seen, bool for_append) {
  for (;;) {
    auto r = read_response();
    if (!r) return std::unexpected(r.error());
    if (std::holds_alternative<Continuation>(*r)) return {};
    if (auto* u = std::get_if<Untagged>(&*r)) {
      if (u->kind == Untagged::Kind::status && u->status.status == Status::bye)
        return imap_fail(ImapFailure::Kind::bye, "Bye Response: " + u->status.text);
      take_untagged(std::move(*u), seen);
      continue;
    }
    auto& t = std::get<Tagged>(*r);
    if (t.tag != tag) return imap_fail(ImapFailure::Kind::tag_mismatch, "Mismatched Tag: " + t.tag + " for " + tag);
    // A tagged answer at this point means the message was never sent. For APPEND this gets a
    // failure kind of its own, with the server's words in `detail`.
    if (for_append) {
      ImapFailure f{.kind = ImapFailure::Kind::append_not_taken, .code = t.status.code,
                    .text = "Could not append mail to mailbox", .detail = t.status.text};
      return std::unexpected(std::move(f));
    }
    // OK makes no sense here, since the server has not yet been sent the rest of the command.
    if (t.status.status == Status::ok)
      return imap_fail(ImapFailure::Kind::unexpected, "Unexpected Response: " + t.tag + " OK " + t.status.text);
    return std::unexpected(completion_failure(t.status));
  }
}

// Builds the line to send and the line to trace side by side. They differ where an argument is
// secret: the trace of LOGIN shows (hidden) in place of the password. Atoms are copied as they
// are, so callers must pass only text that is valid IMAP.
ImapResult<void> ImapClient::send_command(const std::string& tag, std::string_view name,
                                          const std::vector<Arg>& args, Completion& seen, bool flush) {
  std::string line = tag + " " + std::string(name);
  std::string traced = line;
  const bool for_append = name == "APPEND";
  for (const Arg& arg : args) {
    line += ' ';
    traced += ' ';
    const bool is_secret = arg.kind == Arg::Kind::secret;
    if (arg.kind == Arg::Kind::atom) {
      line += arg.text;
      traced += arg.text;
      continue;
    }
    // An argument marked as literal stays one even if it is short; for the others the bytes
    // decide.
    StringForm form = arg.kind == Arg::Kind::literal ? StringForm::literal : string_form(arg.text);
    // Only a message being appended may contain NUL; in a literal of any other command it is
    // refused.
    if (arg.kind == Arg::Kind::literal && arg.text.find('\0') != std::string::npos && name != "APPEND")
      form = StringForm::impossible;
    if (form == StringForm::impossible) {
      const char bad = '\0';
      return imap_fail(ImapFailure::Kind::invalid_argument,
                       "Invalid character " + render_char(bad) + " in argument '" +
                           (is_secret ? std::string(hidden) : arg.text) + "' of command '" + std::string(name) + "'");
    }
    if (form == StringForm::atom || form == StringForm::quoted) {
      const std::string text = form == StringForm::atom ? arg.text : quote(arg.text);
      line += text;
      traced += is_secret ? std::string(hidden) : text;
      continue;
    }
    // A synchronising literal: the server must ask for the bytes first.
    const std::string count = "{" + std::to_string(arg.text.size()) + "}";
    line += count;
    traced += count;
    trace_sent(traced);
    // For a nine-byte name this sends "a3 SELECT {9}" and flushes it. The bytes follow only after
    // the server's "+", and without the flush both sides would wait for each other.
    line += "\r\n";
    if (auto w = io_.write(line); !w) return std::unexpected(from_net(w.error()));
    if (auto f = io_.flush(); !f) return std::unexpected(from_net(f.error()));
    if (auto c = wait_continuation(tag, seen, for_append); !c) return c;
    if (auto w = io_.write(arg.text); !w) return std::unexpected(from_net(w.error()));
    // What came before has been sent, so the line starts afresh with whatever follows the literal,
    // if only the closing CRLF.
    line.clear();
    traced = is_secret ? std::string(hidden) : "(" + std::to_string(arg.text.size()) + " bytes)";
  }
  trace_sent(traced);
  line += "\r\n";
  if (auto w = io_.write(line); !w) return std::unexpected(from_net(w.error()));
  // Leaves the line in the buffer, so that command_then can send two commands together.
  if (!flush) return {};
  if (auto f = io_.flush(); !f) return std::unexpected(from_net(f.error()));
  return {};
}

// Reads until the answer with this tag. `done` starts with what arrived while the command was
// being sent, so nothing collected earlier is lost.
ImapResult<Completion> ImapClient::finish(const std::string& tag, Completion done, bool bye_expected) {
  for (;;) {
    // The reader is asked first each time round; only a line it leaves alone goes to the parser.
    auto offered = offer_line();
    if (!offered) return std::unexpected(offered.error());
    if (*offered) continue;
    auto r = read_response();
    if (!r) return std::unexpected(r.error());
    if (auto* u = std::get_if<Untagged>(&*r)) {
      // BYE normally means that the server is hanging up, which fails the command. With LOGOUT it
      // is part of the regular answer and comes before the tagged OK.
      if (u->kind == Untagged::Kind::status && u->status.status == Status::bye && !bye_expected)
        return imap_fail(ImapFailure::Kind::bye, "Bye Response: " + u->status.text);
      take_untagged(std::move(*u), done);
      continue;
    }
    if (auto* c = std::get_if<Continuation>(&*r))
      return imap_fail(ImapFailure::Kind::unexpected, "Unexpected Response: + " + render_for_text(c->text));
    auto& t = std::get<Tagged>(*r);
    if (t.tag != tag) return imap_fail(ImapFailure::Kind::tag_mismatch, "Mismatched Tag: " + t.tag + " for " + tag);
    if (t.status.status != Status::ok) return std::unexpected(completion_failure(t.status));
    done.status = std::move(t.status);
    return done;
  }
}

ImapResult<Completion> ImapClient::command(std::string_view name, std::vector<Arg> args, Keep keep,
                                           const FetchReader* reader) {
  const std::string tag = next_tag();
  begin_answer(keep, reader);
  Completion seen;
  if (auto s = send_command(tag, name, args, seen); !s) return std::unexpected(s.error());
  auto done = finish(tag, std::move(seen), name == "LOGOUT");
  // The reader belongs to the caller and may be gone after this call, so the pointer is cleared
  // whether or not the command succeeded.
  reader_ = nullptr;
  return done;
}

// Sends two commands without waiting for the first answer, which saves a round trip. `meanwhile`
// runs once both are on their way and before any final answer is read, so its work overlaps with
// the server's.
std::pair<ImapResult<Completion>, ImapResult<Completion>> ImapClient::command_then(
    std::string_view name, std::vector<Arg> args, Keep keep, std::string_view then_name, std::vector<Arg> then_args,
    Keep then_keep, const FetchReader* then_reader, const std::function<void()>& meanwhile) {
  using Answers = std::pair<ImapResult<Completion>, ImapResult<Completion>>;
  // A literal in the second would wait for a continuation among the
  // first's answers.
  if (std::any_of(then_args.begin(), then_args.end(), [](const Arg& a) { return a.kind != Arg::Kind::atom; })) {
    // With two separate commands there is no shared wait to fill, so it simply runs first.
    if (meanwhile) meanwhile();
    auto first = command(name, std::move(args), keep);
    // NO and BAD answer the first command only, and the second is still worth sending. After any
    // other failure the connection cannot be relied on, so both results carry the same error.
    if (!first && first.error().kind != ImapFailure::Kind::no && first.error().kind != ImapFailure::Kind::bad)
      return Answers(first, first);
    auto second = command(then_name, std::move(then_args), then_keep, then_reader);
    return Answers(std::move(first), std::move(second));
  }
  const std::string tag = next_tag();
  // Set before sending, because the first command may contain a literal and then reads responses
  // while it is being sent.
  begin_answer(keep);
  Completion seen;
  // Both lines leave in one write.
  if (auto s = send_command(tag, name, args, seen, false); !s)
    return Answers(std::unexpected(s.error()), std::unexpected(s.error()));
  const std::string then_tag = next_tag();
  Completion then_seen;  // atoms only: nothing is read while it is sent
  // The flush in this call sends both lines.
  if (auto s = send_command(then_tag, then_name, then_args, then_seen); !s)
    return Answers(std::unexpected(s.error()), std::unexpected(s.error()));
  if (meanwhile) meanwhile();
  auto first = finish(tag, std::move(seen), false);
  if (!first && first.error().kind != ImapFailure::Kind::no && first.error().kind != ImapFailure::Kind::bad)
    return Answers(first, first);
  // Only now, with the first tagged answer read, may the second command's filter, reader and fresh
  // budget take over; any earlier and they would apply to the first one's responses.
  begin_answer(then_keep, then_reader);
  auto second = finish(then_tag, std::move(then_seen), false);
  reader_ = nullptr;
  return Answers(std::move(first), std::move(second));
}

// Runs a challenge and response exchange. `answer` is called once for each continuation, so a
// mechanism with several rounds works too, and the tagged line ends the loop.
ImapResult<Completion> ImapClient::authenticate(std::string_view mechanism,
                                                const std::function<std::string(std::string_view)>& answer) {
  const std::string tag = next_tag();
  begin_answer(Keep{Untagged::Kind::capability});
  Completion seen;
  if (auto s = send_command(tag, "AUTHENTICATE", {atom(std::string(mechanism))}, seen); !s)
    return std::unexpected(s.error());
  for (;;) {
    auto r = read_response();
    if (!r) return std::unexpected(r.error());
    if (auto* u = std::get_if<Untagged>(&*r)) {
      if (u->kind == Untagged::Kind::status && u->status.status == Status::bye)
        return imap_fail(ImapFailure::Kind::bye, "Bye Response: " + u->status.text);
      take_untagged(std::move(*u), seen);
      continue;
    }
    if (auto* c = std::get_if<Continuation>(&*r)) {
      std::string_view text = c->text;
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      std::string challenge;
      // A bare "+" carries no challenge, and `answer` then gets an empty string.
      if (!text.empty()) {
        auto decoded = base64_decode(text);
        // Returns in the middle of the exchange: the server is still waiting for a reply to its
        // challenge.
        if (!decoded) return imap_fail(ImapFailure::Kind::other, "Unable to parse authentication response");
        challenge = std::move(*decoded);
      }
      // The answer carries the credential: it is never traced.
      const std::string line = base64_encode(answer(challenge)) + "\r\n";
      trace_sent(hidden);
      if (auto w = io_.write(line); !w) return std::unexpected(from_net(w.error()));
      if (auto f = io_.flush(); !f) return std::unexpected(from_net(f.error()));
      continue;
    }
    auto& t = std::get<Tagged>(*r);
    if (t.tag != tag) return imap_fail(ImapFailure::Kind::tag_mismatch, "Mismatched Tag: " + t.tag + " for " + tag);
    if (t.status.status != Status::ok) return std::unexpected(completion_failure(t.status));
    seen.status = std::move(t.status);
    return seen;
  }
}

ImapResult<Completion> ImapClient::append(std::string_view mailbox, const std::vector<std::string>& flags,
                                          std::string_view message) {
  const std::string tag = next_tag();
  begin_answer(Keep::none());
  Completion seen;
  std::vector<Arg> args{str(std::string(mailbox))};
  // Without flags the list is left out altogether. Otherwise \Seen and \Draft become (\Seen
  // \Draft), passed as an atom because quotes would turn the list into a string.
  if (!flags.empty()) {
    std::string list = "(";
    for (std::size_t i = 0; i < flags.size(); ++i) list += (i ? " " : "") + flags[i];
    args.push_back(atom(list + ")"));
  }
  // As a literal the message keeps its line breaks and 8-bit bytes, and its size is announced
  // before it is sent.
  args.push_back(literal(std::string(message)));
  if (auto s = send_command(tag, "APPEND", args, seen); !s) return std::unexpected(s.error());
  return finish(tag, std::move(seen), false);
}

// Returns once the server has agreed to idle. Responses that came before the "+" are handed back,
// since they may already be news. The command stays open, and idle_done has to end it before
// another is sent.
ImapResult<std::vector<Untagged>> ImapClient::idle_start() {
  idle_tag_ = next_tag();
  begin_answer(Keep::all());
  Completion seen;
  if (auto s = send_command(idle_tag_, "IDLE", {}, seen); !s) return std::unexpected(s.error());
  if (auto c = wait_continuation(idle_tag_, seen, false); !c) return std::unexpected(c.error());
  return std::move(seen.untagged);
}

ImapResult<Untagged> ImapClient::idle_next() {
  // Each response gets a new budget, so a long wait cannot use it up bit by bit.
  begin_answer(Keep::all());
  auto r = read_response();
  if (!r) return std::unexpected(r.error());
  if (auto* u = std::get_if<Untagged>(&*r)) return std::move(*u);
  // A tagged line means the server has ended IDLE by itself, which is a failure for a caller that
  // is still waiting.
  if (auto* t = std::get_if<Tagged>(&*r))
    return imap_fail(ImapFailure::Kind::unexpected, "Unexpected Response: " + t->tag + " " + t->status.text);
  return imap_fail(ImapFailure::Kind::unexpected, "Unexpected Response: + " + std::get<Continuation>(*r).text);
}

// DONE carries no tag of its own; the answer to it completes the IDLE command, hence idle_tag_.
// Untagged responses that arrive in between are returned with the result.
ImapResult<Completion> ImapClient::idle_done() {
  trace_sent("DONE");
  if (auto w = io_.write("DONE\r\n"); !w) return std::unexpected(from_net(w.error()));
  if (auto f = io_.flush(); !f) return std::unexpected(from_net(f.error()));
  begin_answer(Keep::all());
  return finish(idle_tag_, {}, false);
}

// Says goodbye within a time limit and reports no errors, as the caller is finished with the
// connection either way.
void ImapClient::logout(std::chrono::milliseconds within) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + within;
  net::Stream& raw = io_.stream();
  raw.set_write_timeout(within);
  const std::string tag = next_tag();
  trace_sent(tag + " LOGOUT");
  if (!io_.write(tag + " LOGOUT\r\n") || !io_.flush()) return;
  // Raw reads, each given only the time that is left, so that a server
  // sending a byte at a time cannot stretch the wait.
  char sink[4096];
  // Stops after 64 KiB even if time is left, so a flood of data cannot keep it busy.
  for (std::size_t total = 0; total < (64u << 10);) {
    // Rounded down to whole milliseconds, so less than one counts as no time left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return;
    raw.set_read_timeout(left);
    auto got = raw.read_some(sink, sizeof sink);
    if (!got || *got == 0) return;
    total += *got;
    // The tagged answer ends what the server has to say.
    if (std::string_view(sink, *got).find(tag + " ") != std::string_view::npos) return;
  }
}

}  // namespace pelgo::imap
