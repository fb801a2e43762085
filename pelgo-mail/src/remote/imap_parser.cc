/*
 * Turns the bytes of one IMAP response into a typed Response, and converts the sets, dates and
 * network errors that go with it. A reader uses literal_at_end() and is_text_line() on a line to
 * learn whether more bytes belong to the response; once it is complete, literals included,
 * parse_response() picks continuation, untagged or tagged by the first byte. The work is done by
 * Parser, a cursor whose methods consume input as they go and share one failure flag.
 * read_flags_fetch() is a shorter way through the same cursor for FETCH lines that hold just a UID
 * and flags.
 */
#include "remote/imap_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "util/ascii.h"
#include "util/utf8.h"

namespace pelgo::imap {

namespace {


// Bodies and extension lists nest; a hostile server must not exhaust the
// stack with them.
constexpr int max_depth = 40;

// Every byte an atom may hold: no controls, blank or DEL, none of
// "(){%*\"\\]". Looked up, not searched: a folder's flag lines are read a
// byte at a time.
constexpr auto atom_chars = [] {
  std::array<bool, 256> in{};
  // Bytes from 0x80 up count as atom characters, so unquoted 8-bit names from a server are read
  // and not refused.
  for (int c = 0x21; c < 0x100; ++c) in[c] = c != 0x7f;
  for (const char c : std::string_view("(){%*\"\\]")) in[static_cast<unsigned char>(c)] = false;
  return in;
}();

// A cursor over borrowed bytes: the input must outlive the parser and the views it returns. A bool
// method returns false on failure. An optional one returns nullopt for NIL as well, so its callers
// look at failed_ to tell the two apart. Once set, failed_ stays set, except in resp_text() and
// fetch(), which clear it and move the cursor back to read the same bytes another way.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool failed() const { return failed_; }
  bool at_end() const { return p_ >= s_.size(); }
  std::size_t pos() const { return p_; }

  // Returns false so that a check can end in `|| fail()`.
  bool fail() {
    failed_ = true;
    return false;
  }

  // At the end this gives NUL, so callers can compare with a character without a bounds check. A
  // real NUL in the input looks the same, which is why take() asks at_end() too.
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  // For optional characters: a mismatch moves nothing and sets no failure. need() is the strict
  // form.
  bool take(char c) {
    if (peek() == c && !at_end()) {
      ++p_;
      return true;
    }
    return false;
  }
  bool need(char c) { return take(c) || fail(); }
  bool sp() { return need(' '); }

  bool at_line_end() const {
    return at_end() || s_[p_] == '\r' || s_[p_] == '\n';
  }

  // The rest of the current line, without its line end.
  std::string_view rest_of_line() {
    // Accepts CRLF, a lone CR, a lone LF or no line end, and leaves the cursor after it.
    const std::size_t start = p_;
    while (!at_line_end()) ++p_;
    std::string_view out = s_.substr(start, p_ - start);
    if (take('\r')) {
    }
    take('\n');
    return out;
  }

  static bool atom_char(char c) { return atom_chars[static_cast<unsigned char>(c)]; }

  // An atom; `extra` names further characters allowed (e.g. "\\*" in flags,
  // "]" in astrings, "%*" in mailbox names).
  std::string_view atom(std::string_view extra = {}, std::string_view stop = {}) {
    // `stop` wins over both the table and `extra`: with stop "[<", `BODY[TEXT]` yields `BODY` and
    // leaves the cursor on the bracket. An atom has at least one character, so an empty match is a
    // failure.
    const std::size_t start = p_;
    while (!at_end() && (atom_char(s_[p_]) || (extra.find(s_[p_]) != std::string_view::npos && s_[p_] != '\0')) &&
           stop.find(s_[p_]) == std::string_view::npos)
      ++p_;
    if (p_ == start) fail();
    return s_.substr(start, p_ - start);
  }

