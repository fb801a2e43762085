// Broken input never crashes and never loses the message: each gives a
// record, with every text valid UTF-8.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "message/message.h"
#include "util/codec.h"
#include "util/utf8.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;

// Headers are built from the outside in and closing boundaries the other way round: a new one goes
// in front of tail, so the innermost part closes first. With depth 2 the head opens b0, then b1,
// and the tail closes b1, then b0. From and Subject come before the first Content-Type and so
// belong to the top header block.
std::string nested(int depth, std::string_view innermost) {
  std::string head, tail;
  for (int i = 0; i < depth; ++i) {
    const std::string b = "b" + std::to_string(i);
    head += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
    tail = "\r\n--" + b + "--\r\n" + tail;
  }
  return "From: deep@example.org\r\nSubject: deep\r\n" + head + "Content-Type: text/plain\r\n\r\n" +
         std::string(innermost) + tail;
}

void expect_valid(const MessageSummary& s) {
  EXPECT_TRUE(utf8_valid(s.subject));
  EXPECT_TRUE(utf8_valid(s.preview));
  EXPECT_TRUE(utf8_valid(s.from.name));
  EXPECT_TRUE(utf8_valid(s.from.address));
  for (const Person& p : s.to) {
    EXPECT_TRUE(utf8_valid(p.name) && utf8_valid(p.address));
  }
  // The id is optional: a message without one passes, but one that is there must be valid.
  if (s.message_id) {
    EXPECT_TRUE(utf8_valid(*s.message_id));
  }
}

void expect_valid(const MessageDetail& d) {
  expect_valid(d.summary);
  // value_or turns an absent body into an empty text, which is valid, so a missing field is no
  // failure here.
  EXPECT_TRUE(utf8_valid(d.text.value_or("")));
  EXPECT_TRUE(utf8_valid(d.html.value_or("")));
  for (const AttachmentInfo& f : d.files) {
    EXPECT_TRUE(utf8_valid(f.name));
    EXPECT_TRUE(utf8_valid(f.type));
    EXPECT_TRUE(utf8_valid(f.cid.value_or("")));
  }
  for (const Person& p : d.reply_to) EXPECT_TRUE(utf8_valid(p.name) && utf8_valid(p.address));
  for (const std::string& r : d.references) EXPECT_TRUE(utf8_valid(r));
}

