/*
 * Checks the folder synchronisation at three levels: the part finders and the UID filter on values
 * in memory, whole passes against a real Dovecot, and answer orders and failures against a
 * scripted server. The Dovecot tests compare the exact commands a pass sends as well as the
 * records it makes, by recording the session's traffic around each call. UIDs follow from the
 * order in which messages are delivered, so the expected commands depend on the order of the
 * fixtures. The scripted tests begin with a common sign-in that uses up the tags a1 and a2, and
 * their own steps count from a3.
 */
#include "remote/sync.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/imap_parser.h"
#include "remote/ops_testing.h"
#include "support/scripted_server.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace t = pelgo::testing;
namespace o = pelgo::ops_testing;

// Wraps `wire` in a FETCH answer and runs the real parser over it, so the finders are tested on
// the tree the parser builds and not on nodes put together by hand.
imap::BodyStructure structure(const std::string& wire) {
  auto r = imap::parse_response("* 1 FETCH (BODYSTRUCTURE " + wire + ")\r\n");
  if (!r) ADD_FAILURE() << wire;
  const auto& u = std::get<imap::Untagged>(*r);
  return *u.fetch->body_structure;
}

// The encoding is in capitals here and expected in lower case in the cases below, while the
// charset comes back as it was written.
const std::string plain_leaf = R"(("TEXT" "PLAIN" ("CHARSET" "iso-8859-1") NIL NIL "QUOTED-PRINTABLE" 120 3))";
const std::string html_leaf = R"(("TEXT" "HTML" NIL NIL NIL "7BIT" 300 10))";

