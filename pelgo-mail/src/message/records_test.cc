/*
 * Feeds raw message bytes to the record parser and compares the summary it returns, field by
 * field, with values worked out by hand. Most tests build a small message in place or load one
 * from the test data folder, then run it through a table of cases, with a trace naming the failing
 * row. The later tests take two shortcuts, decoding a fetched part without a message around it and
 * reading a record from the header block alone. Both are held to the full parse of the same bytes,
 * so a change in parse_message_record moves the reference for them too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "message/message.h"
#include "util/utf8.h"

namespace pelgo {
namespace {

using ::testing::ElementsAre;

// Binary mode keeps the CRLF line ends as they are in the file, which the parser's header and body
// split depends on. A file that cannot be opened gives an empty string, so a wrong name shows up
// as failed expectations and not as an open error.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(MESSAGE_TESTDATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Person P(std::string name, std::string address) { return Person{std::move(name), std::move(address)}; }

// Quoted lines are skipped and reading goes on after them, while an attribution or a signature
// mark ends the preview. That is why "> quoted" still lets "real text" through, but "after" below
// a "wrote:" line is lost. The lines that remain are joined with single spaces.
TEST(PreviewSnippet, SkipsQuotesAttributionsAndSignatures) {
  struct Case {
    std::string_view text, preview;
  };
  const Case cases[] = {
      {"Hello,\r\n\r\nSee   you there.\r\n\r\nOn Monday someone wrote:\r\n> old text\r\n", "Hello, See you there."},
      {"Thanks\n-- \nsignature\n", "Thanks"},
      {"> quoted\nreal text", "real text"},
      {"", ""},
      {"  \t\n\n", ""},
      // Only a short line ending "wrote:" is an attribution.
      {"wrote:\nafter", ""},
      {"On Monday, 1 July 2020, someone wrote:\nafter", ""},
      // Unicode white space separates words and is trimmed.
      {"\u3000a\u00a0\u00a0b\u2003\n", "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(preview_snippet(c.text), c.preview);
  }
}

TEST(PreviewSnippet, CutsAt180Characters) {
  const std::string exact(180, 'x');
  EXPECT_EQ(preview_snippet(exact), exact);
  // The line has 200 characters, and the 180th is the space. The cut leaves 179 letters and that
  // space, the space is trimmed, and the ellipsis follows the last letter directly.
  const std::string long_line = std::string(179, 'y') + " " + std::string(20, 'z');
  EXPECT_EQ(preview_snippet(long_line), std::string(179, 'y') + "\u2026");  // trailing space dropped
  // Characters, not bytes: 200 two-byte letters keep 180 of them.
  std::string letters;
  // Each letter takes two bytes in UTF-8, so the input is 400 bytes long and the kept part 360. A
  // cut counted in bytes would stop after 90 letters.
  for (int i = 0; i < 200; ++i) letters += "\u00e9";
  std::string want;
  for (int i = 0; i < 180; ++i) want += "\u00e9";
  EXPECT_EQ(preview_snippet(letters), want + "\u2026");
  // Lines after the one that passes 180 characters are not read.
  EXPECT_EQ(preview_snippet(std::string(181, 'a') + "\nlater"), std::string(180, 'a') + "\u2026");
  // A line ending "wrote:" is an attribution only up to 199 bytes.
  const std::string long_attribution = std::string(194, 'w') + "wrote:";
  // 194 letters and the six bytes of "wrote:" make 200, one too many for an attribution, so the
  // line is shown as text and cut.
  EXPECT_EQ(preview_snippet(long_attribution + "\nnext"), std::string(180, 'w') + "\u2026");
  // 193 and six make 199, still an attribution, so reading stops there and only the line before it
  // is shown.
  EXPECT_EQ(preview_snippet("short\n" + std::string(193, 'w') + "wrote:\nnext"), "short");
}

// Dates are milliseconds since 1970 in UTC, with the zone offset taken out. Names come without
// their quotes, and an address with no display name gets an empty one.
TEST(MessageRecord, RfcExamplesGiveTheirSendersRecipientsAndDates) {
  const MessageSummary a12 = parse_message_record(fixture("rfc/rfc5322-a1-2.eml"), "acct");
  EXPECT_EQ(a12.account, "acct");
  EXPECT_EQ(a12.from, P("Joe Q. Public", "john.q.public@example.com"));
  EXPECT_THAT(a12.to, ElementsAre(P("Mary Smith", "mary@x.test"), P("", "jdoe@example.org"), P("Who?", "one@y.test")));
  // The quotes around "Big" are part of the name and must survive the removal of the outer ones.
  // The semicolon inside the quoted name must not be taken for the end of a group.
  EXPECT_THAT(a12.cc, ElementsAre(P("", "boss@nil.test"), P("Giant; \"Big\" Box", "sysservices@example.net")));
  // 10:52:37 at +0200 is 08:52:37 UTC. Adding the offset in place of subtracting it would give a
  // result four hours later.
  EXPECT_EQ(a12.date, 1057049557000);  // Tue, 1 Jul 2003 10:52:37 +0200
  EXPECT_EQ(a12.message_id, "<5678.21-Nov-1997@example.com>");
  EXPECT_EQ(a12.subject, "");
  EXPECT_EQ(a12.preview, "Hi everyone.");

  // Groups give their members in order; an empty group gives nobody.
  const MessageSummary a13 = parse_message_record(fixture("rfc/rfc5322-a1-3.eml"), "acct");
  EXPECT_THAT(a13.to, ElementsAre(P("Ed Jones", "c@a.test"), P("", "joe@where.test"), P("John", "jdoe@one.test")));
  EXPECT_TRUE(a13.cc.empty());
  // A date before 1970 is negative, so a sign alone must not be read as a failure. The local time
  // 23:32:54 at -0330 is 03:02:54 UTC on the next day.
  EXPECT_EQ(a13.date, -27723426000);  // Thu, 13 Feb 1969 23:32:54 -0330

  // The obsolete syntax: white space before colons, comments in the date.
  const MessageSummary a63 = parse_message_record(fixture("rfc/rfc5322-a6-3.eml"), "acct");
  EXPECT_EQ(a63.from.address, "jdoe@machine.example");
  EXPECT_THAT(a63.to, ElementsAre(P("Mary Smith", "mary@example.net")));
  EXPECT_EQ(a63.subject, "Saying Hello");
  EXPECT_EQ(a63.date, 880127706000);  // Fri, 21 Nov 1997 09:55:06 -0600
  EXPECT_EQ(a63.message_id, "<1234@local.machine.example>");

  const MessageSummary a62 = parse_message_record(fixture("rfc/rfc5322-a6-2.eml"), "acct");
  // The two-digit year 97 is read as 1997. The clock time equals the one in the previous message,
  // but GMT in place of -0600 makes the value 21600000 ms, or six hours, smaller.
  EXPECT_EQ(a62.date, 880106106000);  // 21 Nov 97 09:55:06 GMT
}

TEST(MessageRecord, DecodesEncodedWordsAsRfc2047Shows) {
  const MessageSummary first = parse_message_record(fixture("rfc/rfc2047-8-1.eml"), "a");
  EXPECT_EQ(first.subject, "If you can read this you understand the example.");
  EXPECT_EQ(first.from, P("Keith Moore", "moore@cs.utk.edu"));
  EXPECT_THAT(first.to, ElementsAre(P("Keld J\u00f8rn Simonsen", "keld@dkuug.dk")));
  EXPECT_THAT(first.cc, ElementsAre(P("Andr\u00e9 Pirard", "PIRARD@vm1.ulg.ac.be")));

  // The white-space rules between adjacent encoded words (section 8).
  struct Case {
    std::string_view header, shown;
  };
  // White space between two encoded words is dropped, be it one space, two or a folded line, and
  // also when the charsets differ. Between an encoded word and plain text it is kept. A space
  // wanted between two encoded words has to be inside one of them, written as "_".
  const Case cases[] = {
      {"=?ISO-8859-1?Q?a?=", "a"},
      {"=?ISO-8859-1?Q?a?= b", "a b"},
      {"=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "ab"},
      {"=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=", "ab"},
      {"=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=", "ab"},
      {"=?ISO-8859-1?Q?a_b?=", "a b"},
      {"=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=", "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The second line break forms the empty line that ends the headers, so the message has a
    // subject and an empty body.
    const std::string raw = "Subject: " + std::string(c.header) + "\r\n\r\n";
    EXPECT_EQ(parse_message_record(raw, "a").subject, c.shown);
  }
}

// Trimming reaches inside the quotes and the angle brackets. A recipient with neither name nor
// address after that is dropped, so To keeps Bob alone.
TEST(MessageRecord, AddressesAreTrimmedAndUnquoted) {
  const MessageSummary s = parse_message_record(
      "From: \"  Quoted Name  \" <  al@example.org  >\r\n"
      "To: \"\" <   >, Bob <bob@example.org>\r\n"
      "Subject:   spaced out  \r\n\r\n",
      "a");
  EXPECT_EQ(s.from, P("Quoted Name", "al@example.org"));
  EXPECT_THAT(s.to, ElementsAre(P("Bob", "bob@example.org")));
  EXPECT_EQ(s.subject, "spaced out");

  const MessageSummary none = parse_message_record("Subject: x\r\n\r\nbody\r\n", "a");
  // A missing sender is a Person with two empty strings and a missing date is 0, but a missing
  // Message-ID is an unset value, which callers can tell from an empty one.
  EXPECT_EQ(none.from, P("", ""));
  EXPECT_FALSE(none.message_id);
  EXPECT_EQ(none.date, 0);
}

TEST(MessageRecord, DateAndMessageIdForms) {
  const MessageSummary s = parse_message_record(
      "Date: Wed, 01 Jul 2020 12:00:30 +0200\r\nMessage-ID: <<doubled@example.org>>\r\n\r\n", "a");
  // 12:00:30 at +0200 is 10:00:30 UTC. The doubled angle brackets of the Message-ID are reduced to
  // one pair, so that the same message compares equal however its sender wrote the id.
  EXPECT_EQ(s.date, 1593597630000);
  EXPECT_EQ(s.message_id, "<doubled@example.org>");
  // An unreadable date gives the same 0 as an absent one, so the two cannot be told apart from the
  // record.
  EXPECT_EQ(parse_message_record("Date: not a date\r\n\r\n", "a").date, 0);
}

TEST(MessageRecord, MailingListMark) {
  struct Case {
    std::string_view headers;
    bool list;
  };
  // Either list header is enough whatever it holds, as long as it is valid UTF-8. Precedence has
  // to match bulk, list or junk as a whole, ignoring case and outer spaces, so "bulky" does not
  // count.
  const Case cases[] = {
      {"List-Id: <dev.example.org>\r\n", true},
      {"List-Unsubscribe: <mailto:leave@example.org>\r\n", true},
      {"Precedence: Bulk\r\n", true},
      {"Precedence:   lIsT  \r\n", true},
      {"Precedence: junk\r\n", true},
      {"Precedence: first-class\r\n", false},
      {"Precedence: bulky\r\n", false},
      {"X-Other: 1\r\n", false},
      // A value that is not UTF-8 counts as absent, and the next rule is tried.
      {"List-Id: \xff\xfe\r\n", false},
      {"List-Id: \xff\xfe\r\nPrecedence: bulk\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // Each row ends its own header lines, so the line break added after it makes the empty line
    // before the body.
    const std::string raw = "From: a@example.org\r\n" + std::string(c.headers) + "\r\nbody\r\n";
    EXPECT_EQ(parse_message_record(raw, "a").list, c.list);
  }
}

// Builds a message of two parts, a text part that supplies the preview and a second part with the
// given headers. The headers must end in a line break of their own, since the one added here forms
// the empty line before the encoded body.
std::string with_part(std::string_view part_headers) {
  return "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nSee the file.\r\n"
         "--b\r\n" + std::string(part_headers) + "\r\naGVsbG8=\r\n--b--\r\n";
}

TEST(MessageRecord, CountsAttachmentsButNotInlineImages) {
  struct Case {
    std::string_view part_headers;
    std::uint32_t attachments;
  };
  // A part is left out of the count when it is an image, has a Content-ID and is not marked as an
  // attachment. Changing any one of the three makes it count, as the rows with an attachment
  // disposition, no Content-ID and a PDF type show. The disposition is compared without regard to
  // case.
  const Case cases[] = {
      {"Content-Type: image/png\r\nContent-ID: <img1@x>\r\nContent-Transfer-Encoding: base64\r\n", 0},
      {"Content-Type: image/png\r\nContent-ID: <img1@x>\r\nContent-Disposition: INLINE\r\n"
       "Content-Transfer-Encoding: base64\r\n", 0},
      {"Content-Type: image/png\r\nContent-ID: <img1@x>\r\nContent-Disposition: attachment\r\n"
       "Content-Transfer-Encoding: base64\r\n", 1},
      {"Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n", 1},  // no Content-ID
      {"Content-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n", 1},
      {"Content-Type: application/pdf\r\nContent-ID: <p@x>\r\nContent-Disposition: inline\r\n"
       "Content-Transfer-Encoding: base64\r\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part_headers);
    const MessageSummary s = parse_message_record(with_part(c.part_headers), "a");
    EXPECT_EQ(s.attachments, c.attachments);
    // The preview has to stay the same in every row, so the second part must never leak into it.
    EXPECT_EQ(s.preview, "See the file.");
  }
}

// A multipart type with no parts behind it must not fail or be counted as an attachment. The
// header fields are still filled in.
TEST(MessageRecord, HeaderBlockAloneFillsHeadersWithEmptyPreview) {
  const MessageSummary s = parse_message_record(
      "From: Al <al@example.org>\r\nSubject: Report\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n", "a");
  EXPECT_EQ(s.from, P("Al", "al@example.org"));
  EXPECT_EQ(s.subject, "Report");
  EXPECT_EQ(s.preview, "");
  EXPECT_EQ(s.attachments, 0u);
}

TEST(MessageRecord, HtmlOnlyMessageGivesThePreviewOfItsText) {
  const MessageSummary s = parse_message_record(
      "Content-Type: text/html; charset=utf-8\r\n\r\n"
      "<html><head><style>p{color:red}</style><title>T</title></head>"
      "<body><p>Caf&eacute; &amp; <b>bar</b></p><p>second&nbsp;line &#x263A;</p><script>x()</script></body></html>",
      "a");
  // The reference table in text_form.cc has no eacute, so that one is shown as written. The
  // non-breaking space and the gap between the paragraphs both become a plain space in the
  // preview, and the title, style and script contents vanish.
  EXPECT_EQ(s.preview, "Caf&eacute; & bar second line \u263a");
}

TEST(MessageRecord, BodyRightAfterHeadersWithoutEmptyLineIsKept) {
  // The parser would skip every line up to the first empty one.
  struct Case {
    std::string_view raw, subject, preview;
  };
  // What follows the odd line decides. In the first two rows no well-formed header comes after it,
  // so the body begins there and the line is part of the preview. In the last three a Subject
  // follows, so the odd line belongs to the headers and the body starts after the empty line.
  const Case cases[] = {
      {"From: a@example.org\r\nSubject: s\r\nno separator here\r\nsecond line\r\n", "s",
       "no separator here second line"},
      {"Subject: s\nHello there: a colon after a space\nmore\n\nlast\n", "s",
       "Hello there: a colon after a space more last"},
      // A broken header among good ones stays a header.
      {"From: a@example.org\r\nX-Bad Name: x\r\nSubject: kept\r\n\r\nbody\r\n", "kept", "body"},
      {"From: a@example.org\r\nnot a header\r\nSubject: kept\r\n\r\nbody\r\n", "kept", "body"},
      {"From: a@example.org\r\nX-\xc3\xa9: 8-bit name\r\nSubject: kept\r\n\r\nbody\r\n", "kept", "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const MessageSummary s = parse_message_record(c.raw, "a");
    EXPECT_EQ(s.subject, c.subject);
    EXPECT_EQ(s.preview, c.preview);
  }
}

TEST(MessageRecord, UnreadableBytes) {
  // The last view is given its length because its first byte is NUL. Without the 3 the view would
  // end there and only repeat the empty case.
  for (std::string_view raw : {std::string_view(""), std::string_view("no header at all"),
                               std::string_view("\0\1\2", 3)}) {
    SCOPED_TRACE(raw);
    const MessageSummary s = parse_message_record(raw, "acct");
    // Input without a single header still gives a record, with a placeholder subject and the
    // caller's account, so the message can be listed. Its text does not reach the preview.
    EXPECT_EQ(s.subject, "(unreadable message)");
    EXPECT_EQ(s.account, "acct");
    EXPECT_FALSE(s.message_id);
    EXPECT_EQ(s.date, 0);
    EXPECT_EQ(s.from, P("", ""));
    EXPECT_EQ(s.preview, "");
  }
}

TEST(ThreadHeaders, MessageIdAndReferencesBracketed) {
  const ThreadHeaders reply = thread_headers(fixture("rfc/rfc5322-a2-2.eml"));
  EXPECT_EQ(reply.message_id, "<abcd.1234@local.machine.test>");
  EXPECT_THAT(reply.references, ElementsAre("<1234@local.machine.example>", "<3456@example.net>"));

  // The list is folded over three lines, once with a space and once with a tab. The ids keep their
  // order, and doubled brackets are reduced as in the record.
  const ThreadHeaders folded = thread_headers(
      "Message-ID: <<a@x>>\r\nReferences: <r1@x>\r\n <r2@x>\r\n\t<<r3@x>>\r\n\r\n");
  EXPECT_EQ(folded.message_id, "<a@x>");
  EXPECT_THAT(folded.references, ElementsAre("<r1@x>", "<r2@x>", "<r3@x>"));

  // Headers without ids and no input at all both equal a default ThreadHeaders, so absence is not
  // an error here.
  EXPECT_EQ(thread_headers("Subject: none\r\n\r\n"), ThreadHeaders{});
  EXPECT_EQ(thread_headers(""), ThreadHeaders{});
}

TEST(HeaderValues, ListsAndBrackets) {
  EXPECT_THAT(header_text_list(HeaderValue{std::string("one")}), ElementsAre("one"));
  EXPECT_THAT(header_text_list(HeaderValue{std::vector<std::string>{"a", "b"}}), ElementsAre("a", "b"));
  EXPECT_TRUE(header_text_list(HeaderValue{}).empty());
  // The brackets at both ends are stripped first and one pair is then added, which makes the
  // function repeatable on its own output. Spaces inside are kept, and "><" has nothing left after
  // stripping, so it becomes an empty pair and is not dropped.
  EXPECT_THAT(bracketed_ids({"<<a>>", "b", "<c", " d ", "><"}), ElementsAre("<a>", "<b>", "<c>", "< d >", "<>"));
}

TEST(FetchedPart, DecodedWithTheServersDescription) {
  EXPECT_EQ(preview_from_part("Hello=20world", "text/plain", "utf-8", "quoted-printable"), "Hello world");
  EXPECT_EQ(preview_from_part("Q2Fmw6k=", "text/plain", "utf-8", "base64"), "Caf\u00e9");
  // The byte E9 is a whole letter in ISO-8859-1 but not valid UTF-8 by itself, so this row passes
  // only if the charset is applied.
  EXPECT_EQ(preview_from_part("caf\xe9", "text/plain", "iso-8859-1", "8bit"), "caf\u00e9");
  EXPECT_EQ(preview_from_part("<p>Hi <b>there</b></p>", "text/html", "utf-8", "7bit"), "Hi there");
  // A charset nobody knows: the bytes are kept, and what is not UTF-8 is
  // replaced.
  EXPECT_EQ(preview_from_part("ok \xff", "text/plain", "x-unknown", "8bit"), "ok \ufffd");

  const std::string calendar = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // Unlike the preview, this result is the complete decoded text with its CRLF line ends
  // untouched.
  EXPECT_EQ(reparse_fetched_message("QkVHSU46VkNBTEVOREFSDQpCRUdJTjpWRVZFTlQNClVJRDoxDQpFTkQ6VkVWRU5UDQpFTkQ6VkNB"
                                    "TEVOREFSDQo=",
                                    "text/calendar", "utf-8", "base64"),
            calendar);
  EXPECT_EQ(reparse_fetched_message("", "text/calendar", "utf-8", "7bit"), "");
  // Only validity is checked, not the replacement text, since the input is broken UTF-8.
  EXPECT_TRUE(utf8_valid(reparse_fetched_message("\xc3\x28\xa0", "text/calendar", "utf-8", "binary")));
}

TEST(FetchedPart, CharsetCannotRewriteTheMinimalHeader) {
  EXPECT_EQ(minimal_part_header("text/plain", "utf-8", "base64"),
            "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n");
  // A quote or a line break from the server would end the value or the
  // header early and let the server write headers of its own.
  EXPECT_EQ(minimal_part_header("text/plain", "utf-8\"\r\nContent-Transfer-Encoding: base64", "7bit"),
            "Content-Type: text/plain; charset=\"utf-8Content-Transfer-Encodingbase64\"\r\n"
            "Content-Transfer-Encoding: 7bit\r\n\r\n");
  // The charset value names base64 but the encoding argument says 7bit, and the argument has to
  // win. The body therefore comes out as it went in.
  EXPECT_EQ(preview_from_part("aGVsbG8=", "text/plain", "utf-8\"\r\nContent-Transfer-Encoding: base64", "7bit"),
            "aGVsbG8=");
}

// A fetched text part is decoded without parsing a message around it; the
// parser's reading of the same part behind its minimal header is the
// reference, for the awkward bodies each decoder has to get right.
TEST(FetchedPart, DirectDecodingReadsAsTheParserDoes) {
  const std::string_view bodies[] = {
      "",
      "\r\n",
      "Hello,\r\n\r\nA line.\r\n",
      "no line end",
      "trailing\r\n\r\n\r\n",
      "bare\nline\nfeeds\n",
      "Soft=\r\n break and =3D and =E9t=C3=A9 and a bad =ZZ escape=\r\n",
      "ends with a lone =",
      "Q2Fmw6kgZXQgdGjDqQ==\r\n",
      "Q2Fm\r\nw6k=\r\n",
      "not base64 at all !!",
      "caf\xe9 cr\xe8me",
      "\xc3\x28 broken \xa0 utf-8",
      "<html><body><p>Hi <b>there</b>&amp; you</p></body></html>",
      "From someone at the start\r\n--\r\nsig",
      "> quoted\r\nOn Monday x wrote:\r\n",
      "--boundary-like\r\nContent-Type: text/html\r\n\r\n<b>x</b>\r\n",
  };
  // Each body is tried with each encoding, including those it was not written for, so prose is
  // read as base64 and base64 text as plain. With two types, seven charsets and 17 bodies that
  // makes 2 * 5 * 7 * 17 = 1190 comparisons.
  const std::string_view encodings[] = {"7bit", "8bit", "binary", "base64", "quoted-printable"};
  const std::string_view charsets[] = {"utf-8", "US-ASCII", "iso-8859-1", "windows-1252", "x-unknown", "",
                                       "utf-8\"\r\nX: y"};
  for (std::string_view type : {"text/plain", "text/html"})
    for (std::string_view encoding : encodings)
      for (std::string_view charset : charsets)
        for (std::string_view body : bodies) {
          // All combinations share one expectation, so the trace is what identifies the one that
          // failed.
          SCOPED_TRACE(std::string(type) + " " + std::string(encoding) + " " + std::string(charset) + " [" +
                       std::string(body) + "]");
          // The minimal header ends with its empty line, so the body must follow with nothing in
          // between.
          const std::string whole = minimal_part_header(type, charset, encoding) + std::string(body);
          EXPECT_EQ(preview_from_part(body, type, charset, encoding), parse_message_record(whole, "a").preview);
        }
}

// A first sync reads each new message from its header block alone, with
// one parse: the record must be the one the whole parse of the same bytes
// gives (the attachments aside, which the body tells), for every corpus
// message's header and for the header blocks that take the odd paths.
TEST(HeaderRecord, SameAsTheMessageParseOfTheHeader) {
  std::vector<std::string> headers;
  std::vector<std::filesystem::path> files;
  for (const std::string& dir : {std::string(PYTHON_EMAIL_CORPUS), std::string(MESSAGE_TESTDATA) + "/rfc"})
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  // Directory order is unspecified, and sorting makes the cases run in the same order on each run.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // npos is the largest value, so the smaller result is the separator that occurs first, or npos
    // when neither form occurs.
    std::size_t end = std::min(raw.find("\r\n\r\n"), raw.find("\n\n"));
    // The empty line stays with the headers. For "A: b\r\n\r\nbody" the separator is found at 4,
    // and 4 + 4 = 8 bytes are kept; with bare line feeds it would be two bytes and not four.
    headers.push_back(end == std::string::npos ? raw : raw.substr(0, end + (raw[end] == '\r' ? 4 : 2)));
  }
  // Checked before the handwritten blocks are added, so a nearly empty corpus folder cannot let
  // the test pass without testing much.
  ASSERT_GT(headers.size(), 50u);
  // These cover repeated fields, comments and folds within values, bytes that are not UTF-8, a
  // missing empty line and broken lines among the headers. For repeated fields the point is that
  // both readers pick the same one.
  const std::string odd[] = {
      "",
      "no header here at all\r\n\r\n",
      "Subject: no empty line\r\nFrom: a@example.org",
      "Subject: a\r\nnot a header\r\nbody after it\r\n",
      "From someone@example.org Tue Dec  1 10:00:00 2026\r\nSubject: mbox\r\n\r\n",
      "Message-ID: <first@x>\r\nMessage-Id: <second@x>\r\nDate: Mon, 30 Nov 2026 09:00:00 +0000\r\n"
      "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\n\r\n",
      "Message-ID: <a(comment)@x> trailing\r\nDate: 1 Dec 2026 10 : 00 (noon-ish) GMT\r\n\r\n",
      "Message-ID: <>\r\nDate: yesterday\r\n\r\n",
      "Message-ID: not-bracketed@x\r\nDate: Tue, 1 Dec 26 10:00 EST\r\n\r\n",
      "Message-ID: <id\xff@x>\r\nDate: Tue, 1 Dec 2026 10:00:00\r\n +0100\r\n\r\n",
      "From: =?utf-8?q?J=C3=B6rg?= <j@example.org>, second@example.org\r\n"
      "To: Team: one@example.org, \"Two, B\" <two@example.org>;, three@example.org\r\n"
      "Cc: \xfe <to\xc3@example.org>\r\ncc: later@example.org\r\nSubject: =?utf-8?b?w4Q=?= and\r\n folded\r\n\r\n",
      "Subject: list\r\nList-Id: <l.example.org>\r\nPrecedence: bulk\r\n\r\n",
      "Subject: top attachment\r\nContent-Type: application/pdf; name=a.pdf\r\n"
      "Content-Disposition: attachment\r\n\r\n",
      "Subject: multipart\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n",
      "Subject: html\r\nContent-Type: text/html; charset=x-martian\r\nContent-Transfer-Encoding: base64\r\n\r\n",
  };
  headers.insert(headers.end(), std::begin(odd), std::end(odd));
  for (const std::string& header : headers) {
    SCOPED_TRACE(header);
    MessageSummary want = parse_message_record(header, "a");
    // The header reader does not count attachments, so the field is cleared on the expected side.
    // All other fields take part in the comparison below.
    want.attachments = 0;
    EXPECT_EQ(parse_header_record(header, "a"), want);
  }
}

}  // namespace
}  // namespace pelgo
