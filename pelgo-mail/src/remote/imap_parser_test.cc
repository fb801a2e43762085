/*
 * Checks the framing and parsing of IMAP responses by feeding wire text in and comparing the
 * parsed fields with expected values. Most tests go through one chain: Bytes serves the text,
 * read_response_wire cuts out one response, parse_response reads it, and the untagged and fetch
 * helpers narrow the result to the type wanted. These helpers record a failure and then return an
 * empty value, so the calling test goes on to its own checks. Tests of broken input call the
 * framing and parsing functions directly, because the helpers count a refusal as a test failure.
 */
#include "remote/imap_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelgo::imap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::string_literals;

// Frames the bytes the way the client reads a stream, then parses.
class Bytes {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  // The length limit is ignored, so no test that reads through this class exercises the line
  // limit.
  net::NetResult<std::string> read_line(std::size_t) {
    const auto lf = data_.find('\n', pos_);
    // As with a real stream, a line that never ends is reported as a closed connection.
    if (lf == std::string::npos) return std::unexpected(net::NetError{net::NetErrorKind::closed, "end"});
    std::string line = data_.substr(pos_, lf + 1 - pos_);
    pos_ = lf + 1;
    return line;
  }
  net::NetStatus read_exact_into(std::string& out, std::size_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap, whereas adding a huge n to pos_
    // could.
    if (n > data_.size() - pos_) return std::unexpected(net::NetError{net::NetErrorKind::closed, "end"});
    out.append(data_, pos_, n);
    pos_ += n;
    return {};
  }
  // True once framing has consumed everything, which shows that no literal was counted short.
  bool done() const { return pos_ == data_.size(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Expects exactly one complete response in wire. The streamed messages may call error() because
// gtest evaluates them only when the check fails, which is when an error is present.
Response parse(const std::string& wire) {
  Bytes b(wire);
  auto framed = read_response_wire(b);
  EXPECT_TRUE(framed) << framed.error().text;
  EXPECT_TRUE(b.done()) << "one response expected in: " << wire;
  // After a framing failure the empty string is parsed instead, so the helper still returns a
  // value and does not abort the test run.
  auto r = parse_response(framed.value_or(""));
  EXPECT_TRUE(r) << r.error().text;
  return r.value_or(Response{});
}

// Returns a copy, so callers can keep the result after the parsed variant is gone. Any other kind
// of response is recorded as a failure and yields a default Untagged.
Untagged untagged(const std::string& wire) {
  auto r = parse(wire);
  EXPECT_TRUE(std::holds_alternative<Untagged>(r)) << wire;
  return std::holds_alternative<Untagged>(r) ? std::get<Untagged>(r) : Untagged{};
}

FetchData fetch(const std::string& wire) {
  const Untagged u = untagged(wire);
  EXPECT_EQ(u.kind, Untagged::Kind::fetch) << wire;
  // The fetch data is optional, so it is dereferenced only when present; otherwise the caller
  // compares against empty data.
  return u.fetch ? *u.fetch : FetchData{};
}

TEST(ImapParser, LiteralsAnywhereAStringMayStand) {
  struct Case {
    std::string wire, body;
  };
  // Each count covers the body bytes exactly: "{2}" with its CR LF makes the 5 announced by "{5}".
  // The last case needs the s suffix, since a plain C string would end at the zero byte.
  const Case cases[] = {
      {"* 1 FETCH (BODY[] {5}\r\nhello)\r\n", "hello"},
      {"* 1 FETCH (BODY[] {0}\r\n)\r\n", ""},
      {"* 1 FETCH (BODY[] {3}\r\na\r\n)\r\n", "a\r\n"},  // CR LF inside
      {"* 1 FETCH (BODY[] \"quo\\\"ted\")\r\n", "quo\"ted"},
      {"* 1 FETCH (BODY[] {5}\r\n{2}\r\n)\r\n", "{2}\r\n"},  // a literal marker inside a literal is data
      {"* 1 FETCH (BINARY[] ~{3}\r\n\0\1\2)\r\n"s, "\0\1\2"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    const FetchData f = fetch(c.wire);
    ASSERT_EQ(f.sections.size(), 1u);
    // The "(nil)" fallback tells missing data from an empty body, so the "{0}" case passes only if
    // an empty string is really present.
    EXPECT_EQ(f.sections[0].data.value_or("(nil)"), c.body);
  }
  // Literals in an envelope, a list entry's mailbox name and a flag-free
  // status item; NIL stays apart from the empty string.
  const FetchData e = fetch(
      "* 7 FETCH (ENVELOPE (NIL {6}\r\nSub\r\nj ((\"A\" NIL \"a\" \"x.org\")) NIL NIL NIL NIL NIL \"\" {5}\r\n<m@x>))\r\n");
  ASSERT_TRUE(e.envelope);
  EXPECT_FALSE(e.envelope->date);
  // The six counted bytes are "Sub", CR, LF and "j", so the line break belongs to the subject and
  // does not end the response.
  EXPECT_EQ(e.envelope->subject.value(), "Sub\r\nj");
  EXPECT_EQ(e.envelope->from.at(0).host.value(), "x.org");
  // A NIL address list comes out empty; it is not filled in from the From list.
  EXPECT_TRUE(e.envelope->sender.empty());
  // The wire has "" here, so value() must find a string, unlike the NIL date above.
  EXPECT_EQ(e.envelope->in_reply_to.value(), "");
  EXPECT_EQ(e.envelope->message_id.value(), "<m@x>");
  // Inside the nine literal bytes the quotes and the backslash are plain data and are not
  // unescaped.
  const Untagged l = untagged("* LIST (\\HasNoChildren) \"/\" {9}\r\nA \"odd\" \\\r\n");
  EXPECT_EQ(l.list.name, "A \"odd\" \\");
}

TEST(ImapParser, FetchItemsInAnyOrder) {
  const FetchData f = fetch(
      "* 12 FETCH (FLAGS (\\Seen $Label \\*) RFC822.SIZE 4286 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
      "MODSEQ (624140003) BODY[HEADER.FIELDS (DATE FROM)] {4}\r\nab\r\n UID 4827313 X-GM-THRID 123 "
      "BODY[1.2]<0> \"part\" RFC822.HEADER NIL)\r\n");
  EXPECT_EQ(f.seq, 12u);
  EXPECT_EQ(f.uid.value(), 4827313u);
  EXPECT_THAT(f.flags.value(), ElementsAre("\\Seen", "$Label", "\\*"));
  EXPECT_EQ(f.rfc822_size.value(), 4286u);
  EXPECT_EQ(internal_date_ms(f.internal_date.value()).value(), 837596665000);  // 1996-07-17T09:44:25Z
  EXPECT_EQ(f.modseq.value(), 624140003u);
  ASSERT_EQ(f.sections.size(), 3u);
  // The section name keeps its field list in parentheses, blanks included.
  EXPECT_EQ(f.sections[0].section, "HEADER.FIELDS (DATE FROM)");
  EXPECT_EQ(*f.sections[0].data, "ab\r\n");
  EXPECT_EQ(f.sections[1].section, "1.2");
  // The "<0>" is split off into origin, so the section is looked up as plain "1.2" below.
  EXPECT_EQ(f.sections[1].origin.value(), 0u);
  EXPECT_EQ(*f.section("1.2"), "part");
  // RFC822.HEADER is filed under the section name HEADER, and its NIL leaves an entry without
  // data.
  EXPECT_EQ(f.sections[2].section, "HEADER");
  EXPECT_FALSE(f.sections[2].data);
  EXPECT_EQ(f.section("header"), nullptr);  // NIL gives no data
}

// The in-place reader takes only what the parser reads the same way; the
// rest it leaves to the parser.
TEST(ImapParser, FlagsFetchLinesReadInPlaceAsTheParserReadsThem) {
  // False means only that the in-place reader declines the form, not that the line is broken: "* 8
  // EXISTS" is valid. 4294967295 is the largest 32-bit UID, so one more is declined. Two blanks
  // between flags must be declined too, because for_each_flag splits at each blank and would yield
  // an empty flag between "\Seen" and "a".
  const struct {
    std::string line;
    bool in_place;
  } cases[] = {
      {"* 1 FETCH (UID 7 FLAGS ())\r\n", true},
      {"* 12 FETCH (FLAGS (\\Seen $Label \\* work) UID 4827313)\r\n", true},
      {"* 3 fetch (uid 9 flags (\\Answered))\n", true},
      {"* 4 FETCH (UID 10)\r\n", true},
      {"* 5 FETCH (FLAGS (\\Flagged))\r\n", true},
      {"* 6 FETCH (UID 4294967295 FLAGS (caf\xc3\xa9))\r\n", true},
      {"* 7 FETCH ()\r\n", true},
      {"* 8 FETCH (UID 11 FLAGS (\\Seen) MODSEQ (5))\r\n", false},
      {"* 8 FETCH (UID 11 UID 12)\r\n", false},
      {"* 8 FETCH (UID 11 FLAGS (\\Seen)) \r\n", false},
      {"* 8 FETCH (UID 11 FLAGS (\\Seen  a))\r\n", false},
      {"* 8 FETCH (UID 11 FLAGS ( \\Seen))\r\n", false},
      {"* 8 FETCH (UID 11 FLAGS (\\Seen \"quoted\"))\r\n", false},
      {"* 8 FETCH (UID 4294967296)\r\n", false},
      {"* 8 FETCH (UID 0011)\r\n", true},
      {"* 8 FETCH(UID 11)\r\n", false},
      {"* 8 EXISTS\r\n", false},
      {"* OK [UIDNEXT 9] next\r\n", false},
      {"a1 OK done\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FlagsFetch quick;
    ASSERT_EQ(read_flags_fetch(c.line, quick), c.in_place);
    // Declined lines stop here, since several are not FETCH responses and would fail the checks
    // inside fetch.
    if (!c.in_place) continue;
    // Reads the same line through the full parser, whose result is the reference for the quick
    // one. The views in quick point into c.line, which lives as long as the table.
    const FetchData f = fetch(c.line);
    EXPECT_EQ(quick.seq, f.seq);
    EXPECT_EQ(quick.uid, f.uid);
    // Keeps a line without FLAGS apart from one with "FLAGS ()"; the list comparison below sees
    // both as empty.
    ASSERT_EQ(quick.flags.has_value(), f.flags.has_value());
    std::vector<std::string> flags;
    for_each_flag(quick.flags.value_or(""), [&](std::string_view flag) { flags.emplace_back(flag); });
    EXPECT_EQ(flags, f.flags.value_or(std::vector<std::string>{}));
  }
}

TEST(ImapParser, BodyStructureWithExtensionsAndNestedMessage) {
  // RFC 3501's multipart example, with extension data and a forwarded
  // message inside.
  const FetchData f = fetch(
      "* 3 FETCH (UID 9 BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 1152 23 NIL "
      "NIL NIL NIL)(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\" \"NAME\" \"cc.diff\") "
      "\"<960723163407.20117h@cac.washington.edu>\" \"Compiler diff\" \"BASE64\" 4554 73 NIL (\"attachment\" "
      "(\"filename\" \"cc.diff\")) (\"en\" \"de\") \"loc\" (1 (2 \"x\")))(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 900 "
      "(\"Mon, 1 Jan 2024 00:00:00 +0000\" \"Inner\" NIL NIL NIL NIL NIL NIL NIL NIL) ((\"text\" \"html\" NIL NIL NIL "
      "\"quoted-printable\" 20 1)(\"image\" \"png\" (\"name\" \"a.png\") \"<img1>\" NIL \"base64\" 300) \"related\") 30 "
      "NIL (\"inline\" NIL) NIL) \"MIXED\" (\"BOUNDARY\" \"xx\") NIL NIL NIL))\r\n");
  ASSERT_TRUE(f.body_structure);
  const BodyStructure& b = *f.body_structure;
  EXPECT_EQ(b.kind, BodyStructure::Kind::multipart);
  EXPECT_EQ(b.subtype, "MIXED");
  // The wire spells it BOUNDARY, so this also checks that parameter lookup ignores case.
  EXPECT_EQ(b.param("boundary").value(), "xx");
  ASSERT_EQ(b.parts.size(), 3u);
  EXPECT_EQ(b.parts[0].kind, BodyStructure::Kind::text);
  EXPECT_EQ(b.parts[0].octets, 1152u);
  EXPECT_EQ(b.parts[0].lines, 23u);
  const BodyStructure& att = b.parts[1];
  EXPECT_EQ(att.id.value(), "<960723163407.20117h@cac.washington.edu>");
  EXPECT_EQ(att.encoding, "BASE64");
  EXPECT_EQ(att.disposition.value().type, "attachment");
  EXPECT_EQ(att.disposition->params.at(0).second, "cc.diff");
  EXPECT_THAT(att.language, ElementsAre("en", "de"));
  // The attachment has one more extension after its location, the nested list (1 (2 "x")). It has
  // to be skipped whole, or the parts after it would be misread.
  EXPECT_EQ(att.location.value(), "loc");
  const BodyStructure& msg = b.parts[2];
  EXPECT_EQ(msg.kind, BodyStructure::Kind::message);
  EXPECT_EQ(msg.envelope->subject.value(), "Inner");
  // On the wire this count follows the nested structure, so it is right only if the inner body was
  // consumed to its exact end.
  EXPECT_EQ(msg.lines, 30u);
  EXPECT_EQ(msg.disposition.value().type, "inline");
  // A message part holds the body of the forwarded message as its first child, here a multipart of
  // its own.
  const BodyStructure& inner = msg.parts.at(0);
  EXPECT_EQ(inner.subtype, "related");
  EXPECT_EQ(inner.parts.at(1).id.value(), "<img1>");
  // An image is neither text, multipart nor message, so it falls to the basic kind.
  EXPECT_EQ(inner.parts.at(1).kind, BodyStructure::Kind::basic);

  // A single-part message, BODY without extension data.
  const FetchData g = fetch("* 4 FETCH (BODY (\"text\" \"plain\" NIL NIL NIL \"8bit\" 20000 400))\r\n");
  EXPECT_EQ(g.body_structure.value().octets, 20000u);
  EXPECT_TRUE(g.body_structure->params.empty());
}

TEST(ImapParser, StatusResponsesAndCodes) {
  struct Case {
    std::string wire;
    Status status;
    std::string code, text;
  };
  // An empty code means that none was recognised, and then the bracketed words must still be in
  // the text. A recognised code is taken out: "[TRYCREATE]" leaves only the sentence after it.
  // "[UIDNEXT x]" lacks its number, yet the response still parses.
  const Case cases[] = {
      {"a1 OK [READ-WRITE] SELECT completed\r\n", Status::ok, "READ-WRITE", "SELECT completed"},
      {"a2 NO [TRYCREATE] Mailbox doesn't exist: Nope\r\n", Status::no, "TRYCREATE", "Mailbox doesn't exist: Nope"},
      // RFC 5530 codes stay in the text for the classification to read.
      {"a3 NO [OVERQUOTA] Quota exceeded (mailbox for user is full)\r\n", Status::no, "",
       "[OVERQUOTA] Quota exceeded (mailbox for user is full)"},
      {"a4 BAD Error in IMAP command: Unknown\r\n", Status::bad, "", "Error in IMAP command: Unknown"},
      {"a5 NO\r\n", Status::no, "", ""},
      {"a6 ok [UIDNEXT x] malformed codes stay text\r\n", Status::ok, "", "[UIDNEXT x] malformed codes stay text"},
      {"a7 OK [APPENDUID 38505 3955] APPEND completed\r\n", Status::ok, "APPENDUID", "APPEND completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    const auto r = parse(c.wire);
    ASSERT_TRUE(std::holds_alternative<Tagged>(r));
    const auto& t = std::get<Tagged>(r);
    EXPECT_EQ(t.status.status, c.status);
    EXPECT_EQ(t.status.code ? t.status.code->name : "", c.code);
    EXPECT_EQ(t.status.text, c.text);
  }
  // Copies the code by value, because the parsed response is a temporary that is gone after this
  // statement.
  const auto copy = std::get<Tagged>(parse("a8 OK [COPYUID 1700000000 4:6,9 12:15] Moved UIDs.\r\n")).status.code;
  EXPECT_EQ(copy->number.value(), 1700000000u);
  // "4:6,9" spells out to four UIDs, as many as "12:15" below; COPYUID pairs source and
  // destination in order.
  EXPECT_THAT(expand_set(copy->set).value(), ElementsAre(4, 5, 6, 9));
  EXPECT_THAT(expand_set(copy->set2).value(), ElementsAre(12, 13, 14, 15));
  EXPECT_FALSE(expand_set("1:4294967295"));  // too many to spell out

  const Untagged perm = untagged("* OK [PERMANENTFLAGS (\\Answered \\Seen \\*)] Flags permitted.\r\n");
  EXPECT_THAT(perm.status.code->list, ElementsAre("\\Answered", "\\Seen", "\\*"));
  const Untagged validity = untagged("* OK [UIDVALIDITY 3857529045] UIDs valid\r\n");
  // The value is above 2147483647, so it would not fit a signed 32-bit integer.
  EXPECT_EQ(validity.status.code->number.value(), 3857529045u);
  const Untagged bye = untagged("* BYE Server shutting down.\r\n");
  EXPECT_EQ(bye.status.status, Status::bye);
  const auto cont = parse("+ idling\r\n");
  EXPECT_EQ(std::get<Continuation>(cont).text, "idling");
  // A bare "+" is a valid continuation with empty text.
  EXPECT_EQ(std::get<Continuation>(parse("+\r\n")).text, "");
}

TEST(ImapParser, UntaggedData) {
  EXPECT_EQ(untagged("* 23 EXISTS\r\n").number, 23u);
  // The lower-case keyword checks that response names match in any case.
  EXPECT_EQ(untagged("* 5 expunge\r\n").kind, Untagged::Kind::expunge);
  EXPECT_EQ(untagged("* 1 RECENT\r\n").kind, Untagged::Kind::recent);
  EXPECT_THAT(untagged("* SEARCH 2 84 882\r\n").search, ElementsAre(2, 84, 882));
  EXPECT_TRUE(untagged("* SEARCH\r\n").search.empty());
  EXPECT_THAT(untagged("* CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN\r\n").words, ElementsAre("IMAP4rev1", "IDLE", "AUTH=PLAIN"));
  EXPECT_THAT(untagged("* FLAGS (\\Answered \\Flagged $Forwarded)\r\n").words,
              ElementsAre("\\Answered", "\\Flagged", "$Forwarded"));
  const Untagged list = untagged("* LIST (\\HasChildren \\Noselect) NIL \"[Gmail]\"\r\n");
  // A NIL delimiter stays unset and does not become the text "NIL".
  EXPECT_FALSE(list.list.delimiter);
  EXPECT_EQ(list.list.name, "[Gmail]");
  // The name is an unquoted atom here, and the extension list after it must not disturb it.
  EXPECT_EQ(untagged("* LIST () \".\" INBOX.Sent (CHILDINFO (\"SUBSCRIBED\"))\r\n").list.name, "INBOX.Sent");
  const Untagged status = untagged("* STATUS \"Sent\" (MESSAGES 231 UIDNEXT 44292)\r\n");
  // Items keep their order on the wire, so index 1 is UIDNEXT.
  EXPECT_EQ(status.mailbox_status.items.at(1).second, 44292u);
  const Untagged v = untagged("* VANISHED (EARLIER) 300:310,405\r\n");
  EXPECT_TRUE(v.vanished_earlier);
  // The UID set is kept as text and is not expanded while parsing.
  EXPECT_EQ(v.vanished, "300:310,405");
  EXPECT_EQ(untagged("* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n").kind, Untagged::Kind::other);
  // Even a response whose content is not interpreted must be framed with its literal; otherwise
  // the rest would be taken for the next response.
  EXPECT_EQ(untagged("* METADATA INBOX (/private/comment {3}\r\nabc)\r\n").kind, Untagged::Kind::other);
}

TEST(ImapParser, BrokenResponsesFailWithTheClientsWords) {
  // The cases are a missing value, a literal cut short, a number past 32 bits, an unclosed flag
  // list, an incomplete body structure and an unclosed FETCH list.
  const char* broken[] = {
      "* 1 FETCH (UID)\r\n",
      "* 1 FETCH (BODY[] {10}\r\nshort)\r\n",  // framing reads 10 bytes: the rest is missing
      "* 99999999999 EXISTS\r\n",
      "* LIST (\\Noselect \"/\"\r\n",
      "* 1 FETCH (BODYSTRUCTURE (\"text\"))\r\n",
      "* 1 FETCH (FLAGS (\\Seen)\r\n",
  };
  for (const char* wire : broken) {
    SCOPED_TRACE(wire);
    Bytes b(wire);
    auto framed = read_response_wire(b);
    if (!framed) continue;  // the stream ended inside the literal
    auto r = parse_response(*framed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ImapFailure::Kind::parse);
    EXPECT_THAT(r.error().text, HasSubstr("Unexpected Response: "));
  }
  // Parsed directly, as the parse helper would record the expected refusal as a failure.
  auto tagged = parse_response("a1 MAYBE so\r\n");
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().text, "Unable to parse status response");

  // Deep nesting is refused, not followed down the stack.
  std::string deep = "* 1 FETCH (BODYSTRUCTURE ";
  // The brackets are opened 10000 deep and closed once, so a parser that recursed for each of them
  // would use a great deal of stack.
  for (int i = 0; i < 10000; ++i) deep += "(";
  deep += ")\r\n";
  EXPECT_FALSE(parse_response(deep));
  bool too_large = false;
  // The count is past max_literal_bytes, 1073741824, so no size is returned. The flag matters
  // because read_response_wire would otherwise take "no literal" for the end of the response.
  EXPECT_FALSE(literal_at_end("* 1 FETCH (BODY[] {99999999999}\r\n", &too_large));
  EXPECT_TRUE(too_large);
}

TEST(ImapParser, TensOfMegabytesInOneLiteral) {
  // 40 << 20 is 41943040 bytes: more than max_line_bytes, which does not apply to literals, and
  // well under max_literal_bytes.
  const std::string big(40 << 20, 'm');
  const FetchData f = fetch("* 1 FETCH (UID 5 BODY[] {" + std::to_string(big.size()) + "}\r\n" + big + " FLAGS ())\r\n");
  // The UID stands before the literal and FLAGS after it, so both are right only if parsing
  // resumes exactly at the literal's end.
  EXPECT_EQ(f.uid.value(), 5u);
  EXPECT_EQ(f.sections.at(0).data->size(), big.size());
  EXPECT_TRUE(f.flags.value().empty());
}

}  // namespace
}  // namespace pelgo::imap