// The part finders over structures as a server writes them.
TEST(SyncStructure, PreviewCalendarAndAttachmentParts) {
  // `preview` is the part chosen after falling back from plain to HTML, with its path, charset and
  // size; nullopt means that the message has neither.
  struct Case {
    const char* what;
    std::string wire;
    std::optional<BodyPartRef> preview;
    std::string calendar;  // section, or empty for none
    std::uint32_t attachments;
  };
  // The attachment counts follow one rule: a leaf counts when its disposition is attachment, in
  // either case of letters, or when it is an application or message part with a name. A named text
  // or image part without that disposition does not count. For the paths, take the nested
  // alternative: the outer multipart's first child is itself a multipart, so its plain side is {1,
  // 1}, and the ics part beside it is section 2.
  const Case cases[] = {
      {"single large plain part", R"(("TEXT" "PLAIN" NIL NIL NIL "8BIT" 20000 400))",
       BodyPartRef{{1}, "text/plain", "utf-8", "8bit", 20000}, "", 0},
      {"alternative: the plain side", "(" + plain_leaf + html_leaf + R"( "ALTERNATIVE" ("BOUNDARY" "b")))",
       BodyPartRef{{1}, "text/plain", "iso-8859-1", "quoted-printable", 120}, "", 0},
      {"html and a named pdf", "(" + html_leaf + R"(("APPLICATION" "PDF" ("NAME" "r.pdf") NIL NIL "BASE64" 900) "MIXED"))",
       BodyPartRef{{1}, "text/html", "utf-8", "7bit", 300}, "", 1},
      {"plain attachment is no preview",
       R"((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 10 1 NIL ("ATTACHMENT" NIL) NIL NIL))" + html_leaf + R"( "MIXED"))",
       BodyPartRef{{2}, "text/html", "utf-8", "7bit", 300}, "", 1},
      {"calendar attachment is still the calendar",
       "(" + plain_leaf + R"(("TEXT" "CALENDAR" ("METHOD" "REQUEST") NIL NIL "BASE64" 800 11 NIL ("attachment" NIL) NIL NIL) "MIXED"))",
       BodyPartRef{{1}, "text/plain", "iso-8859-1", "quoted-printable", 120}, "2", 1},
      {"nested alternative with calendar",
       "((" + plain_leaf + html_leaf + R"( "ALTERNATIVE")("APPLICATION" "ICS" NIL NIL NIL "x-uuencode" 50) "MIXED"))",
       BodyPartRef{{1, 1}, "text/plain", "iso-8859-1", "quoted-printable", 120}, "2", 0},
      {"embedded image without disposition",
       "(" + html_leaf + R"(("IMAGE" "PNG" ("NAME" "logo.png") "<logo@x>" NIL "BASE64" 500) "RELATED"))",
       BodyPartRef{{1}, "text/html", "utf-8", "7bit", 300}, "", 0},
      {"the same image as an attachment",
       "(" + html_leaf + R"(("IMAGE" "PNG" ("NAME" "logo.png") "<logo@x>" NIL "BASE64" 500 NIL ("ATTACHMENT" NIL) NIL NIL) "MIXED"))",
       BodyPartRef{{1}, "text/html", "utf-8", "7bit", 300}, "", 1},
      {"unnamed octet stream", "(" + plain_leaf + R"(("APPLICATION" "OCTET-STREAM" NIL NIL NIL "BASE64" 500) "MIXED"))",
       BodyPartRef{{1}, "text/plain", "iso-8859-1", "quoted-printable", 120}, "", 0},
      {"named only through RFC 2231",
       "(" + plain_leaf + R"(("APPLICATION" "PDF" ("NAME*0*" "utf-8''r%C3%A9") NIL NIL "BASE64" 500)("APPLICATION" "ZIP" ("name*" "utf-8''z.zip") NIL NIL "BASE64" 500) "MIXED"))",
       BodyPartRef{{1}, "text/plain", "iso-8859-1", "quoted-printable", 120}, "", 2},
      {"a named text part is no attachment", "(" + plain_leaf + R"(("TEXT" "X-VCARD" ("NAME" "a.vcf") NIL NIL "7BIT" 50 2) "MIXED"))",
       BodyPartRef{{1}, "text/plain", "iso-8859-1", "quoted-printable", 120}, "", 0},
      {"only an ics part", R"(("APPLICATION" "ICS" ("CHARSET" "utf-8") NIL NIL "BASE64" 700))", std::nullopt, "1", 0},
      {"nested messages are not entered",
       R"((("MESSAGE" "RFC822" ("NAME" "fwd.eml") NIL NIL "7BIT" 500 (NIL "Inner" NIL NIL NIL NIL NIL NIL NIL NIL) ("TEXT" "CALENDAR" NIL NIL NIL "7BIT" 40 2) 12) "MIXED"))",
       std::nullopt, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const imap::BodyStructure b = structure(c.wire);
    // The search starts at the root with an empty path. HTML is tried only when the whole tree has
    // no plain part, so a plain part wins even where HTML comes first.
    auto preview = find_text_part(b, {}, "plain");
    if (!preview) preview = find_text_part(b, {}, "html");
    EXPECT_EQ(preview, c.preview);
    // The same kind of fallback for invitations: application/ics counts only when there is no
    // text/calendar. Unlike the preview, a calendar part marked as an attachment is accepted.
    auto calendar = find_structure_part(b, {}, "text", "calendar");
    if (!calendar) calendar = find_structure_part(b, {}, "application", "ics");
    EXPECT_EQ(calendar ? section_text(*calendar) : "", c.calendar);
    EXPECT_EQ(structure_attachment_count(b), c.attachments);
  }
}

TEST(SyncStructure, NewUidsKeepWindowOrderAndSkipStored) {
  // Deliberately out of ascending order, as the result must follow the window and not the numbers.
  // UID 9 is kept, 3 and 12 are stored, 4 is kept. The stored flags differ from the window's for
  // both 3 and 12, which must not make them new.
  const std::vector<std::pair<std::uint32_t, RemoteFlags>> window{{9, {}}, {3, {}}, {12, {.seen = true}}, {4, {}}};
  const std::map<std::uint32_t, RemoteFlags> stored{{3, {.flagged = true}}, {12, {}}};
  EXPECT_THAT(uids_not_stored(window, stored), ElementsAre(9, 4));
  // A server that names a UID twice still gets it fetched once.
  auto repeated = window;
  // The repeats cover both kinds: 4 and 9 are new and must not appear twice, 3 is stored and must
  // stay out.
  repeated.insert(repeated.end(), {{4, {}}, {3, {}}, {9, {}}});
  EXPECT_THAT(uids_not_stored(repeated, stored), ElementsAre(9, 4));
  // In ascending order, with gaps on both sides.
  const std::vector<std::pair<std::uint32_t, RemoteFlags>> ascending{
      {1, {}}, {2, {}}, {3, {}}, {5, {}}, {6, {}}, {8, {}}};
  // The stored UIDs 4 and 7 fall in the window's gaps, as messages gone from the server would. A
  // walk along both lists has to step over them without losing 5 or 8, the next ones in the
  // window.
  const std::map<std::uint32_t, RemoteFlags> some{{2, {}}, {3, {}}, {4, {}}, {6, {}}, {7, {}}};
  EXPECT_THAT(uids_not_stored(ascending, some), ElementsAre(1, 5, 8));
}

// ---- Against Dovecot ------------------------------------------------------

std::string mime(const std::string& headers, const std::string& body) {
  return "From: \"Ann Example\" <ann@example.org>\r\nTo: bob@example.org\r\nMIME-Version: 1.0\r\n" + headers +
         "\r\n" + body;
}

// Compared byte for byte with the fetched invitations, line ends included, so a change here must
// also be made in the base64 body of the "Invitation" fixture.
const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:ev1\r\n"
                        "SUMMARY:Planning\r\nDTSTART:20270105T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

struct Fixture {
  std::string subject;
  std::string raw;
  std::string flags;  // added with doveadm after delivery
};

// The place in this list is the UID: entry i becomes message i + 1 when delivered to a new
// mailbox. The expected commands in FirstAndSecondPass name those numbers ("Gone" is 6, "Ics only"
// is 7), so a new fixture in the middle shifts them all.
std::vector<Fixture> folder_fixture() {
  // At least 20,000 bytes, above preview_part_limit, so only the first 16384 are asked for.
  std::string long_body;
  while (long_body.size() < 20000) long_body += "Long line of text for the preview limit.\r\n";
  // At least 600,000 bytes, above calendar_part_limit (524288), so this part must never be asked
  // for.
  std::string huge_ics = "BEGIN:VCALENDAR\r\n";
  while (huge_ics.size() < 600000) huge_ics += "X-FILL:" + std::string(70, 'x') + "\r\n";
  huge_ics += "END:VCALENDAR\r\n";
  return {
      {"Plain", mime("Subject: Plain\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\nMessage-ID: <p1@x>\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\n",
                     "First words.\r\n\r\n-- \r\nsig\r\n"),
       "\\Seen Work $Forwarded Junk NotJunk"},
      {"Long", mime("Subject: Long\r\nContent-Type: text/plain\r\n", long_body), "\\Flagged"},
      {"Alternative",
       mime("Subject: Alternative\r\nContent-Type: multipart/alternative; boundary=a\r\n",
            "--a\r\nContent-Type: text/plain\r\n\r\nPlain side.\r\n--a\r\nContent-Type: text/html\r\n\r\n"
            "<p>Html side</p>\r\n--a--\r\n"),
       ""},
      {"Html and pdf",
       mime("Subject: Html and pdf\r\nContent-Type: multipart/mixed; boundary=m\r\n",
            "--m\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            "<p>Caf=C3=A9 <b>menu</b></p>\r\n--m\r\nContent-Type: application/pdf; name=\"menu.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--m--\r\n"),
       ""},
      {"Invitation",
       mime("Subject: Invitation\r\nContent-Type: multipart/mixed; boundary=o\r\n",
            "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\nContent-Type: text/plain\r\n\r\n"
            "You are invited.\r\n--i\r\nContent-Type: text/html\r\n\r\n<p>You are invited.</p>\r\n--i--\r\n"
            "--o\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\nContent-Disposition: attachment; "
            "filename=invite.ics\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                std::string("QkVHSU46VkNBTEVOREFSDQpWRVJTSU9OOjIuMA0KTUVUSE9EOlJFUVVFU1QNCkJFR0lOOlZFVkVOVA0KVUlEOmV2MQ0K"
                            "U1VNTUFSWTpQbGFubmluZw0KRFRTVEFSVDoyMDI3MDEwNVQxMDAwMDBaDQpFTkQ6VkVWRU5UDQpFTkQ6VkNBTEVOREFSDQo=") +
                "\r\n--o--\r\n"),
       ""},
      {"Gone", mime("Subject: Gone\r\nContent-Type: text/plain\r\n", "Deleted.\r\n"), "\\Deleted"},
      {"Ics only", mime("Subject: Ics only\r\nContent-Type: application/ics\r\n", ics), ""},
      {"Huge calendar",
       mime("Subject: Huge calendar\r\nContent-Type: multipart/mixed; boundary=h\r\n",
            "--h\r\nContent-Type: text/plain\r\n\r\nBig one.\r\n--h\r\nContent-Type: text/calendar\r\n\r\n" + huge_ics +
                "--h--\r\n"),
       ""},
      {"Empty calendar",
       mime("Subject: Empty calendar\r\nContent-Type: multipart/mixed; boundary=e\r\n",
            "--e\r\nContent-Type: text/plain\r\n\r\nNothing.\r\n--e\r\nContent-Type: text/calendar\r\n\r\n\r\n--e--\r\n"),
       ""},
      {"Related",
       mime("Subject: Related\r\nContent-Type: multipart/related; boundary=r\r\n",
            "--r\r\nContent-Type: text/html\r\n\r\n<img src=cid:l@x>Logo\r\n--r\r\nContent-Type: image/png; "
            "name=logo.png\r\nContent-ID: <l@x>\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0=\r\n--r\r\n"
            "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n--r\r\n"
            "Content-Type: application/pdf; name*0*=utf-8''r%C3%A9; name*1*=sum%C3%A9.pdf\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--r--\r\n"),
       ""},
  };
}

