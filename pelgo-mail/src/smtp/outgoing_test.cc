/*
 * Exercises the mail builders of the smtp module by calling them with small accounts and drafts
 * and then reading back the bytes and the envelope they return. The results are read in three
 * ways: raw_headers splits the bytes itself, Parsed goes through GMime, and one test hands a file
 * to Python's email package, so a mistake shared by writer and parser can still show. Header
 * order, absence and bare line ends are checked on the raw bytes, because a parser would smooth
 * them over; decoded text, part structure and file names are checked through Parsed. The tests
 * share the account and draft_to fixtures but no mutable state of their own. The pointers that
 * Parsed hands out are borrowed from it, so a Parsed object has to outlive their use.
 */
#include <gmime/gmime.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "message/message.h"
#include "smtp/smtp.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace pelgo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

struct Header {
  // The space after the colon stays in value, which is why expectations on raw values begin with
  // one, as in " 1.0" for MIME-Version.
  std::string name, value;  // value unfolded, not decoded
};

// The top-level header fields as they stand in the bytes, in order; the
// writer's own parser is not asked.
std::vector<Header> raw_headers(const std::string& bytes) {
  std::vector<Header> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Without a further CR LF, end is npos and end - pos is a huge count, which substr clips to
    // the rest of the string; pos then moves to the end and the loop stops.
    const auto end = bytes.find("\r\n", pos);
    const std::string line = bytes.substr(pos, end - pos);
    pos = end == std::string::npos ? bytes.size() : end + 2;
    // The first empty line closes the header block, so the headers of parts inside a multipart
    // body never show up in the result.
    if (line.empty()) break;
    // A continuation line is appended with its leading blank, so only the CR LF of the fold is
    // lost. The check on out keeps back() from being called on an empty vector when the very first
    // line starts with a blank.
    if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      out.back().value += line;
    } else {
      // A line without a colon becomes a name with an empty value instead of being dropped, so
      // stray text in the header block makes the exact name lists fail.
      const auto colon = line.find(':');
      out.push_back({line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 1)});
    }
  }
  return out;
}

std::vector<std::string> header_names(const std::string& bytes) {
  std::vector<std::string> names;
  for (const Header& h : raw_headers(bytes)) names.push_back(h.name);
  return names;
}

// Returns the first field whose name matches exactly, case included. The marker for a missing
// field differs from an empty string, so a header that is present but empty can be told apart from
// one that was not written.
std::string raw_header(const std::string& bytes, std::string_view name) {
  for (const Header& h : raw_headers(bytes))
    if (h.name == name) return h.value;
  return "<absent>";
}

// Deleter for unique_ptr: GMime objects are reference-counted GObjects and have to be given back
// with g_object_unref, not delete.
struct Unref {
  void operator()(void* p) const { g_object_unref(p); }
};

// Owns one parsed message. The GMimePart pointers from leaves() belong to that message and dangle
// once this object is gone.
class Parsed {
 public:
  explicit Parsed(const std::string& bytes) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    message_.reset(g_mime_parser_construct_message(parser, nullptr));
    // Parser and stream are counted references too. Only the local ones are dropped here; the
    // message holds its own to whatever it still reads from.
    g_object_unref(parser);
    g_object_unref(stream);
  }
  GMimeMessage* get() const { return message_.get(); }
  std::string header(const char* name) const {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(message_.get()), name);
    // GMime gives null for a missing header, and a std::string must not be built from null; the
    // marker also makes a failed comparison readable.
    return v ? v : "<absent>";
  }
  std::string subject() const {
    const char* s = g_mime_message_get_subject(message_.get());
    return s ? s : "<absent>";
  }
  // "type/subtype" of the body and of every part below it, depth first,
  // children in brackets: "multipart/mixed[multipart/alternative[text/plain,text/html],image/png]".
  std::string shape() const { return shape_of(g_mime_message_get_mime_part(message_.get())); }
  std::vector<std::string> addresses(GMimeAddressType kind) const {
    std::vector<std::string> out;
    InternetAddressList* list = g_mime_message_get_addresses(message_.get(), kind);
    for (int i = 0; i < internet_address_list_length(list); ++i) {
      InternetAddress* a = internet_address_list_get_address(list, i);
      const char* name = internet_address_get_name(a);
      out.push_back(std::string(name ? name : "") + "|" + internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
    }
    return out;
  }
  // The leaf parts in order.
  std::vector<GMimePart*> leaves() const {
    std::vector<GMimePart*> out;
    collect(g_mime_message_get_mime_part(message_.get()), out);
    return out;
  }

 private:
  static std::string type_of(GMimeObject* o) {
    GMimeContentType* ct = g_mime_object_get_content_type(o);
    return std::string(g_mime_content_type_get_media_type(ct)) + "/" + g_mime_content_type_get_media_subtype(ct);
  }
  // Recurses through multiparts. A mixed part holding a plain text and a PNG gives
  // "multipart/mixed", then "[", "text/plain", a comma because i is 1, "image/png" and "]".
  static std::string shape_of(GMimeObject* o) {
    std::string s = type_of(o);
    if (GMIME_IS_MULTIPART(o)) {
      s += '[';
      for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++i) {
        if (i) s += ',';
        s += shape_of(g_mime_multipart_get_part(GMIME_MULTIPART(o), i));
      }
      s += ']';
    }
    return s;
  }
  // Walks in the same depth-first order as shape_of, so indexes into leaves() follow the order of
  // the types in the shape. An object that is neither a multipart nor a GMimePart, such as an
  // embedded message, is left out here though shape_of would print it.
  static void collect(GMimeObject* o, std::vector<GMimePart*>& out) {
    if (GMIME_IS_MULTIPART(o)) {
      for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++i)
        collect(g_mime_multipart_get_part(GMIME_MULTIPART(o), i), out);
    } else if (GMIME_IS_PART(o)) {
      out.push_back(GMIME_PART(o));
    }
  }
  std::unique_ptr<GMimeMessage, Unref> message_;
};