TEST(BrokenInput, EachGivesARecord) {
  struct Case {
    std::string name;
    std::string raw;
    std::string subject;
    std::string preview;
    std::uint32_t attachments;
  };
  // The three stray bytes of the wrong-charset row give three marks, two of them side by side: a
  // mark stands for one byte, not for a run. The 8-bit UTF-8 subject is split before its last e
  // because a hex escape takes in all hex digits that follow. The NUL row gives its length, 10 + 4
  // + 3 + 2 = 19, as a string made from a bare literal would end at the NUL.
  const Case cases[] = {
      {"empty", "", "(unreadable message)", "", 0},
      {"headers only, no empty line", "Subject: only headers\r\nFrom: a@example.org", "only headers", "", 0},
      {"truncated multipart",
       "Subject: cut\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
       "First part.\r\n--b\r\nContent-Type: application/zip; name=a.zip\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "UEsDBBQAAAAIAA",
       "cut", "First part.", 1},
      {"boundary never seen",
       "Subject: lost\r\nContent-Type: multipart/mixed; boundary=\"nowhere\"\r\n\r\nText with no parts.\r\n", "lost", "",
       0},
      {"multipart without boundary", "Subject: nb\r\nContent-Type: multipart/mixed\r\n\r\nBody text.\r\n", "nb", "", 0},
      {"wrong charset", "Subject: w\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nDa\xdf ist s\xfc\xdf.\r\n", "w",
       "Da\ufffd ist s\ufffd\ufffd.", 0},
      {"unknown charset", "Subject: u\r\nContent-Type: text/plain; charset=x-martian\r\n\r\nok \xff\r\n", "u",
       "ok \ufffd", 0},
      {"8-bit UTF-8 header", "Subject: Gr\xc3\xbc\xc3\x9f" "e\r\nFrom: J\xc3\xb6rg <j@example.org>\r\n\r\nx\r\n",
       "Gr\u00fc\u00dfe", "x", 0},
      {"8-bit Latin-1 header", "Subject: caf\xe9\r\n\r\nx\r\n", "caf\u00e9", "x", 0},
      {"encoded word of invalid UTF-8", "Subject: =?utf-8?q?bad=FF=FEend?=\r\n\r\nx\r\n", "", "x", 0},
      {"bad base64 body", "Subject: b\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!!SGVsbG8=####\r\n", "b", "Hello", 0},
      {"NUL bytes", std::string("Subject: n\r\n\r\na\0b\r\n", 19), "n", std::string("a\0b", 3), 0},
      {"100 levels of nesting", nested(100, "Deep inside."), "deep", "Deep inside.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MessageSummary s = parse_message_record(c.raw, "a1");
    expect_valid(s);
    EXPECT_EQ(s.account, "a1");
    if (c.name == "encoded word of invalid UTF-8") {
      // The parser puts its own mark for the bad bytes; the words around stay.
      EXPECT_THAT(s.subject, ::testing::AllOf(HasSubstr("bad"), HasSubstr("end")));
    } else {
      EXPECT_EQ(s.subject, c.subject);
    }
    EXPECT_EQ(s.preview, c.preview);
    EXPECT_EQ(s.attachments, c.attachments);
    // No row holds an inline picture, which message_display would list in files but leave out of
    // its count; the two numbers can therefore be compared directly.
    const MessageDetail d = message_display(c.raw, s);
    expect_valid(d);
    EXPECT_EQ(d.files.size(), c.attachments);
  }
}

TEST(BrokenInput, FiftyMegabyteAttachment) {
  // The payload is 52,428,800 bytes; base64 writes four characters for three bytes, so the source
  // is about 70 million characters long.
  const std::string payload(50 * 1024 * 1024, '\x5a');
  const std::string raw =
      "Subject: big\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "See attached.\r\n--b\r\nContent-Type: image/tiff; name=scan.tif\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      base64_encode(payload) + "\r\n--b--\r\n";
  const MessageSummary s = parse_message_record(raw, "a1");
  EXPECT_EQ(s.preview, "See attached.");
  EXPECT_EQ(s.attachments, 1u);
  const MessageDetail d = message_display(raw, s);
  ASSERT_EQ(d.files.size(), 1u);
  // The size is that of the decoded contents, not of the longer base64 text.
  EXPECT_EQ(d.files[0].size, payload.size());
  EXPECT_FALSE(d.files[0].url);  // too big to embed
  // The text part is the body and takes no index, so the file is f0. The limit on embedding does
  // not apply to fetching by id.
  const auto bytes = attachment_bytes(raw, "f0");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->contents.size(), payload.size());
  EXPECT_EQ(bytes->name, "scan.tif");
}

TEST(BrokenInput, NestingFarPastAnyRealMessage) {
  // Deeper than the reader divides parts: the headers still make a record.
  const std::string raw = nested(2000, "Too deep.");
  // At 100 levels the innermost text is still found; at 2000 the test asks for no preview, just
  // the outer headers and valid texts.
  const MessageSummary s = parse_message_record(raw, "a1");
  EXPECT_EQ(s.subject, "deep");
  EXPECT_EQ(s.from.address, "deep@example.org");
  expect_valid(message_display(raw, s));
}

TEST(BrokenInput, InvalidUtf8EverywhereIsRepaired) {
  // The bytes ff and fe occur nowhere in UTF-8, and c3 opens a two-byte sequence that the @ after
  // it cannot finish. The encoded word is plain ASCII until it is decoded, so a check of the raw
  // source alone would miss its bad byte.
  const std::string raw =
      "From: =?utf-8?q?N=FFme?= <us\xffr@example.org>\r\nTo: \xfe <to\xc3@example.org>\r\n"
      "Reply-To: r\xff@example.org\r\nMessage-ID: <id\xff@x>\r\nReferences: <ref\xfe@x>\r\n"
      "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>\xff</p>\r\n"
      "--b\r\nContent-Type: image/png; name=\"n\xff.png\"\r\nContent-ID: <c\xff>\r\n\r\nx\r\n--b--\r\n";
  const MessageSummary s = parse_message_record(raw, "a1");
  expect_valid(s);
  const MessageDetail d = message_display(raw, s);
  expect_valid(d);
  ASSERT_EQ(d.files.size(), 1u);
  EXPECT_THAT(*d.html, HasSubstr("\ufffd"));
  // There is no plain part: the text is made from the HTML and has to carry the mark over.
  EXPECT_THAT(*d.text, HasSubstr("\ufffd"));
  const ThreadHeaders t = thread_headers(raw);
  EXPECT_TRUE(t.message_id && utf8_valid(*t.message_id));
  for (const std::string& r : t.references) EXPECT_TRUE(utf8_valid(r));
}

}  // namespace
}  // namespace pelgo