// The parameter is the set of capabilities the server announces; every test of this class runs
// once for each profile and must send the same commands under all of them.
class SyncDovecot : public ::testing::TestWithParam<t::CapabilityProfile> {};

// The first pass of a folder: what is fetched, with which commands, and
// the records made of it; the second pass sends nothing but the window.
TEST_P(SyncDovecot, FirstAndSecondPass) {
  t::Dovecot& server = o::profile_dovecot(GetParam());
  const std::string user = o::fresh_user(server, "sync");
  const auto fixture = folder_fixture();
  for (const auto& f : fixture) server.deliver(user, "INBOX", f.raw);
  // No Date header, and an INTERNALDATE of its own.
  ImapSession s = o::sign_in(server, user);
  // Appended after the deliveries, so it becomes UID 11 and the fixtures keep theirs. Having no
  // Date header, it must take its date from the time given here: 12:00:30 +0200 is 10:00:30 UTC,
  // which is the 1593597630000 ms checked below.
  ASSERT_TRUE(s.client.command("APPEND", {imap::str("INBOX"), imap::atom("\"01-Jul-2020 12:00:30 +0200\""),
                                          imap::literal(mime("Subject: Undated\r\n", "No date.\r\n"))}));
  // Index i is UID i + 1 because the fixtures were the first messages delivered to this user's
  // mailbox, in this order.
  for (std::size_t i = 0; i < fixture.size(); ++i)
    if (!fixture[i].flags.empty()) server.add_flags(user, "INBOX", static_cast<std::uint32_t>(i + 1), fixture[i].flags);

  // Begins recording after the sign-in and the APPEND, so the list starts with the SELECT of the
  // pass itself.
  o::SentCommands wire(s);
  auto r = sync_folder_headers(s, "INBOX", {}, sync_window, "acct");
  const auto commands = wire.take();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(s.selected, "INBOX");
  EXPECT_TRUE(r->uid_validity.has_value());
  // Ten fixtures and the appended message took the UIDs 1 to 11; the deleted one still counts.
  EXPECT_EQ(r->uid_next, 12u);

  // UID 6 is \Deleted: neither in the window nor fetched.
  std::vector<std::uint32_t> window;
  for (const auto& [uid, flags] : r->window_flags) window.push_back(uid);
  EXPECT_THAT(window, ElementsAre(1, 2, 3, 4, 5, 7, 8, 9, 10, 11));
  // Message 1 was given five flags. \Seen becomes a field and Work a label; $Forwarded, Junk and
  // NotJunk must not show up as labels.
  const RemoteFlags first = r->window_flags[0].second;
  EXPECT_EQ(first, (RemoteFlags{.seen = true, .labels = {"Work"}}));

  // The first three commands have a fixed order; the part fetches after them are compared in any
  // order. Messages with the same preview section share one command, except that UID 2 has its own
  // because its text is cut at the limit. UID 5 has its plain text one level deeper, at 1.1. UID 7
  // has only a calendar part, so its section 1 is an invitation and no preview. UID 8 appears for
  // its preview alone, its calendar being too large.
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[0], "SELECT INBOX");
  EXPECT_EQ(commands[1], "FETCH 1:* (UID FLAGS)");
  EXPECT_EQ(commands[2], "UID FETCH 1,2,3,4,5,7,8,9,10,11 (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE "
                         "BODY.PEEK[HEADER])");
  // One command per preview section and size class, one per calendar part
  // not too large to fetch.
  EXPECT_THAT(std::vector<std::string>(commands.begin() + 3, commands.end()),
              ::testing::UnorderedElementsAre("UID FETCH 1,3,4,8,9,10,11 (UID BODY.PEEK[1])",
                                              "UID FETCH 2 (UID BODY.PEEK[1]<0.16384>)",
                                              "UID FETCH 5 (UID BODY.PEEK[1.1])", "UID FETCH 5 (UID BODY.PEEK[2])",
                                              "UID FETCH 7 (UID BODY.PEEK[1])", "UID FETCH 9 (UID BODY.PEEK[2])"));

  // Eleven messages less the deleted one.
  ASSERT_EQ(r->new_messages.size(), 10u);
  // The pointers lead into r->new_messages, so `r` must keep that vector unchanged while they are
  // used. Subjects are unique among the fixtures; a repeated one would hide the earlier message.
  std::map<std::string, const FetchedMessage*> by_subject;
  for (const auto& m : r->new_messages) by_subject[m.summary.subject] = &m;
  const MessageSummary& plain = by_subject.at("Plain")->summary;
  EXPECT_EQ(plain.account, "acct");
  EXPECT_EQ(plain.from, (Person{"Ann Example", "ann@example.org"}));
  // The body goes on with a "-- " line and a signature, neither of which may reach the preview.
  EXPECT_EQ(plain.preview, "First words.");
  // 1 December 2026, 10:00 UTC, in milliseconds since 1970, from the Date header.
  EXPECT_EQ(plain.date, 1796119200000);
  EXPECT_EQ(plain.message_id, "<p1@x>");
  EXPECT_TRUE(plain.seen);
  EXPECT_THAT(plain.labels, ElementsAre("Work"));
  // The size is that of the whole message as delivered, though only its headers and a small part
  // were read.
  EXPECT_EQ(by_subject.at("Plain")->size, fixture[0].raw.size());
  EXPECT_TRUE(plain.id.empty() && plain.folder.empty() && !plain.role);

  const MessageSummary& lng = by_subject.at("Long")->summary;
  EXPECT_TRUE(lng.flagged);
  EXPECT_THAT(lng.preview, StartsWith("Long line of text for the preview limit. Long line"));
  // The ellipsis shows that the preview was cut.
  EXPECT_THAT(lng.preview, ::testing::EndsWith("…"));
  EXPECT_EQ(by_subject.at("Alternative")->summary.preview, "Plain side.");
  // Three steps have to work together for this: the quoted-printable bytes C3 A9 are decoded, read
  // as UTF-8, and the tags around the text removed.
  EXPECT_EQ(by_subject.at("Html and pdf")->summary.preview, "Café menu");
  EXPECT_EQ(by_subject.at("Html and pdf")->summary.attachments, 1u);
  EXPECT_EQ(by_subject.at("Invitation")->summary.preview, "You are invited.");
  EXPECT_EQ(by_subject.at("Invitation")->summary.attachments, 1u);
  // A calendar is not used as preview text; with neither a plain nor an HTML part the preview
  // stays empty.
  EXPECT_EQ(by_subject.at("Ics only")->summary.preview, "");
  EXPECT_EQ(by_subject.at("Related")->summary.attachments, 1u);  // the RFC 2231 pdf; not the logo nor the stream
  EXPECT_EQ(by_subject.at("Undated")->summary.date, 1593597630000);
  EXPECT_EQ(by_subject.at("Undated")->summary.preview, "No date.");

  // Four messages in the window have a calendar part. The one of UID 8 is too large to be fetched,
  // and that of UID 9 is fetched but turns out empty, which gives no entry.
  ASSERT_EQ(r->invitations.size(), 2u);
  // This one was sent in base64 and marked as an attachment, the next as the plain body of the
  // message; both must come out as the same text.
  EXPECT_EQ(r->invitations[0], std::make_pair(5u, ics));
  EXPECT_EQ(r->invitations[1], std::make_pair(7u, ics));

  // Second pass: every UID stored, flags changed since. Nothing but the
  // window is read, and the new flags come through it.
  server.add_flags(user, "INBOX", 3, "\\Answered");
  std::map<std::uint32_t, RemoteFlags> stored;
  for (const auto& [uid, flags] : r->window_flags) stored[uid] = flags;
  o::SentCommands again(s);
  auto second = sync_folder_headers(s, "INBOX", stored, sync_window, "acct");
  EXPECT_THAT(again.take(), ElementsAre("SELECT INBOX", "FETCH 1:* (UID FLAGS)"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->new_messages.empty());
  // Index 2 is UID 3, the message just flagged, since the window begins 1, 2, 3.
  EXPECT_TRUE(second->window_flags.at(2).second.answered);

  // The stored flags may be read while the server answers: `meanwhile`
  // runs once both commands are out, and the map is looked at after it.
  std::map<std::uint32_t, RemoteFlags> late;
  std::vector<std::string> out_before;
  o::SentCommands overlapped(s);
  // `late` is still empty when the call is made and is filled by the callback. Had the map been
  // read before that, all ten messages would count as new and be fetched. Taking the recorded
  // commands inside the callback shows that both were already sent when it ran.
  auto third = sync_folder_headers(s, "INBOX", late, sync_window, "acct", [&] {
    out_before = overlapped.take();
    late = stored;
    return true;
  });
  ASSERT_TRUE(third) << third.error();
  EXPECT_THAT(out_before, ElementsAre("SELECT INBOX", "FETCH 1:* (UID FLAGS)"));
  EXPECT_TRUE(third->new_messages.empty());

  // Told to stop there, it fetches nothing new, though nothing is stored.
  o::SentCommands stopped(s);
  auto fourth = sync_folder_headers(s, "INBOX", {}, sync_window, "acct", [] { return false; });
  EXPECT_THAT(stopped.take(), ElementsAre("SELECT INBOX", "FETCH 1:* (UID FLAGS)"));
  ASSERT_TRUE(fourth) << fourth.error();
  EXPECT_TRUE(fourth->new_messages.empty());
  // Answering false stops only the fetching of new messages; the window's flags are still read to
  // the end and returned.
  EXPECT_EQ(fourth->window_flags.size(), second->window_flags.size());
}