  bool number64(std::uint64_t& out) {
    const std::size_t start = p_;
    while (!at_end() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    // The largest 64-bit value, 18446744073709551615, has 20 digits. Longer runs are refused here,
    // and a 20-digit number above it by from_chars.
    if (p_ == start || p_ - start > 20) return fail();
    const auto r = std::from_chars(s_.data() + start, s_.data() + p_, out);
    return r.ec == std::errc() || fail();
  }

  bool number(std::uint32_t& out) {
    std::uint64_t v = 0;
    // 4294967295 passes and 4294967296 fails, so a large number is refused and not cut to 32 bits.
    if (!number64(v) || v > 0xffffffffull) return fail();
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  // A backslash takes the next byte as it is, so `"a\"b"` reads as `a"b`. An unescaped line break
  // inside the quotes is a failure, as is a missing closing quote.
  std::optional<std::string> quoted() {
    if (!need('"')) return std::nullopt;
    std::string out;
    for (;;) {
      if (at_end()) return fail(), std::nullopt;
      const char c = s_[p_++];
      if (c == '"') return out;
      if (c == '\r' || c == '\n') return fail(), std::nullopt;
      if (c == '\\') {
        if (at_end()) return fail(), std::nullopt;
        out += s_[p_++];
        continue;
      }
      out += c;
    }
  }

  // Reads the size and then that many bytes without looking at them, so they may hold quotes,
  // parentheses or line breaks. `{3}` CRLF `abc)` gives `abc` and leaves the cursor on the
  // parenthesis.
  std::optional<std::string> literal() {
    take('~');  // literal8 (BINARY)
    if (!need('{')) return std::nullopt;
    std::uint64_t n = 0;
    if (!number64(n)) return std::nullopt;
    take('+');
    if (!need('}')) return std::nullopt;
    take('\r');
    if (!need('\n')) return std::nullopt;
    // Compares with what is left, since p_ + n could wrap around for a huge announced size.
    if (n > s_.size() - p_) return fail(), std::nullopt;
    std::string out(s_.substr(p_, n));
    p_ += n;
    return out;
  }

  std::optional<std::string> string() {
    if (peek() == '"') return quoted();
    if (peek() == '{' || peek() == '~') return literal();
    fail();
    return std::nullopt;
  }

  // Looks without moving the cursor. The byte after must not continue an atom, so `NILS` is not
  // taken for NIL.
  bool is_nil() const {
    return s_.size() - p_ >= 3 && iequals(s_.substr(p_, 3), "NIL") &&
           (p_ + 3 == s_.size() || !atom_char(s_[p_ + 3]));
  }

  // nstring; `ok` tells failure from NIL.
  std::optional<std::string> nstring() {
    if (is_nil()) {
      p_ += 3;
      return std::nullopt;
    }
    return string();
  }

  // There is no NIL test here: a mailbox named NIL reads as the text "NIL".
  std::optional<std::string> astring(std::string_view extra = "]") {
    if (peek() == '"' || peek() == '{' || peek() == '~') return string();
    const auto a = atom(extra);
    if (failed_) return std::nullopt;
    return std::string(a);
  }

  // A string or atom (servers differ: some send body types as atoms).
  std::optional<std::string> string_or_atom() {
    if (peek() == '"' || peek() == '{' || peek() == '~') return string();
    const auto a = atom();
    if (failed_) return std::nullopt;
    return std::string(a);
  }

  std::optional<std::string> nstring_or_atom() {
    // NIL has to be tried first, because string_or_atom() would return it as the atom "NIL".
    if (is_nil()) {
      p_ += 3;
      return std::nullopt;
    }
    return string_or_atom();
  }

  // A flag list's inside, flags separated by single blanks, in place.
  bool flag_list_view(std::string_view& inside) {
    // `(\Seen \Draft)` gives the view `\Seen \Draft`, and `()` an empty one. The view points into
    // the input, which spares a copy per flag.
    if (!need('(')) return false;
    const std::size_t start = p_;
    for (bool first = true; !take(')'); first = false) {
      if (!first && !sp()) return false;
      atom("\\*");
      if (failed_) return false;
    }
    // The cursor is already past the closing parenthesis, hence the 1 taken off.
    inside = s_.substr(start, p_ - 1 - start);
    return true;
  }

  bool flag_list(std::vector<std::string>& out) {
    std::string_view inside;
    if (!flag_list_view(inside)) return false;
    for_each_flag(inside, [&](std::string_view f) { out.emplace_back(f); });
    return true;
  }

  // Pairs of key and value, as in `("NAME" "r.pdf")`. NIL in place of the list leaves `out` empty,
  // and a NIL value becomes an empty string.
  bool params(Params& out) {
    if (is_nil()) {
      p_ += 3;
      return true;
    }
    if (!need('(')) return false;
    while (!take(')')) {
      if (!out.empty() && !sp()) return false;
      auto k = string_or_atom();
      if (failed_ || !sp()) return false;
      auto v = nstring_or_atom();
      if (failed_) return false;
      out.emplace_back(std::move(*k), v.value_or(""));
    }
    return true;
  }

  // Anything: atom, number, string, NIL or parenthesised lists of those,
  // nested to any depth: lists are only counted, never recursed into.
  bool skip_value() {
    // For `(a (b c))` the count goes to 1, to 2 at the inner list, and both parentheses after `c`
    // bring it back to 0, which ends the value. An empty list `()` is complete in itself and never
    // raises the count.
    std::size_t open = 0;
    for (;;) {
      if (take('(')) {
        if (!take(')')) {
          ++open;
          continue;
        }
      } else if (peek() == '"' || peek() == '{' || peek() == '~') {
        if (!string()) return false;
      } else {
        atom("\\*[]<>.");
        if (failed_) return false;
      }
      while (open > 0 && take(')')) --open;
      if (open == 0) return true;
      // The parts of a multipart body follow each other without a blank.
      if (!take(' ') && peek() != '(') return fail();
    }
  }

  // NIL and `()` both leave the list empty. The four fields of an address may each be NIL, so
  // failed_ is checked after every one.
  bool address_list(std::vector<Address>& out) {
    if (is_nil()) {
      p_ += 3;
      return true;
    }
    if (!need('(')) return false;
    while (!take(')')) {
      take(' ');  // some servers put blanks between addresses
      if (!need('(')) return false;
      Address a;
      a.name = nstring();
      if (failed_ || !sp()) return false;
      a.adl = nstring();
      if (failed_ || !sp()) return false;
      a.mailbox = nstring();
      if (failed_ || !sp()) return false;
      a.host = nstring();
      if (failed_ || !need(')')) return false;
      out.push_back(std::move(a));
    }
    return true;
  }

  bool envelope(Envelope& e) {
    if (!need('(')) return false;
    e.date = nstring();
    if (failed_ || !sp()) return false;
    e.subject = nstring();
    if (failed_ || !sp()) return false;
    // The array spells out the order on the wire. Swapping two entries would still parse, but
    // would put the addresses in the wrong fields.
    for (auto* list : {&e.from, &e.sender, &e.reply_to, &e.to, &e.cc, &e.bcc}) {
      if (!address_list(*list) || !sp()) return false;
    }
    e.in_reply_to = nstring();
    if (failed_ || !sp()) return false;
    e.message_id = nstring();
    if (failed_) return false;
    return need(')');
  }

  // `out` is set once the type and parameters have been read; NIL leaves it unset and still counts
  // as success.
  bool disposition(std::optional<Disposition>& out) {
    if (is_nil()) {
      p_ += 3;
      return true;
    }
    if (!need('(')) return false;
    Disposition d;
    auto t = string_or_atom();
    if (failed_ || !sp()) return false;
    d.type = std::move(*t);
    if (!params(d.params)) return false;
    out = std::move(d);
    return need(')');
  }

  // Takes a parenthesised list, a single string or NIL; NIL adds nothing.
  bool language(std::vector<std::string>& out) {
    if (take('(')) {
      while (!take(')')) {
        if (!out.empty() && !sp()) return false;
        auto l = string_or_atom();
        if (failed_) return false;
        out.push_back(std::move(*l));
      }
      return true;
    }
    auto l = nstring();
    if (failed_) return false;
    if (l) out.push_back(std::move(*l));
    return true;
  }

  // [SP dsp [SP lang [SP loc *(SP extension)]]] after md5 or params.
  bool body_ext_tail(BodyStructure& b) {
    // Fields can be missing only from the end: the first absent blank ends the tail with success,
    // and the caller then asks for the closing parenthesis.
    if (!take(' ')) return true;
    if (!disposition(b.disposition)) return false;
    if (!take(' ')) return true;
    if (!language(b.language)) return false;
    if (!take(' ')) return true;
    b.location = nstring();
    if (failed_) return false;
    // Extension values beyond the location are stepped over, whatever their shape.
    while (take(' '))
      if (!skip_value()) return false;
    return true;
  }

  // A second parenthesis right after the first means a multipart: `((…)(…) "MIXED")` has two
  // children, while `("TEXT" "PLAIN" …)` is a single part. The top call has depth 0, so 40 further
  // levels are read and the next sets too_deep_, which lets fetch() tell the cap from bad syntax.
  bool body(BodyStructure& b, int depth) {
    if (depth > max_depth) {
      too_deep_ = true;
      return fail();
    }
    if (!need('(')) return false;
    if (peek() == '(') {
      b.kind = BodyStructure::Kind::multipart;
      b.type = "MULTIPART";
      while (peek() == '(') {
        // The child is built in place. The recursion adds to the child's own `parts`, so the
        // reference to back() stays valid.
        b.parts.emplace_back();
        if (!body(b.parts.back(), depth + 1)) return false;
        take(' ');  // RFC 3501 has no blank between parts; some servers add one
      }
      auto sub = string_or_atom();
      if (failed_) return false;
      b.subtype = std::move(*sub);
      if (take(' ')) {
        if (!params(b.params)) return false;
        if (!body_ext_tail(b)) return false;
      }
      return need(')');
    }
    auto type = string_or_atom();
    if (failed_ || !sp()) return false;
    auto sub = string_or_atom();
    if (failed_ || !sp()) return false;
    b.type = std::move(*type);
    b.subtype = std::move(*sub);
    if (!params(b.params) || !sp()) return false;
    b.id = nstring();
    if (failed_ || !sp()) return false;
    b.description = nstring();
    if (failed_ || !sp()) return false;
    // Accepts an atom as well as a string; NIL becomes an empty encoding.
    b.encoding = nstring_or_atom().value_or("");
    if (failed_ || !sp()) return false;
    if (!number(b.octets)) return false;
    // An envelope must follow the size for the part to count as a message. Without one it ends up
    // as `basic`, and what follows is read as md5 and the optional tail.
    if (iequals(b.type, "MESSAGE") && (iequals(b.subtype, "RFC822") || iequals(b.subtype, "GLOBAL")) &&
        peek() == ' ' && p_ + 1 < s_.size() && s_[p_ + 1] == '(') {
      b.kind = BodyStructure::Kind::message;
      sp();
      b.envelope = std::make_shared<Envelope>();
      if (!envelope(*b.envelope) || !sp()) return false;
      // The enclosed mail becomes parts[0], one level deeper, so nested messages count against the
      // depth cap as multiparts do.
      b.parts.emplace_back();
      if (!body(b.parts.back(), depth + 1) || !sp()) return false;
      if (!number(b.lines)) return false;
    } else if (iequals(b.type, "TEXT")) {
      b.kind = BodyStructure::Kind::text;
      // Some servers leave out the line count of a text part.
      if (peek() == ' ' && p_ + 1 < s_.size() && s_[p_ + 1] >= '0' && s_[p_ + 1] <= '9') {
        sp();
        if (!number(b.lines)) return false;
      }
    } else {
      b.kind = BodyStructure::Kind::basic;
    }
    if (take(' ')) {
      b.md5 = nstring();
      if (failed_) return false;
      if (!body_ext_tail(b)) return false;
    }
    return need(')');
  }

  // "[section]<origin>" after BODY, BINARY or BINARY.SIZE.
  bool section(BodySection& out) {
    if (!need('[')) return false;
    const std::size_t start = p_;
    // A bracket ends the section only outside parentheses, so a header name in `HEADER.FIELDS (…)`
    // may contain one. A closing parenthesis without its opening one fails at once.
    int depth = 0;
    while (!at_end() && !(depth == 0 && s_[p_] == ']')) {
      if (s_[p_] == '(') ++depth;
      if (s_[p_] == ')' && --depth < 0) return fail();
      if (s_[p_] == '\r' || s_[p_] == '\n') return fail();
      ++p_;
    }
    out.section = std::string(s_.substr(start, p_ - start));
    if (!need(']')) return false;
    // `[TEXT]<0>` gives section "TEXT" with origin 0; without the angle brackets origin stays as
    // it was, which tells a partial answer from a full one.
    if (take('<')) {
      std::uint32_t origin = 0;
      if (!number(origin) || !need('>')) return false;
      out.origin = origin;
    }
    return true;
  }

  // Items may come in any order. A repeated single-valued item replaces the earlier one, whereas
  // sections are added to a list.
  bool fetch(FetchData& f) {
    if (!need('(')) return false;
    bool first = true;
    while (!take(')')) {
      if (!first && !sp()) return false;
      first = false;
      // Stopping at the bracket separates the item name from its section: `BODY[HEADER]` gives
      // `BODY` here and leaves `[HEADER]` for section().
      const std::string name = ascii_upper(atom({}, "[<"));
      if (failed_) return false;
      if (name == "UID") {
        std::uint32_t v = 0;
        if (!sp() || !number(v)) return false;
        f.uid = v;
      } else if (name == "FLAGS") {
        std::vector<std::string> flags;
        if (!sp() || !flag_list(flags)) return false;
        f.flags = std::move(flags);
      } else if (name == "INTERNALDATE") {
        if (!sp()) return false;
        auto d = nstring();
        if (failed_) return false;
        f.internal_date = std::move(d);
      } else if (name == "RFC822.SIZE") {
        std::uint32_t v = 0;
        if (!sp() || !number(v)) return false;
        f.rfc822_size = v;
      } else if (name == "ENVELOPE") {
        Envelope e;
        if (!sp() || !envelope(e)) return false;
        f.envelope = std::move(e);
      } else if (name == "BODYSTRUCTURE" || (name == "BODY" && peek() == ' ')) {
        BodyStructure b;
        if (!sp()) return false;
        const std::size_t start = p_;
        if (body(b, 0)) {
          f.body_structure = std::move(b);
        } else {
          // A message nested past the cap is read without its structure;
          // the rest of its answer, and the other messages, still count.
          if (!too_deep_) return false;
          failed_ = too_deep_ = false;
          // Back to the structure's opening parenthesis, because skip_value() needs to see the
          // lists balanced. body_structure stays unset for this message.
          p_ = start;
          if (!skip_value()) return false;
        }
      } else if (name == "BODY" || name == "BINARY" || name == "BODY.PEEK") {
        BodySection sec;
        if (!section(sec) || !sp()) return false;
        sec.data = nstring();
        if (failed_) return false;
        f.sections.push_back(std::move(sec));
      } else if (name == "RFC822" || name == "RFC822.HEADER" || name == "RFC822.TEXT") {
        BodySection sec;
        // Cuts "RFC822." off, so RFC822.HEADER is stored as "HEADER" and found by the same lookup
        // as BODY[HEADER].
        sec.section = name == "RFC822" ? "" : name.substr(7);
        if (!sp()) return false;
        sec.data = nstring();
        if (failed_) return false;
        f.sections.push_back(std::move(sec));
      } else if (name == "MODSEQ") {
        std::uint64_t v = 0;
        // The value comes in parentheses, as in `MODSEQ (12)`.
        if (!sp() || !need('(') || !number64(v) || !need(')')) return false;
        f.modseq = v;
      } else {
        // An item this client does not ask for; its value is skipped.
        if (peek() == '[') {
          BodySection ignored;
          if (!section(ignored)) return false;
        }
        if (!sp() || !skip_value()) return false;
      }
    }
    return true;
  }

  // Reads the code up to its closing bracket, which resp_text() takes. An unknown name returns
  // false without being an error: the caller then leaves the code in the text.
  bool response_code(ResponseCode& code) {
    const std::string name = ascii_upper(atom());
    if (failed_) return false;
    code.name = name;
    if (name == "UIDVALIDITY" || name == "UIDNEXT" || name == "UNSEEN" || name == "HIGHESTMODSEQ") {
      std::uint64_t v = 0;
      if (!sp() || !number64(v)) return false;
      code.number = v;
    } else if (name == "CAPABILITY") {
      while (take(' ')) code.list.emplace_back(atom());
    } else if (name == "PERMANENTFLAGS" || name == "BADCHARSET") {
      // Both codes may stand alone, which leaves the list empty.
      if (take(' ')) {
        if (peek() == '(') return flag_list(code.list);
        code.list.emplace_back(atom("\\*"));
      }
    } else if (name == "APPENDUID" || name == "COPYUID") {
      std::uint64_t v = 0;
      if (!sp() || !number64(v) || !sp()) return false;
      code.number = v;
      // For `[COPYUID 7 4:5 1:2]` number is 7, set the source UIDs "4:5" and set2 the new ones
      // "1:2". APPENDUID fills number and set alone. The sets are kept as text; expand_set() turns
      // such text into numbers.
      code.set = std::string(atom(":,"));
      if (name == "COPYUID") {
        if (!sp()) return false;
        code.set2 = std::string(atom(":,"));
      }
    } else if (name == "MODIFIED") {
      if (!sp()) return false;
      code.set = std::string(atom(":,"));
    } else if (!(name == "ALERT" || name == "PARSE" || name == "READ-ONLY" || name == "READ-WRITE" ||
                 name == "TRYCREATE" || name == "UIDNOTSTICKY" || name == "NOMODSEQ")) {
      return false;
    }
    return !failed_;
  }

  // resp-text: ["[" code "]" SP] text
  bool resp_text(StatusText& st) {
    // Never fails. `[READ-WRITE] done` gives that code and the text "done"; `[OVERQUOTA] full`
    // gives no code and keeps the whole as text.
    take(' ');
    if (peek() == '[') {
      const std::size_t code_start = p_;
      ++p_;
      ResponseCode code;
      if (response_code(code) && take(']')) {
        st.code = std::move(code);
        take(' ');
      } else {
        // Not one of ours (RFC 5530's and the like), or malformed: the
        // code stays at the start of the text.
        failed_ = false;
        // The bracket has been passed by now, so the cursor must return to it or the text would
        // lose its start.
        p_ = code_start;
      }
    }
    st.text = std::string(rest_of_line());
    return true;
  }

  // Leaves `out` alone when no word matches, so untagged() can try it first and go on to the other
  // names.
  bool status_word(std::string_view word, Status& out) {
    if (iequals(word, "OK")) out = Status::ok;
    else if (iequals(word, "NO")) out = Status::no;
    else if (iequals(word, "BAD")) out = Status::bad;
    else if (iequals(word, "BYE")) out = Status::bye;
    else if (iequals(word, "PREAUTH")) out = Status::preauth;
    else return false;
    return true;
  }

  bool mailbox(std::string& out) {
    auto m = astring("]%*");
    if (failed_) return false;
    out = std::move(*m);
    return true;
  }

  // Attributes, delimiter, name. A NIL delimiter leaves `delimiter` unset.
  bool list(ListEntry& e) {
    if (!sp() || !flag_list(e.attributes) || !sp()) return false;
    e.delimiter = nstring();
    if (failed_ || !sp() || !mailbox(e.name)) return false;
    // LIST-EXTENDED data after the name is not needed.
    return true;
  }

  // Starts after `* `. A leading number, as in `3 EXISTS`, puts the kind second; otherwise the
  // first word is the kind. Names not known here become `other` and succeed, so a server's
  // extensions do not break an answer.
  bool untagged(Untagged& u) {
    const std::string_view word = atom();
    if (failed_) return false;
    // atom() fails on an empty match, so word[0] exists here.
    if (word[0] >= '0' && word[0] <= '9') {
      std::uint32_t n = 0;
      // A parser of its own over the word makes sure that it is digits to the end: `12AB` is
      // refused.
      Parser num(word);
      if (!num.number(n) || !num.at_end()) return fail();
      if (!sp()) return false;
      const std::string kind = ascii_upper(atom());
      if (failed_) return false;
      u.name = kind;
      u.number = n;
      if (kind == "EXISTS") u.kind = Untagged::Kind::exists;
      else if (kind == "RECENT") u.kind = Untagged::Kind::recent;
      else if (kind == "EXPUNGE") u.kind = Untagged::Kind::expunge;
      else if (kind == "FETCH") {
        u.kind = Untagged::Kind::fetch;
        u.fetch = std::make_shared<FetchData>();
        u.fetch->seq = n;
        if (!sp() || !fetch(*u.fetch)) return false;
      } else {
        u.kind = Untagged::Kind::other;
      }
      return true;
    }
    u.name = ascii_upper(word);
    if (status_word(word, u.status.status)) {
      u.kind = Untagged::Kind::status;
      return resp_text(u.status);
    }
    if (u.name == "CAPABILITY" || u.name == "ENABLED") {
      u.kind = u.name == "CAPABILITY" ? Untagged::Kind::capability : Untagged::Kind::enabled;
      while (take(' ')) {
        // Accepts a blank before the line end, which would otherwise make atom() fail.
        if (at_line_end()) break;
        u.words.emplace_back(atom());
        if (failed_) return false;
      }
      return true;
    }
    if (u.name == "LIST" || u.name == "LSUB") {
      u.kind = Untagged::Kind::list;
      return list(u.list);
    }
    if (u.name == "FLAGS") {
      u.kind = Untagged::Kind::flags;
      return sp() && flag_list(u.words);
    }
    if (u.name == "SEARCH") {
      u.kind = Untagged::Kind::search;
      // `SEARCH 2 5 (MODSEQ 9)` gives search {2, 5} and search_modseq 9. A bare `SEARCH` is a
      // valid answer with no matches.
      while (take(' ')) {
        if (at_line_end()) break;
        if (peek() == '(') {
          // CONDSTORE: (MODSEQ n)
          ++p_;
          const std::string m = ascii_upper(atom());
          std::uint64_t v = 0;
          if (failed_ || m != "MODSEQ" || !sp() || !number64(v) || !need(')')) return fail();
          u.search_modseq = v;
          continue;
        }
        std::uint32_t n = 0;
        if (!number(n)) return false;
        u.search.push_back(n);
      }
      return true;
    }
    if (u.name == "STATUS") {
      u.kind = Untagged::Kind::mailbox_status;
      if (!sp() || !mailbox(u.mailbox_status.mailbox)) return false;
      take(' ');
      if (!need('(')) return false;
      while (!take(')')) {
        // A blank is needed between items but not before the first, hence the test on what has
        // been collected.
        if (!u.mailbox_status.items.empty() && !sp()) return false;
        const std::string item = ascii_upper(atom());
        std::uint64_t v = 0;
        if (failed_ || !sp() || !number64(v)) return false;
        u.mailbox_status.items.emplace_back(item, v);
      }
      return true;
    }
    if (u.name == "VANISHED") {
      u.kind = Untagged::Kind::vanished;
      if (!sp()) return false;
      // `VANISHED (EARLIER) 4:6` sets vanished_earlier and keeps "4:6" as text; without the word
      // in parentheses the flag stays as it was.
      if (take('(')) {
        if (!iequals(atom(), "EARLIER") || !need(')') || !sp()) return fail();
        u.vanished_earlier = true;
      }
      u.vanished = std::string(atom(":,"));
      return !failed_;
    }
    // NAMESPACE, ID, METADATA, ESEARCH…: known to exist, not needed here.
    u.kind = Untagged::Kind::other;
    return true;
  }

  // After the response, only its line end may be left.
  bool finish() {
    // Either half of the line end may be missing, but a byte left after it is a failure.
    take('\r');
    take('\n');
    return at_end() || fail();
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
  bool failed_ = false;
  bool too_deep_ = false;  // the last failure was the nesting cap
};

ImapFailure unexpected_response(std::string_view wire) {
  return ImapFailure{.kind = ImapFailure::Kind::parse, .text = "Unexpected Response: " + render_for_text(wire)};
}

}  // namespace

// Gives the size when a line ends in a literal's announcement: `BODY[] {12}` and `BODY[] {12+}`
// both give 12. A size over max_literal_bytes also returns nullopt, so `too_large` is what tells
// it from a line without a literal. The flag is set but never cleared here; the caller has to
// start it at false.
std::optional<std::size_t> literal_at_end(std::string_view line, bool* too_large) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return std::nullopt;
  const auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text between the braces must be a number, so `{12a}` is not an announcement.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  if (n > max_literal_bytes) {
    if (too_large) *too_large = true;
    return std::nullopt;
  }
  return static_cast<std::size_t>(n);
}

ImapFailure over_budget() {
  return ImapFailure{.kind = ImapFailure::Kind::lost, .text = "Connection Lost: the server's answer was too large"};
}

// True for lines that end in free text: continuations, tagged answers and untagged status
// responses. Such text may happen to end in `{5}` without a literal coming. `* OK …` is true; `* 3
// FETCH (…` is false, since its first word is a number.
bool is_text_line(std::string_view line) {
  if (line.starts_with('+')) return true;
  // A tagged response is always a status response.
  if (!line.starts_with("* ")) return true;
  line.remove_prefix(2);
  const std::string_view word = line.substr(0, line.find_first_of(" \r\n"));
  for (std::string_view status : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
    if (iequals(word, status)) return true;
  return false;
}

bool read_flags_fetch(std::string_view line, FlagsFetch& out) {
  Parser p(line);
  std::uint32_t seq = 0;
  if (!p.take('*') || !p.sp() || !p.number(seq) || !p.sp()) return false;
  const std::string_view kind = p.atom();
  if (p.failed() || !iequals(kind, "FETCH") || !p.sp() || !p.take('(')) return false;
  out = FlagsFetch{.seq = seq};
  for (bool first = true; !p.take(')'); first = false) {
    if (!first && !p.sp()) return false;
    const std::string_view name = p.atom({}, "[<");
    if (p.failed() || !p.sp()) return false;
    // A repeated UID or FLAGS falls through to the last branch and is refused, like an item of
    // another name.
    if (iequals(name, "UID") && !out.uid) {
      std::uint32_t uid = 0;
      if (!p.number(uid)) return false;
      out.uid = uid;
    } else if (iequals(name, "FLAGS") && !out.flags) {
      std::string_view inside;
      if (!p.flag_list_view(inside)) return false;
      out.flags = inside;
    } else {
      return false;
    }
  }
  return p.finish();
}

std::string render_for_text(std::string_view wire) {
  std::string out;
  // At most 200 bytes are copied, and line breaks become blanks, so the result fits in a one-line
  // sentence.
  for (const char c : wire.substr(0, 200)) out += (c == '\r' || c == '\n') ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  std::string repaired = utf8_repair(out);
  // Cutting at 200 bytes may split a character; the repair marks it.
  return repaired;
}

// `wire` holds one whole response with the bytes of its literals. `+` and `*` cannot start an
// atom-like tag that matters here, so the first byte decides: continuation, untagged, or else a
// tagged answer.
ImapResult<Response> parse_response(std::string_view wire) {
  Parser p(wire);
  if (p.take('+')) {
    Continuation c;
    p.take(' ');
    c.text = std::string(p.rest_of_line());
    if (!p.finish()) return std::unexpected(unexpected_response(wire));
    return Response(std::move(c));
  }
  if (p.take('*')) {
    Untagged u;
    if (!p.sp() || !p.untagged(u)) return std::unexpected(unexpected_response(wire));
    // Extension data after a list entry or an unknown response is left.
    if (u.kind != Untagged::Kind::list && u.kind != Untagged::Kind::other && !p.finish())
      return std::unexpected(unexpected_response(wire));
    return Response(std::move(u));
  }
  Tagged t;
  const auto tag = p.atom("]");
  if (p.failed() || !p.sp()) return imap_fail(ImapFailure::Kind::parse, "Unable to parse status response");
  t.tag = std::string(tag);
  const auto word = p.atom();
  // BYE and PREAUTH are valid only in untagged responses. The check runs before resp_text(), which
  // then reads through the line end.
  if (p.failed() || !p.status_word(word, t.status.status) || t.status.status == Status::preauth ||
      t.status.status == Status::bye || !p.resp_text(t.status))
    return imap_fail(ImapFailure::Kind::parse, "Unable to parse status response");
  return Response(std::move(t));
}

// Names compare without regard to case, and the first match wins.
std::optional<std::string> BodyStructure::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// A section the server sent as NIL counts as absent. The pointer goes into this FetchData and ends
// with it.
const std::string* FetchData::section(std::string_view name) const {
  for (const auto& s : sections)
    if (iequals(s.section, name) && s.data) return &*s.data;
  return nullptr;
}

// Closed connections become `lost` and overlong lines `parse`; the rest become `io` with the
// network kind kept in io_kind.
ImapFailure from_net(const net::NetError& e) {
  using K = net::NetErrorKind;
  if (e.kind == K::closed) return ImapFailure{.kind = ImapFailure::Kind::lost, .text = e.text};
  if (e.kind == K::line_too_long)
    return ImapFailure{.kind = ImapFailure::Kind::parse, .text = "Unexpected Response: a line was too long"};
  return ImapFailure{.kind = ImapFailure::Kind::io, .text = e.text, .io_kind = e.kind};
}

// `5:3,8` gives 3, 4, 5, 8: ranges may run either way, and order and duplicates between items are
// kept. An empty set, a `*` or more than `limit` numbers in total gives nullopt.
std::optional<std::vector<std::uint32_t>> expand_set(std::string_view set, std::size_t limit) {
  std::vector<std::uint32_t> out;
  while (!set.empty()) {
    const auto comma = set.find(',');
    const std::string_view item = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view{} : set.substr(comma + 1);
    const auto colon = item.find(':');
    auto read = [](std::string_view d, std::uint32_t& v) {
      const auto r = std::from_chars(d.data(), d.data() + d.size(), v);
      return !d.empty() && r.ec == std::errc() && r.ptr == d.data() + d.size();
    };
    std::uint32_t a = 0, b = 0;
    if (!read(item.substr(0, colon), a)) return std::nullopt;
    b = a;
    if (colon != std::string_view::npos && !read(item.substr(colon + 1), b)) return std::nullopt;
    if (a > b) std::swap(a, b);
    // The range's width is tested first, before it is added to the count, and both tests come
    // before any number is stored. With a limit of 100, `1:4294967295` is refused without filling
    // memory.
    if (b - a >= limit || out.size() + (b - a) + 1 > limit) return std::nullopt;
    // The counter has 64 bits because a 32-bit one would wrap at 4294967295 and never pass `b`.
    for (std::uint64_t v = a; v <= b; ++v) out.push_back(static_cast<std::uint32_t>(v));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> internal_date_ms(std::string_view t) {
  // "dd-Mon-yyyy hh:mm:ss +zzzz", the day possibly space-padded.
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto num = [](std::string_view d, int& v) {
    const auto r = std::from_chars(d.data(), d.data() + d.size(), v);
    return !d.empty() && r.ec == std::errc() && r.ptr == d.data() + d.size();
  };
  const auto dash1 = t.find('-');
  // The sum is the length of the shortest date whose day ends at dash1. It leaves at least 20
  // bytes in `rest`, so the fixed positions read below exist.
  if (dash1 == std::string_view::npos || t.size() < dash1 + 1 + 3 + 1 + 4 + 1 + 8 + 1 + 5) return std::nullopt;
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zone = 0;
  if (!num(t.substr(0, dash1), day)) return std::nullopt;
  const std::string_view mon = t.substr(dash1 + 1, 3);
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (iequals(mon, months[i])) month = i + 1;
  std::string_view rest = t.substr(dash1 + 4);
  if (month < 0 || rest.size() < 20 || rest[0] != '-' || !num(rest.substr(1, 4), year) || rest[5] != ' ' ||
      !num(rest.substr(6, 2), hh) || rest[8] != ':' || !num(rest.substr(9, 2), mm) || rest[11] != ':' ||
      !num(rest.substr(12, 2), ss) || rest[14] != ' ' || (rest[15] != '+' && rest[15] != '-') ||
      !num(rest.substr(16, 4), zone))
    return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  const int y = year - (month <= 2);
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before. For 1 Jan 2024, y is 2023, era 5, yoe 23, doy 306 and doe 8706, which makes
  // days 19723 since 1 January 1970. The 399 makes the division round down for negative years.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  std::int64_t secs = days * 86400 + hh * 3600 + mm * 60 + ss;
  // The zone was read as one number: +0530 is 530, which splits into 5 hours and 30 minutes, 19800
  // seconds. A zone ahead of UTC is subtracted to get UTC, one behind it added.
  const int offset = (zone / 100) * 3600 + (zone % 100) * 60;
  secs += rest[15] == '+' ? -offset : offset;
  return secs * 1000;
}

}  // namespace pelgo::imap