// Undoes the transfer encoding: writing the data wrapper to a stream yields the content itself,
// whether the part was sent as base64, quoted-printable or plain.
std::string decoded(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(wrapper, out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  // The byte array belongs to the memory stream, so it is copied before the stream is released.
  // Passing the length keeps NUL bytes, which some attachment data here contains.
  std::string s(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(out);
  return s;
}

std::string content_type(GMimePart* part) {
  GMimeContentType* ct = g_mime_object_get_content_type(GMIME_OBJECT(part));
  // The encoded text is newly allocated for the caller, so it is copied into a string and freed
  // with g_free.
  char* text = g_mime_content_type_encode(ct, nullptr);
  std::string s(text);
  g_free(text);
  // The encoder starts with the header's own leading space and may fold.
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }), s.end());
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

AccountConfig account() {
  AccountConfig a;
  a.email = "ann@example.com";
  a.name = "Ann Example";
  return a;
}

// The text ends in a lone LF on purpose or not, builders receive it as is; tests that care about
// line ends set their own text.
Draft draft_to(std::vector<Person> to) {
  Draft d;
  d.to = std::move(to);
  d.subject = "Lunch";
  d.text = "See you at noon.\n";
  return d;
}

// The HTML part is compared byte for byte with this prefix, the draft's HTML and the suffix, so a
// change to the wrapper in the builder has to be made here as well.
const std::string wrapper_prefix =
    R"(<!DOCTYPE html><html><head><meta charset="utf-8"><meta name="generator" content="PelgoWorks Mail"></head><body><div class="pelgo-mail-body" style="font-family: system-ui, -apple-system, 'Segoe UI', sans-serif; font-size: 15px; line-height: 1.5">)";
const std::string wrapper_suffix = "</div></body></html>";