TEST_P(SyncDovecot, EmptyAndMissingFolders) {
  t::Dovecot& server = o::profile_dovecot(GetParam());
  const std::string user = o::fresh_user(server, "empty");
  ImapSession s = o::sign_in(server, user);
  o::SentCommands wire(s);
  auto r = sync_folder_headers(s, "Archive", {}, sync_window, "acct");
  auto missing = sync_folder_headers(s, "Nowhere", {}, sync_window, "acct");
  // The empty folder needs no FETCH, as there is no message to ask about, and a refused SELECT
  // ends the pass at once. The second call also shows that the session serves for another folder
  // after the first.
  EXPECT_THAT(wire.take(), ElementsAre("SELECT Archive", "SELECT Nowhere"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->window_flags.empty() && r->new_messages.empty() && r->invitations.empty());
  EXPECT_TRUE(r->uid_validity.has_value());
  // Nothing was ever delivered here, so the first UID is still to be given out.
  EXPECT_EQ(r->uid_next, 1u);
  ASSERT_FALSE(missing);
  // A folder that cannot be opened is named in front of the server's own words; a failure later in
  // the pass has no such beginning (see FailureOfALaterChunkLosesTheWholePass).
  EXPECT_THAT(missing.error(), StartsWith("Could not open Nowhere: The server said: Mailbox doesn't exist: Nowhere"));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SyncDovecot, ::testing::ValuesIn(o::all_profiles),
                         [](const auto& info) { return std::string(o::profile_name(info.param)); });

// Counts the commas of the set and adds one: "1081,1082,1083" gives 3. It fits only lists written
// out in full, since a range such as 1:50 would count as one. The 10 is the length of "UID FETCH
// ", which the command must contain.
std::size_t uid_count(const std::string& command) {
  const auto start = command.find("UID FETCH ") + 10;
  const std::string set = command.substr(start, command.find(' ', start) - start);
  return static_cast<std::size_t>(std::count(set.begin(), set.end(), ',')) + 1;
}

// The window of the newest 500 as the folder grows, and headers in chunks
// of 50. The window does not depend on the capabilities, so one profile.
TEST(SyncWindow, NewestFiveHundredInChunksOfFifty) {
  t::Dovecot& server = o::bulk_dovecot();
  server.add_user("window", "pw-window");
  // Signed in here but not used for a pass until the last part of the test, which needs a session
  // that has been to the folder before.
  ImapSession s = o::sign_in(server, "window");
  std::uint32_t total = 0;
  // `total` lives on between calls, so each one adds only the missing messages. Nothing is
  // expunged, so message k has the subject "n" + k, the UID k and the sequence number k, and the
  // checks below rely on all three agreeing.
  auto grow_to = [&](std::uint32_t n) {
    std::vector<std::string> more;
    for (; total < n; ++total) more.push_back(t::test_message("n" + std::to_string(total + 1)));
    o::fill_mailbox(server.imap_port(), "window", "INBOX", more);
  };
  struct Case {
    std::uint32_t exists;
    std::string set;
  };
  // The window starts at EXISTS - 500 + 1, but not below 1: 501 messages give 2:*, 1200 give
  // 701:*. The cases must grow, as the folder is only added to.
  for (const Case& c : {Case{499, "1:*"}, Case{500, "1:*"}, Case{501, "2:*"}, Case{1200, "701:*"}}) {
    SCOPED_TRACE(c.exists);
    grow_to(c.exists);
    // A connection that has not seen the folder yet: the window from EXISTS.
    ImapSession fresh = o::sign_in(server, "window");
    o::SentCommands wire(fresh);
    auto r = sync_folder_headers(fresh, "INBOX", {}, sync_window, "acct");
    const auto commands = wire.take();
    ASSERT_TRUE(r) << r.error();
    const std::uint32_t in_window = std::min(c.exists, sync_window);
    EXPECT_EQ(r->window_flags.size(), in_window);
    EXPECT_EQ(r->window_flags.back().first, c.exists);
    EXPECT_EQ(r->new_messages.size(), in_window);
    // For 1200 messages the window holds 500, so the first new one is n701 and the last UID is
    // 1200.
    EXPECT_EQ(r->new_messages.front().summary.subject, "n" + std::to_string(c.exists - in_window + 1));
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[1], "FETCH " + c.set + " (UID FLAGS)");
    // Each chunk: its headers, then its one preview group.
    const std::size_t chunks = (in_window + 49) / 50;
    // SELECT and the window's FETCH, then two commands for each chunk: 22 for 10 chunks. All test
    // messages have their text in section 1 and below the limit, or a chunk would need more than
    // one preview command.
    ASSERT_EQ(commands.size(), 2 + 2 * chunks);
    for (std::size_t i = 0; i < chunks; ++i) {
      EXPECT_THAT(commands[2 + 2 * i], HasSubstr("BODY.PEEK[HEADER]"));
      EXPECT_EQ(uid_count(commands[2 + 2 * i]), std::min<std::size_t>(50, in_window - 50 * i));
      EXPECT_THAT(commands[3 + 2 * i], ::testing::EndsWith(" (UID BODY.PEEK[1])"));
    }
  }

  // Messages made later come whole and in the same order, once finished.
  {
    ImapSession eager_session = o::sign_in(server, "window"), later_session = o::sign_in(server, "window");
    auto eager = sync_folder_headers(eager_session, "INBOX", {}, sync_window, "acct");
    // Only the last argument differs from the eager call, so any difference in the messages would
    // come from making them later.
    auto later = sync_folder_headers(later_session, "INBOX", {}, sync_window, "acct", {}, true);
    ASSERT_TRUE(eager && later);
    EXPECT_FALSE(eager->making);
    // Must come before new_messages is read: until then the messages may still be in the making on
    // another thread. It also clears `making`.
    finish_new_messages(*later);
    EXPECT_FALSE(later->making);
    const auto made = [](const FolderFetch& f) {
      std::vector<std::pair<std::uint32_t, std::string>> out;
      for (const FetchedMessage& m : f.new_messages) out.emplace_back(m.uid, m.summary.subject);
      return out;
    };
    EXPECT_EQ(made(*later).size(), sync_window);
    EXPECT_EQ(made(*later), made(*eager));
  }

  // 120 not stored, whatever flags the stored ones have: 50, 50 and 20;
  // on a connection that has looked at the folder before, as a worker's has.
  ASSERT_TRUE(sync_folder_headers(s, "INBOX", {}, 0, "acct"));
  std::map<std::uint32_t, RemoteFlags> stored;
  // The window is 701 to 1200. Storing its oldest 380 leaves 1081 to 1200, which is 120 messages.
  // The alternating seen flag must make no difference.
  for (std::uint32_t uid = 701; uid <= 1080; ++uid) stored[uid] = RemoteFlags{.seen = uid % 2 == 0};
  o::SentCommands wire(s);
  auto r = sync_folder_headers(s, "INBOX", stored, sync_window, "acct");
  const auto commands = wire.take();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->new_messages.size(), 120u);
  EXPECT_EQ(r->new_messages.front().uid, 1081u);
  // SELECT, the window's FETCH, and a header and a preview command for each of three chunks. The
  // headers are at 2, 4 and 6.
  ASSERT_EQ(commands.size(), 8u);
  EXPECT_EQ(uid_count(commands[2]), 50u);
  EXPECT_EQ(uid_count(commands[4]), 50u);
  EXPECT_EQ(uid_count(commands[6]), 20u);
  EXPECT_THAT(commands[2], StartsWith("UID FETCH 1081,1082,"));
}

// A connection that looked at the folder before sends the window's FETCH
// behind the SELECT, from where the window began then, and mends it when
// the folder has grown or shrunk since: the window is always the one a
// fresh connection reads.
TEST(SyncWindow, GuessedFromTheLastLookAndMended) {
  t::Dovecot& server = o::profile_dovecot(t::CapabilityProfile::full);
  const std::string user = o::fresh_user(server, "guess");
  // UIDs 1 to 6, which are also the sequence numbers until something is expunged. With a window of
  // 4 the first look begins at 3, and that is the guess for the first step.
  for (int i = 1; i <= 6; ++i) server.deliver(user, "INBOX", t::test_message("m" + std::to_string(i)));
  constexpr std::uint32_t window = 4;
  ImapSession s = o::sign_in(server, user);
  ASSERT_TRUE(sync_folder_headers(s, "INBOX", {}, window, "acct"));
  // Nothing is given as stored, so only the flags of the window are of interest. A failed pass is
  // reported and gives an empty window, which lets the remaining steps run.
  const auto window_of = [&](ImapSession& session) {
    auto r = sync_folder_headers(session, "INBOX", {}, window, "acct");
    EXPECT_TRUE(r) << r.error();
    return r ? r->window_flags : decltype(r->window_flags){};
  };
  // The steps build on one another: each changes the mailbox the one before left, and its guess is
  // where that one's window began. They cannot be reordered or left out singly.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> commands;  // up to the header fetch
  };
  // A guess that starts too early needs no second command, one that starts too late does. In the
  // fourth step, for example, five messages shrink to four and the last window began at 2: FETCH
  // 2:* brings three, and FETCH 1:1 adds the one missing in front. The numbers in the sets are
  // sequence numbers, while the messages to expunge are named by UID.
  const Step steps[] = {
      {"nothing new", [] {}, {"SELECT INBOX", "FETCH 3:* (UID FLAGS)"}},
      {"three new, one read",
       [&] {
         // Nine messages now, so the window should begin at 6. The guess of 3:* reads seven, and
         // the oldest three must be left out of the result. The flag set on 8 shows that the
         // answers are current.
         for (int i = 7; i <= 9; ++i) server.deliver(user, "INBOX", t::test_message("m" + std::to_string(i)));
         server.add_flags(user, "INBOX", 8, "\\Seen");
       },
       {"SELECT INBOX", "FETCH 3:* (UID FLAGS)"}},
      // Dovecot refuses a set that starts past the last message: the window
      // is asked again.
      {"four expunged below the window and in it",
       [&] {
         // Leaves 3, 4, 5, 6 and 8, five messages, while the last window began at 6. There is no
         // sixth message, so the guess brings nothing and the window is asked for again from 5 - 4
         // + 1 = 2.
         for (std::uint32_t uid : {1u, 2u, 7u, 9u}) server.expunge(user, "INBOX", uid);
       },
       {"SELECT INBOX", "FETCH 6:* (UID FLAGS)", "FETCH 2:* (UID FLAGS)"}},
      {"one expunged in the window",
       [&] { server.expunge(user, "INBOX", 5); },
       {"SELECT INBOX", "FETCH 2:* (UID FLAGS)", "FETCH 1:1 (UID FLAGS)"}},
      {"all expunged", [&] {
         // The last window began at 1, so FETCH 1:* is already on its way when the server reports
         // an empty folder. The pass must still succeed, with an empty window.
         for (std::uint32_t uid : server.uids(user, "INBOX")) server.expunge(user, "INBOX", uid);
       },
       {"SELECT INBOX", "FETCH 1:* (UID FLAGS)"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    o::SentCommands wire(s);
    const auto guessed = window_of(s);
    auto commands = wire.take();
    // Every pass also fetches headers and previews, as nothing is stored. Those commands begin
    // with "UID FETCH" and are dropped here; the window's own begin with "FETCH" and stay.
    std::erase_if(commands, [](const std::string& c) { return c.starts_with("UID FETCH"); });
    EXPECT_EQ(commands, step.commands);
    // A new session has no earlier look to guess from and reads its window from the message count,
    // so its result is the measure for the guessed one.
    ImapSession fresh = o::sign_in(server, user);
    EXPECT_EQ(guessed, window_of(fresh));
  }
}

// ---- Failures the real server will not stage -------------------------------

std::vector<t::ScriptStep> signed_in_script() {
  return {t::say("* OK ready"), t::expect("a1 LOGIN"), t::say("a1 OK signed in"), t::expect("a2 CAPABILITY"),
          t::say("* CAPABILITY IMAP4rev1 UIDPLUS MOVE"), t::say("a2 OK done")};
}

ImapSession scripted_session(const t::ScriptedServer& server) {
  return live_testing::scripted_session(server, o::quick);
}

// The answer to a header fetch for one message, whose UID is also its sequence number. The number
// in braces must be the exact byte count of the header, or the parser would take the wrong bytes:
// for UID 7 the subject line and the blank line make 15. The structure names a small plain part,
// so each such message leads to a fetch of section 1. The line break at the end is left to the
// caller.
std::string header_answer(int uid) {
  const std::string header = "Subject: s" + std::to_string(uid) + "\r\n\r\n";
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS () RFC822.SIZE 40 BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1) BODY[HEADER] {" +
         std::to_string(header.size()) + "}\r\n" + header + ")";
}

TEST(SyncScripted, FailureOfALaterChunkLosesTheWholePass) {
  std::vector<t::ScriptStep> script = signed_in_script();
  script.push_back(t::expect("a3 SELECT INBOX"));
  script.push_back(t::say("* 60 EXISTS"));
  script.push_back(t::say("a3 OK [READ-WRITE] selected"));
  script.push_back(t::expect("a4 FETCH 1:* (UID FLAGS)"));
  std::string flags;
  // Sixty messages make two chunks, 1 to 50 and 51 to 60, the fewest that allow a later chunk to
  // fail after an earlier one has succeeded.
  for (int i = 1; i <= 60; ++i) flags += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " FLAGS ())\r\n";
  script.push_back(t::say_raw(flags));
  script.push_back(t::say("a4 OK done"));
  script.push_back(t::expect("a5 UID FETCH 1,2,3"));
  std::string first;
  for (int i = 1; i <= 50; ++i) first += header_answer(i) + "\r\n";
  script.push_back(t::say_raw(first));
  // A flag change reported in passing for a message of another chunk.
  script.push_back(t::say("* 55 FETCH (UID 55 FLAGS (\\Seen))"));
  script.push_back(t::say("a5 OK done"));
  // The next chunk's header fetch comes right behind the previews, before
  // their answer.
  script.push_back(t::expect("a6 UID FETCH 1,2,3"));
  // The script waits for this command before it answers a6. A pass that held back the next headers
  // until the previews had come would get stuck here.
  script.push_back(t::expect("a7 UID FETCH 51,52"));
  // No preview text is sent at all, and that alone is no error; the pass fails through the NO that
  // follows.
  script.push_back(t::say("a6 OK done"));
  script.push_back(t::say("a7 NO [SERVERBUG] Internal error"));
  t::ScriptedServer server(script);
  ImapSession s = scripted_session(server);
  auto r = sync_folder_headers(s, "INBOX", {}, sync_window, "acct");
  ASSERT_FALSE(r);
  // The error is all the caller gets: the 50 messages whose headers arrived intact are not
  // returned, so a later pass has to fetch them again.
  EXPECT_EQ(r.error(), "The server said: [SERVERBUG] Internal error");
  EXPECT_TRUE(server.failures().empty());
}

// The server may run the previews' fetch and the next chunk's header
// fetch side by side: answers of the second that come before the first's
// completion still make messages.
TEST(SyncScripted, HeaderAnswersInterleavedWithThePreviewsCount) {
  // The answers for the second chunk are split in two: 51 to 55 arrive while a6 is still open, 56
  // to 60 after it is completed. Reading a6 must therefore keep the early ones for a7 instead of
  // passing over them as unasked for.
  std::vector<t::ScriptStep> script = signed_in_script();
  std::string flags, first, second_early, second_late;
  for (int i = 1; i <= 60; ++i) flags += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " FLAGS ())\r\n";
  for (int i = 1; i <= 50; ++i) first += header_answer(i) + "\r\n";
  for (int i = 51; i <= 55; ++i) second_early += header_answer(i) + "\r\n";
  for (int i = 56; i <= 60; ++i) second_late += header_answer(i) + "\r\n";
  for (auto step : {t::expect("a3 SELECT INBOX"), t::say("* 60 EXISTS"), t::say("a3 OK selected"),
                    t::expect("a4 FETCH 1:* (UID FLAGS)"), t::say_raw(flags), t::say("a4 OK done"),
                    t::expect("a5 UID FETCH 1,2,3"), t::say_raw(first), t::say("a5 OK done"),
                    t::expect("a6 UID FETCH 1,2,3"), t::expect("a7 UID FETCH 51,52"),
                    t::say("* 1 FETCH (UID 1 BODY[1] {6}\r\nHello!)"), t::say_raw(second_early),
                    t::say("a6 OK done"), t::say_raw(second_late), t::say("a7 OK done"),
                    t::expect("a8 UID FETCH 51,52"), t::say("* 51 FETCH (UID 51 BODY[1] {3}\r\nBye)"),
                    t::say("a8 OK done")})
    script.push_back(step);
  t::ScriptedServer server(script);
  ImapSession s = scripted_session(server);
  auto r = sync_folder_headers(s, "INBOX", {}, sync_window, "acct");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->new_messages.size(), 60u);
  // All sixty, in window order, none lost or doubled where the two answers overlap.
  for (std::uint32_t i = 0; i < 60; ++i) {
    EXPECT_EQ(r->new_messages[i].uid, i + 1);
    EXPECT_EQ(r->new_messages[i].summary.subject, "s" + std::to_string(i + 1));
  }
  EXPECT_EQ(r->new_messages[0].summary.preview, "Hello!");
  // Index 50 is UID 51, whose headers came early. Its preview belongs to the second chunk and is
  // fetched by a8, after a7 is complete.
  EXPECT_EQ(r->new_messages[50].summary.preview, "Bye");
  EXPECT_TRUE(server.failures().empty());
}