// Covers the combinations of HTML and attachment. The alternative part appears only with HTML and
// the mixed part only with an attachment, with the alternative nested inside the mixed one when
// both are present.
TEST(OutgoingMessage, FourShapesWithTheirHeaderOrder) {
  struct Case {
    bool html, attachment;
    std::string shape;
    std::vector<std::string> names;
  };
  const std::vector<std::string> head = {"From", "Subject", "User-Agent", "Message-ID", "To", "Cc", "In-Reply-To",
                                         "References", "Date", "MIME-Version", "Content-Type"};
  // Copies head before appending, so one case cannot change the list of another.
  // Content-Transfer-Encoding is expected at the top only for the single text part; in a multipart
  // it belongs to the parts, whose headers raw_headers does not read.
  auto with = [&](std::vector<std::string> tail) {
    auto names = head;
    names.insert(names.end(), tail.begin(), tail.end());
    return names;
  };
  const Case cases[] = {
      {false, false, "text/plain", with({"Content-Transfer-Encoding"})},
      {true, false, "multipart/alternative[text/plain,text/html]", head},
      {false, true, "multipart/mixed[text/plain,image/png]", head},
      {true, true, "multipart/mixed[multipart/alternative[text/plain,text/html],image/png]", head},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    Draft d = draft_to({{"Bob", "bob@example.org"}});
    d.cc = {{"", "cat@example.net"}};
    d.bcc = {{"", "dan@example.net"}};
    if (c.html) d.html = "<p>See you</p>";
    std::vector<OutgoingAttachment> files;
    // The length is given because the data contains a NUL, at which a string built from the bare
    // literal would end: 10 bytes in all.
    if (c.attachment) files.push_back({"dot.png", "image/png", std::string("\x89PNG\r\n\x1a\n\0\1", 10)});
    auto m = build_outgoing_message(account(), d, files, ThreadHeaders{"<a@x>", {"<r@x>"}});
    ASSERT_TRUE(m) << m.error();
    EXPECT_THAT(header_names(m->bytes), ElementsAreArray(c.names));
    EXPECT_EQ(Parsed(m->bytes).shape(), c.shape);
    // Needs a name: the loop below uses pointers into this message, and a temporary in the loop
    // header could be destroyed before the first pass.
    Parsed parsed(m->bytes);
    for (GMimePart* p : parsed.leaves()) {
      const std::string type = content_type(p);
      if (type.starts_with("text/")) {
        EXPECT_THAT(type, HasSubstr("charset=utf-8"));
      }
    }
    EXPECT_EQ(raw_header(m->bytes, "MIME-Version"), " 1.0");
    EXPECT_EQ(m->envelope.sender, "ann@example.com");
    // Dan is a Bcc recipient: he is in the envelope, after To and Cc, while the name lists above
    // have no Bcc field.
    EXPECT_THAT(m->envelope.recipients, ElementsAre("bob@example.org", "cat@example.net", "dan@example.net"));
    // The first LF has to sit one place after the first CR LF begins, which ties the first line
    // end to a CR. The next check then looks for an LF after any character other than CR in the
    // whole message.
    EXPECT_EQ(m->bytes.find("\n", 0) - 1, m->bytes.find("\r\n")) << "lines end with CR LF";
    EXPECT_EQ(std::regex_search(m->bytes, std::regex("[^\r]\n")), false) << "no bare LF";
  }
}

TEST(OutgoingMessage, HtmlWrapperGeneratorAndText) {
  Draft d = draft_to({{"", "bob@example.org"}});
  d.text = "line one\r\nline two\r\n";
  // The single LF at the end still becomes CR LF on the way, as the expected part below shows; the
  // leading spaces stay.
  d.html = "  <p>Hi <b>Bob</b></p>\n";  // kept as sent: not trimmed, not escaped
  auto m = build_message_to_send(account(), d, {}, std::nullopt);
  ASSERT_TRUE(m) << m.error();
  Parsed p(m->bytes);
  EXPECT_EQ(p.header("User-Agent"), "PelgoWorks Mail");
  auto parts = p.leaves();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(decoded(parts[0]), "line one\r\nline two\r\n");
  EXPECT_EQ(decoded(parts[1]), wrapper_prefix + "  <p>Hi <b>Bob</b></p>\r\n" + wrapper_suffix);
  EXPECT_EQ(content_type(parts[1]), "text/html; charset=utf-8");
}

TEST(OutgoingMessage, BlankHtmlAndLineEndsGiveThePlainShape) {
  Draft crlf = draft_to({{"", "bob@example.org"}});
  crlf.text = "a\r\nb\r\n";
  // Spaces, line ends, a tab and a no-break space together count as blank, so no HTML part is made
  // and the result has to match a draft with no HTML at all.
  crlf.html = " \r\n\t\u00A0 ";
  Draft lf = crlf;
  lf.text = "a\nb\n";
  lf.html.reset();
  auto one = build_message_to_send(account(), crlf, {}, std::nullopt);
  auto two = build_message_to_send(account(), lf, {}, std::nullopt);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(Parsed(one->bytes).shape(), "text/plain");
  // Cuts from the blank line on, so the separator is part of the result and the expected body
  // starts with two CR LF. Headers are left out because the Message-ID differs between two
  // messages.
  const auto body = [](const std::string& b) { return b.substr(b.find("\r\n\r\n")); };
  EXPECT_EQ(body(one->bytes), body(two->bytes));
  EXPECT_EQ(body(one->bytes), "\r\n\r\na\r\nb\r\n");
}