TEST(SyncScripted, AnswersForOtherMessagesAreNoNewMessages) {
  std::vector<t::ScriptStep> script = signed_in_script();
  // UID 1 is stored, so only UID 2 is asked for. The server still reports a flag change of UID 1,
  // once among the headers and once among the previews, as it may for any message of the selected
  // folder.
  for (auto step : {t::expect("a3 SELECT INBOX"), t::say("* 2 EXISTS"), t::say("a3 OK selected"),
                    t::expect("a4 FETCH 1:* (UID FLAGS)"), t::say("* 1 FETCH (UID 1 FLAGS ())"),
                    t::say("* 2 FETCH (UID 2 FLAGS (\\Seen))"), t::say("a4 OK done"),
                    t::expect("a5 UID FETCH 2 (UID FLAGS"), t::say_raw(header_answer(2) + "\r\n"),
                    t::say("* 1 FETCH (UID 1 FLAGS (\\Flagged))"), t::say("a5 OK done"),
                    t::expect("a6 UID FETCH 2 (UID BODY.PEEK[1])"), t::say("* 1 FETCH (UID 1 FLAGS (\\Flagged))"),
                    t::say("* 2 FETCH (UID 2 BODY[1] {6}\r\nHello!)"), t::say("a6 OK done")})
    script.push_back(step);
  t::ScriptedServer server(script);
  ImapSession s = scripted_session(server);
  auto r = sync_folder_headers(s, "INBOX", {{1, RemoteFlags{}}}, sync_window, "acct");
  ASSERT_TRUE(r) << r.error();
  // The two lines about UID 1 carry neither headers nor a text part that was asked for, and must
  // not appear as a message without a subject.
  ASSERT_EQ(r->new_messages.size(), 1u);
  EXPECT_EQ(r->new_messages[0].uid, 2u);
  EXPECT_EQ(r->new_messages[0].summary.subject, "s2");
  EXPECT_EQ(r->new_messages[0].summary.preview, "Hello!");
  EXPECT_TRUE(r->new_messages[0].summary.seen);
  EXPECT_EQ(r->new_messages[0].size, 40u);
  EXPECT_TRUE(server.failures().empty());
}