// A CR alone would reach SMTP bare: it is written encoded instead.
TEST(OutgoingMessage, LoneCarriageReturnNeverReachesTheWire) {
  Draft d = draft_to({{"", "bob@example.org"}});
  // Mixes a lone CR with proper CR LF pairs and a line holding a single dot, which SMTP would read
  // as the end of the data if it were sent unstuffed.
  d.text = "one\rtwo\r\n.\r\nthree";
  d.html = "<p>x\r.\r\ny</p>";
  auto m = build_message_to_send(account(), d, {}, std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_FALSE(std::regex_search(m->bytes, std::regex("\r[^\n]"))) << m->bytes;
  Parsed p(m->bytes);
  // The text comes back with its lone CR, which shows that it was encoded and not dropped or
  // turned into a line end.
  EXPECT_EQ(decoded(p.leaves()[0]), "one\rtwo\r\n.\r\nthree");
}

// With only a Bcc recipient the message has no To field at all, and the address appears nowhere in
// the bytes, body included; it exists in the envelope alone.
TEST(OutgoingMessage, BccOnlyReachesTheEnvelope) {
  Draft d = draft_to({});
  d.bcc = {{"Secret", "sam@example.org"}};
  auto m = build_message_to_send(account(), d, {}, std::nullopt);
  ASSERT_TRUE(m) << m.error();
  EXPECT_THAT(m->envelope.recipients, ElementsAre("sam@example.org"));
  EXPECT_THAT(header_names(m->bytes), Not(::testing::Contains("Bcc")));
  EXPECT_THAT(header_names(m->bytes), Not(::testing::Contains("To")));
  EXPECT_THAT(m->bytes, Not(HasSubstr("sam@")));
}

TEST(OutgoingMessage, DraftWithoutRecipientsIsSavedToItsSenderButNotSent) {
  Draft d = draft_to({});
  // build_outgoing_message accepts a draft with no recipients and makes the sender the only
  // envelope recipient, so a draft can be saved. build_message_to_send, called below with the same
  // draft, refuses it.
  auto saved = build_outgoing_message(account(), d, {{"a.txt", "text/plain", "x"}}, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->envelope.sender, "ann@example.com");
  EXPECT_THAT(saved->envelope.recipients, ElementsAre("ann@example.com"));
  EXPECT_THAT(header_names(saved->bytes), Not(::testing::Contains("To")));

  AccountConfig broken = account();
  broken.email = "not an address";  // not read: the empty draft is refused first
  auto sent = build_message_to_send(broken, d, {}, std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Add someone to send this to.");
}

TEST(OutgoingMessage, AddressesAreTrimmedOrRefusedByName) {
  struct Case {
    std::string address;
    bool ok;
  };
  // The length rows sit on both sides of a limit. A local part of 64 passes and 65 fails; the
  // quoted one counts its quotes, 70 + 2 = 72. In the last row every label is within 63, but 2 for
  // "b@", four times 60, 3 dots and 12 for ".example.org" make 257, so only the total is too long.
  const Case cases[] = {
      {"  bob@example.org \t", true},
      {"bob.smith+tag@mail.example.org", true},
      {"\"bob smith\"@example.org", true},
      {"\"a@b\"@example.org", true},
      {"bob@[192.0.2.1]", true},
      {"bob@[IPv6:2001:db8::1]", true},
      {"root@localhost", true},
      {"bob.example.org", false},
      {"bob@", false},
      {"@example.org", false},
      {"bob..smith@example.org", false},
      {"bob@-example.org", false},
      {"bob@exa_mple.org", false},
      {"bob@[300.1.1.1]", false},
      {"Bob <bob@example.org>", false},
      {"bob@example.org\r\nRCPT TO:<eve@example.net>", false},
      {"bob\r\n@example.org", false},
      {"\"bob\r\n\"@example.org", false},
      {"b\u00F6b@example.org", false},
      {"bob@example.org>", false},
      {std::string(64, 'b') + "@example.org", true},  // the size limits of RFC 5321
      {std::string(65, 'b') + "@example.org", false},
      {"\"" + std::string(70, ' ') + "\"@example.org", false},
      {"b@" + std::string(63, 'e') + ".example.org", true},
      {"b@" + std::string(64, 'e') + ".example.org", false},  // a DNS label's limit
      {"b@" + std::string(60, 'e') + "." + std::string(60, 'e') + "." + std::string(60, 'e') + "." +
           std::string(60, 'e') + ".example.org",
       false},  // past 254 in all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto m = parse_mailbox({" Bob ", c.address});
    EXPECT_EQ(m.has_value(), c.ok);
    if (m) {
      EXPECT_EQ(m->name, "Bob");
      EXPECT_EQ(m->address.front() != ' ' && m->address.back() != '\t', true);
    } else {
      // The error quotes the address exactly as given, with its spaces and line breaks, not the
      // trimmed form.
      EXPECT_EQ(m.error(), "\u201C" + c.address + "\u201D is not an email address.");
    }
  }
  // A name that is blank after trimming becomes no name, not an empty one.
  EXPECT_EQ(parse_mailbox({"  ", "a@b.c"})->name, std::nullopt);

  // A refused recipient stops the whole message, naming the address.
  auto m = build_message_to_send(account(), draft_to({{"", "bob@example.org"}, {"", " no-at-sign "}}), {}, std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "\u201C no-at-sign \u201D is not an email address.");
  AccountConfig bad_sender = account();
  bad_sender.email = "ann";
  EXPECT_EQ(build_message_to_send(bad_sender, draft_to({{"", "bob@example.org"}}), {}, std::nullopt).error(),
            "\u201C" "ann" "\u201D is not an email address.");
}

// The id has three hexadecimal fields before the domain: nanoseconds since the epoch, process id
// and a counter.
TEST(OutgoingMessage, MessageIdFormAndCounter) {
  const std::regex form("<([0-9a-f]+)\\.([0-9a-f]+)\\.([0-9a-f]+)@(.*)>");
  std::smatch first, second;
  // The two are initialized from left to right, so the second id has the higher counter. The exact
  // step of one below also needs nothing else to make an id in between.
  const std::string one = make_message_id("ann@example.com"), two = make_message_id("ann@example.com");
  ASSERT_TRUE(std::regex_match(one, first, form)) << one;
  ASSERT_TRUE(std::regex_match(two, second, form)) << two;
  EXPECT_EQ(std::stoull(second[3].str(), nullptr, 16), std::stoull(first[3].str(), nullptr, 16) + 1);
  std::ostringstream pid;
  pid << std::hex << getpid();
  EXPECT_EQ(first[2].str(), pid.str());
  EXPECT_EQ(first[4].str(), "example.com");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  // The allowed gap is 60e9 nanoseconds, one minute. Converting to double rounds values of this
  // size by a few hundred nanoseconds at most, which does not matter here.
  EXPECT_NEAR(static_cast<double>(std::stoull(first[1].str(), nullptr, 16)), static_cast<double>(nanos), 60e9);
  // An empty domain, no domain at all and one with characters that could end the id or the line
  // get the fixed fallback domain instead of an error.
  for (const std::string_view d : {"x@", "no-at-sign", "x@evil>\r\nBcc: y"}) {
    SCOPED_TRACE(d);
    EXPECT_THAT(make_message_id(d), ::testing::EndsWith("@pelgomail.invalid>"));
  }
  // The quoted local part holds an @ of its own, so the domain has to be taken after the last one:
  // "c.example", not what follows the first.
  EXPECT_THAT(make_message_id("\"a@b\"@c.example"), ::testing::EndsWith("@c.example>"));

  // In a message, the domain is the parsed sender's, trimmed.
  AccountConfig spaced = account();
  // The trailing no-break space is trimmed like an ordinary one, while the capitals of the domain
  // are kept.
  spaced.email = "  ann@Example.COM \u00A0";
  auto m = build_message_to_send(spaced, draft_to({{"", "bob@example.org"}}), {}, std::nullopt);
  ASSERT_TRUE(m) << m.error();
  EXPECT_THAT(raw_header(m->bytes, "Message-ID"), ::testing::MatchesRegex(" <[0-9a-f.]+@Example\\.COM>"));
}

TEST(OutgoingMessage, ReplyCarriesInReplyToAndReferences) {
  auto m = build_message_to_send(account(), draft_to({{"", "bob@example.org"}}), {},
                                 ThreadHeaders{"<c@x.org>", {"<a@x.org>", "<b@x.org>"}});
  ASSERT_TRUE(m);
  Parsed p(m->bytes);
  EXPECT_EQ(p.header("In-Reply-To"), "<c@x.org>");
  // References is the earlier list followed by the id being answered, so two references and one
  // parent give three ids, oldest first.
  EXPECT_EQ(p.header("References"), "<a@x.org> <b@x.org> <c@x.org>");

  // Ids come from a received message: one that could break a header line
  // is left out, and without a usable id there is nothing to answer.
  auto hostile = build_message_to_send(account(), draft_to({{"", "bob@example.org"}}), {},
                                       ThreadHeaders{"<c@x.org>", {"<a@x>\r\nBcc: eve@x.org", "<b@x.org>"}});
  ASSERT_TRUE(hostile);
  EXPECT_EQ(Parsed(hostile->bytes).header("References"), "<b@x.org> <c@x.org>");
  EXPECT_THAT(header_names(hostile->bytes), Not(::testing::Contains("Bcc")));
  // Here the parent id is the broken one. Both fields are then left out, even though the single
  // reference would be usable by itself.
  auto none = build_message_to_send(account(), draft_to({{"", "bob@example.org"}}), {},
                                    ThreadHeaders{"<c\r\n@x.org>", {"<a@x.org>"}});
  ASSERT_TRUE(none);
  EXPECT_THAT(header_names(none->bytes), Not(::testing::Contains("In-Reply-To")));
  EXPECT_THAT(header_names(none->bytes), Not(::testing::Contains("References")));

  // A long thread is folded by the writer, never past a line's limit.
  ThreadHeaders long_thread{"<last@x.org>", {}};
  // Sixty ids of 28 or 29 characters with their separators and the last id come to about 1800
  // characters, well past one line's 998, so the field cannot be written without folding.
  for (int i = 0; i < 60; ++i) long_thread.references.push_back("<message-" + std::to_string(i) + "@long.example.org>");
  auto folded = build_message_to_send(account(), draft_to({{"", "bob@example.org"}}), {}, long_thread);
  ASSERT_TRUE(folded);
  // next - pos is the length of a line without its CR LF, which is how the limit of 998 is
  // counted; pos then skips the two bytes.
  for (std::size_t pos = 0, next; (next = folded->bytes.find("\r\n", pos)) != std::string::npos; pos = next + 2)
    EXPECT_LE(next - pos, 998u);
  // The newest ids have to survive with their order intact, and the folds must read back as single
  // spaces.
  EXPECT_THAT(Parsed(folded->bytes).header("References"), HasSubstr("<message-59@long.example.org> <last@x.org>"));
}

TEST(OutgoingMessage, AttachmentTypesAreReadAndWrittenAgain) {
  struct Case {
    std::string given, written;
  };
  // Quotes are written only where needed: "utf-8" loses them, "two words" keeps them because of
  // the space. A type that does not parse as a whole, including one with trailing words or a line
  // break, becomes application/octet-stream and the message is still built.
  const Case cases[] = {
      {"image/png", "image/png"},
      {"  text/csv ; charset=\"utf-8\" ", "text/csv; charset=utf-8"},
      {"application/x-thing; a=1; b=\"two words\"", "application/x-thing; a=1; b=\"two words\""},
      {"", "application/octet-stream"},
      {"png", "application/octet-stream"},
      {"image/", "application/octet-stream"},
      {"image/png extra", "application/octet-stream"},
      {"image/png\r\nContent-Disposition: inline", "application/octet-stream"},
      {"image/png; name=\"a\r\nX-Evil: 1\"", "application/octet-stream"},
      {"text/html\nX-Evil: 1", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // 12 bytes with a leading NUL, a bare LF and a line with a lone dot. They have to come back
    // unchanged, so attachments must not get the line-end conversion that text bodies get, not
    // even under a text type.
    const std::string data("\0\r\nbytes\n.\r\n", 12);
    auto m = build_message_to_send(account(), draft_to({{"", "bob@example.org"}}), {{"f.bin", c.given, data}},
                                   std::nullopt);
    ASSERT_TRUE(m);
    Parsed p(m->bytes);
    auto parts = p.leaves();
    ASSERT_EQ(parts.size(), 2u);
    const std::string type = content_type(parts[1]);
    // The file name is added to the type as a name parameter, so the comparison stops before it.
    EXPECT_EQ(type.substr(0, type.find("; name")), c.written);
    EXPECT_EQ(decoded(parts[1]), data);
    EXPECT_STREQ(g_mime_part_get_filename(parts[1]), "f.bin");
    EXPECT_STREQ(g_mime_object_get_disposition(GMIME_OBJECT(parts[1])), "attachment");
    EXPECT_THAT(m->bytes, Not(HasSubstr("X-Evil")));
  }
}

// Outside text with line breaks is encoded where a header can carry it and
// refused where it cannot (an address); nowhere does it start a header.
TEST(OutgoingMessage, LineBreaksCannotAddHeaders) {
  // Placed raw into a header, this would end the line and start two more fields.
  const std::string evil = "x\r\nBcc: eve@evil.example\r\nX-Evil: 1";
  struct Case {
    std::string what;
    AccountConfig account;
    Draft draft;
    std::vector<OutgoingAttachment> files;
  };
  std::vector<Case> cases;
  {
    Case c{"subject", account(), draft_to({{"", "bob@example.org"}}), {}};
    c.draft.subject = evil;
    cases.push_back(c);
  }
  {
    Case c{"sender name", account(), draft_to({{"", "bob@example.org"}}), {}};
    c.account.name = evil;
    cases.push_back(c);
  }
  {
    Case c{"recipient name", account(), draft_to({{evil, "bob@example.org"}}), {}};
    cases.push_back(c);
  }
  {
    Case c{"attachment name", account(), draft_to({{"", "bob@example.org"}}), {{evil + ".txt", "text/plain", "x"}}};
    cases.push_back(c);
  }
  {
    Case c{"attachment type", account(), draft_to({{"", "bob@example.org"}}), {{"a.txt", "text/plain" + evil, "x"}}};
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = build_message_to_send(c.account, c.draft, c.files, std::nullopt);
    ASSERT_TRUE(m) << m.error();
    EXPECT_THAT(header_names(m->bytes), Not(::testing::Contains("Bcc")));
    // Searched with a preceding LF because the words themselves may legitimately remain inside a
    // value; what must not happen is that they begin a line.
    EXPECT_THAT(m->bytes, Not(HasSubstr("\nX-Evil")));
    EXPECT_THAT(m->bytes, Not(HasSubstr("\nBcc")));
    EXPECT_THAT(m->envelope.recipients, ElementsAre("bob@example.org"));
    Parsed p(m->bytes);
    if (c.what == "subject") {
      // The subject and the display names come back with their CR LF intact, so they were encoded
      // and not cut or cleaned.
      EXPECT_EQ(p.subject(), evil);
    }
    if (c.what == "sender name") {
      EXPECT_THAT(p.addresses(GMIME_ADDRESS_TYPE_FROM), ElementsAre(evil + "|ann@example.com"));
    }
    if (c.what == "recipient name") {
      EXPECT_THAT(p.addresses(GMIME_ADDRESS_TYPE_TO), ElementsAre(evil + "|bob@example.org"));
    }
    if (c.what == "attachment name") {
      // File names are treated differently: CR and LF each turn into a space, hence the two spaces
      // before "Bcc" and "X-Evil".
      EXPECT_STREQ(g_mime_part_get_filename(p.leaves()[1]), "x  Bcc: eve@evil.example  X-Evil: 1.txt");
    }
  }
  // An address cannot be encoded: it is refused before anything is written.
  for (const std::string& address : {"bob@example.org" + evil, "bob" + evil + "@example.org"}) {
    auto m = build_message_to_send(account(), draft_to({{"", address}}), {}, std::nullopt);
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error(), HasSubstr("is not an email address."));
  }
}

TEST(OutgoingMessage, NonAsciiTextRoundTrips) {
  Draft d = draft_to({{"Zoë Ünal", "zoe@example.org"}});
  d.subject = "Grüße – 日本語";
  d.text = "Grüße\n";
  AccountConfig a = account();
  // Needs care beyond encoding: an unprotected comma would split the name into two addresses, and
  // the quotes have to survive as part of the name.
  a.name = "Ann \"the\" Exämple, Jr.";
  auto m = build_message_to_send(a, d, {{"Bericht für Zoë.pdf", "application/pdf", "%PDF"}}, std::nullopt);
  ASSERT_TRUE(m);
  // Reading the bytes as unsigned char matters: where char is signed, a byte of 128 or more would
  // be negative and pass the comparison.
  for (unsigned char c : m->bytes.substr(0, m->bytes.find("\r\n\r\n"))) ASSERT_LT(c, 128) << "headers are 7-bit";
  Parsed p(m->bytes);
  EXPECT_EQ(p.subject(), d.subject);
  EXPECT_THAT(p.addresses(GMIME_ADDRESS_TYPE_FROM), ElementsAre("Ann \"the\" Exämple, Jr.|ann@example.com"));
  EXPECT_THAT(p.addresses(GMIME_ADDRESS_TYPE_TO), ElementsAre("Zoë Ünal|zoe@example.org"));
  EXPECT_THAT(decoded(p.leaves()[0]), ::testing::MatchesRegex("Grüße\r?\n"));
  EXPECT_STREQ(g_mime_part_get_filename(p.leaves()[1]), "Bericht für Zoë.pdf");

  // Quotes, a backslash, a semicolon and an equals sign are all special inside a header parameter,
  // so a name with them reads back whole only if it was escaped or encoded.
  auto quoted = build_message_to_send(account(), draft_to({{"", "bob@example.org"}}),
                                      {{"a \"b\" \\ c;d=e.txt", "text/plain", "x"}}, std::nullopt);
  ASSERT_TRUE(quoted);
  Parsed q(quoted->bytes);
  EXPECT_STREQ(g_mime_part_get_filename(q.leaves()[1]), "a \"b\" \\ c;d=e.txt");

  Draft empty = draft_to({{"", "bob@example.org"}});
  empty.subject = "";
  auto e = build_message_to_send(account(), empty, {}, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_THAT(header_names(e->bytes), ::testing::Contains("Subject"));
  // An empty subject still gets its field, with nothing but spaces in it; the marker for a missing
  // field would not match this pattern.
  EXPECT_THAT(raw_header(e->bytes, "Subject"), ::testing::MatchesRegex(" *"));
}

// Read back by Python's email package from a file of the written bytes:
// the Subject, then every To and Cc display name, one JSON text a line.
std::vector<std::string> python_reads(const std::string& bytes) {
  testing::TempDir dir;
  const std::string file = (dir / "m.eml").string();
  {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
  }
  // From is printed between the Subject and To, so callers have to list the sender's name second.
  // JSON escapes line breaks and non-ASCII characters, which keeps a value on one line.
  static constexpr const char* script = R"(
import email, email.policy, json, sys
m = email.message_from_binary_file(open(sys.argv[1], "rb"), policy=email.policy.default)
print(json.dumps(str(m["Subject"])))
for name in ("From", "To", "Cc"):
    for a in (m[name].addresses if m[name] is not None else ()):
        print(json.dumps(a.display_name))
)";
  std::string output;
  // An EXPECT and not an ASSERT, because ASSERT macros can only be used in functions that return
  // void. After a failure the function goes on and returns whatever lines parsed.
  EXPECT_EQ(testing::run_command({"python3", "-c", script, file}, &output), 0) << output;
  std::vector<std::string> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (auto v = json_parse_strict(line)) out.push_back(v->get<std::string>());
  return out;
}

// Names and subjects that already look like encoded words have to be encoded again; written as
// they are, a reader would decode them and show something the user never typed.
TEST(OutgoingMessage, TextThatLooksEncodedReadsBackAsTyped) {
  Draft d = draft_to({{"=?utf-8?q?Fake?=", "fake@example.org"}, {"Plain Name", "plain@example.org"}});
  d.cc = {{"a =?iso-8859-1?b?QQ==?= b", "cc@example.org"}};
  d.subject = "=?utf-8?q?not_encoded?= literal";
  AccountConfig a = account();
  a.name = "=?UTF-8?B?w4Q=?=";
  for (const bool reply : {false, true}) {
    SCOPED_TRACE(reply ? "reply" : "message");
    auto m = reply ? build_reply_mail(a, d.to[0], d.subject, "t", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n")
                   : build_message_to_send(a, d, {}, std::nullopt);
    ASSERT_TRUE(m) << m.error();
    // Read first with the program's own parser and further down with Python's, so that the two
    // sides of this code cannot merely agree with each other.
    const MessageSummary ours = parse_message_record(m->bytes, "a1");
    EXPECT_EQ(ours.subject, d.subject);
    EXPECT_EQ(ours.from, (Person{a.name, a.email}));
    ASSERT_GE(ours.to.size(), 1u);
    EXPECT_EQ(ours.to[0], d.to[0]);
    // In the order python_reads returns: Subject, From, To, Cc. A reply has a single recipient, so
    // the second To name and the Cc name are added only for the ordinary message.
    std::vector<std::string> want{d.subject, a.name, d.to[0].name};
    if (!reply) {
      EXPECT_EQ(ours.to, d.to);
      EXPECT_EQ(ours.cc, d.cc);
      want.insert(want.end(), {d.to[1].name, d.cc[0].name});
    }
    EXPECT_EQ(python_reads(m->bytes), want);
    for (unsigned char c : m->bytes.substr(0, m->bytes.find("\r\n\r\n"))) ASSERT_LT(c, 128);
  }
}

TEST(ReplyMail, CarriesTheCalendarAnswerToTheOrganizer) {
  const std::string calendar =
      "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nPRODID:-//PelgoWorks Mail//EN\r\nBEGIN:VEVENT\r\nUID:1@x\r\n"
      "DESCRIPTION:a long line folded\r\n  here\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto m = build_reply_mail(account(), {"Olga", " olga@example.org "}, "Accepted: Meeting", "Ann accepted.",
                            calendar);
  ASSERT_TRUE(m) << m.error();
  // The order differs from that of an ordinary message: To comes before Subject, and there are no
  // Cc or thread fields.
  EXPECT_THAT(header_names(m->bytes), ElementsAre("From", "To", "Subject", "User-Agent", "Message-ID", "Date",
                                                  "MIME-Version", "Content-Type"));
  Parsed p(m->bytes);
  EXPECT_EQ(p.shape(), "multipart/alternative[text/plain,text/calendar]");
  auto parts = p.leaves();
  // The method is repeated as a parameter of the part's type, next to the METHOD line inside the
  // calendar text.
  EXPECT_EQ(content_type(parts[1]), "text/calendar; charset=utf-8; method=REPLY");
  // Compared byte for byte, so the folded DESCRIPTION line has to keep its break and both leading
  // spaces.
  EXPECT_EQ(decoded(parts[1]), calendar);
  EXPECT_EQ(decoded(parts[0]), "Ann accepted.");
  EXPECT_EQ(p.header("User-Agent"), "PelgoWorks Mail");
  EXPECT_EQ(m->envelope.sender, "ann@example.com");
  EXPECT_THAT(m->envelope.recipients, ElementsAre("olga@example.org"));

  // A recipient that is not an address is refused with the same sentence that ordinary messages
  // use.
  auto bad = build_reply_mail(account(), {"Olga", "olga"}, "s", "t", calendar);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "\u201Colga\u201D is not an email address.");
}

}  // namespace
}  // namespace pelgo