// Lines read in place and lines the parser reads (other items, a
// literal) come out in the order they came, deleted ones left out.
TEST(SyncScripted, TheWindowsLinesInEveryFormKeepTheirOrder) {
  std::vector<t::ScriptStep> script = signed_in_script();
  // Each line has a form of its own: plain, with an extra item, lower case with the UID last, with
  // a literal in the middle, without a UID, and without flags. The EXISTS between them reports a
  // new message, which is not part of this window.
  for (auto step : {t::expect("a3 SELECT INBOX"), t::say("* 6 EXISTS"), t::say("a3 OK selected"),
                    t::expect("a4 FETCH 1:* (UID FLAGS)"), t::say("* 1 FETCH (UID 1 FLAGS (\\Seen work))"),
                    t::say("* 2 FETCH (UID 2 FLAGS (\\Flagged) MODSEQ (7))"), t::say("* 7 EXISTS"),
                    t::say("* 3 fetch (FLAGS (\\Deleted) UID 3)"),
                    t::say("* 4 FETCH (UID 4 BODY[1] {3}\r\nabc FLAGS (b a))"), t::say("* 5 FETCH (FLAGS ())"),
                    t::say("* 6 FETCH (UID 6)"), t::say("a4 OK done")})
    script.push_back(step);
  t::ScriptedServer server(script);
  ImapSession s = scripted_session(server);
  // Holds every UID the window names, so no header fetch follows; the script ends with a4 and has
  // no answer for one.
  const std::map<std::uint32_t, RemoteFlags> stored{{1, {}}, {2, {}}, {3, {}}, {4, {}}, {6, {}}};
  auto r = sync_folder_headers(s, "INBOX", stored, sync_window, "acct");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->new_messages.empty());
  using W = std::pair<std::uint32_t, RemoteFlags>;
  // UID 3 is left out as deleted, and the line for message 5 because it names no UID. UID 6 came
  // without flags and is kept with none set. The labels of UID 4 were sent as b, a and are
  // expected in sorted order.
  EXPECT_THAT(r->window_flags, ElementsAre(W{1, {.seen = true, .labels = {"work"}}}, W{2, {.flagged = true}},
                                           W{4, {.labels = {"a", "b"}}}, W{6, {}}));
  EXPECT_TRUE(server.failures().empty());
}

TEST(SyncScripted, WindowFetchDropped) {
  std::vector<t::ScriptStep> script = signed_in_script();
  // The connection ends after one of three lines, before the tagged answer. The line that did
  // arrive must not pass for a window of one message; the whole call fails.
  for (auto step : {t::expect("a3 SELECT INBOX"), t::say("* 3 EXISTS"), t::say("a3 OK selected"),
                    t::expect("a4 FETCH 1:* (UID FLAGS)"), t::say("* 1 FETCH (UID 1 FLAGS ())"), t::drop()})
    script.push_back(step);
  t::ScriptedServer server(script);
  ImapSession s = scripted_session(server);
  auto r = sync_folder_headers(s, "INBOX", {}, sync_window, "acct");
  ASSERT_FALSE(r);
  // A lost connection has a sentence of its own, without "The server said", because no refusal was
  // received.
  EXPECT_EQ(r.error(), "The connection to the server was lost. Mail will try again.");
}

}  // namespace
}  // namespace pelgo
