/*
 * Runs message_display, attachment_bytes, invitation_part and invites_json over small messages
 * written out as source text and compares the results with fixed values. Several tests share one
 * message, rich, which embeds the shared calendar and picture, and a stored summary whose values
 * differ from it, so that a result shows which of the two it came from. A change to rich or
 * calendar therefore shifts expected values in more than one test, file indexes above all. The
 * shared constants have to stay in this order, as rich is built from png and calendar.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "message/message.h"
#include "util/codec.h"

namespace pelgo {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// A 1x1 PNG.
const std::string png = *base64_decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");

// The organizer's name repeats the address, the first attendee's name has a comma inside quotes,
// and the second attendee has neither name nor status; the first test below expects a result for
// each of these.
const std::string calendar =
    "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:ev-1@example.org\r\n"
    "SUMMARY:Planning\r\nLOCATION:Room 4\r\nDTSTART:20240310T100000Z\r\nDTEND:20240310T110000Z\r\n"
    "ORGANIZER;CN=org@example.org:mailto:org@example.org\r\n"
    "ATTENDEE;CN=\"Doe, Jane\";PARTSTAT=ACCEPTED:mailto:jane@example.org\r\n"
    "ATTENDEE:mailto:bob@example.org\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,FR\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Alternative bodies inside a related part with an inline picture, then a
// photo, an unnamed PDF and an invitation.
const std::string rich =
    "From: Al <al@example.org>\r\nTo: Bo <bo@example.org>\r\nCc: Cy <cy@example.org>\r\n"
    "Reply-To: \"Team\" <team@example.org>, , Dee <dee@example.org>\r\n"
    "References: <r1@example.org>\r\n <<r2@example.org>>\r\n"
    "Subject: Files\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
    "--m\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
    "--r\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
    "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlain body\r\n"
    "--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>HTML body <img src=\"cid:logo@x\"></p>\r\n"
    "--a--\r\n"
    "--r\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
    base64_encode(png) + "\r\n--r--\r\n" +
    "--m\r\nContent-Type: image/jpeg; name=\"photo.jpg\"\r\n"
    "Content-Disposition: attachment; filename=\"holiday photo.jpg\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\n/9j/4AAQ\r\n"
    "--m\r\nContent-Type: Application/PDF\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n"
    "--m\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n" + calendar + "--m--\r\n";

// to, cc and attachments are left unset, so that message_display has to fill them from the source.
// The sender and subject differ from those of rich, so a summary overwritten by the source would
// show.
MessageSummary stored_summary() {
  MessageSummary s;
  s.id = "a1:7:42";
  s.account = "a1";
  s.folder = "INBOX";
  s.from = {"Stored", "stored@example.org"};
  s.subject = "Stored subject";
  s.preview = "stored preview";
  s.date = 1234;
  s.seen = true;
  s.labels = {"work"};
  return s;
}

TEST(MessageDisplay, BodiesFilesAddressesAndInvitations) {
  const MessageSummary stored = stored_summary();
  const MessageDetail d = message_display(rich, stored);
  EXPECT_EQ(d.text, "Plain body");  // the line break before a boundary is the boundary's
  EXPECT_EQ(d.html, "<p>HTML body <img src=\"cid:logo@x\"></p>");

  // Files are numbered in source order: picture, photo, PDF, calendar. The two alternative bodies
  // take no number.
  ASSERT_EQ(d.files.size(), 4u);
  // The part has no name, so one is made from its index plus one: index 0 gives attachment-1. The
  // brackets of the Content-ID are gone, which lets it match cid:logo@x in the HTML.
  EXPECT_EQ(d.files[0], (AttachmentInfo{"f0", "attachment-1", "image/png", png.size(), true, "logo@x",
                                        "data:image/png;base64," + base64_encode(png)}));
  EXPECT_EQ(d.files[1].id, "f1");
  EXPECT_EQ(d.files[1].name, "holiday photo.jpg");  // the disposition's name wins
  EXPECT_FALSE(d.files[1].is_inline);
  EXPECT_THAT(d.files[1].url, ::testing::Optional(StartsWith("data:image/jpeg;base64,")));
  EXPECT_EQ(d.files[1].size, 6u);
  // Eight base64 characters with one sign of padding make 5 bytes, where the unpadded eight of the
  // photo make 6. The type comes out in lower case, and a file that is no picture gets no URL.
  EXPECT_EQ(d.files[2], (AttachmentInfo{"f2", "attachment-3", "application/pdf", 5, false, std::nullopt,
                                        std::nullopt}));
  // The calendar part is listed as a file as well as read as an invitation; without a name of its
  // own it is called invite.ics.
  EXPECT_EQ(d.files[3].name, "invite.ics");
  EXPECT_EQ(d.files[3].type, "text/calendar");

  // Recipients and the attachment count come from the source; the rest of
  // the summary stays as stored.
  MessageSummary want = stored;
  want.to = {{"Bo", "bo@example.org"}};
  want.cc = {{"Cy", "cy@example.org"}};
  // Four files less the inline picture.
  want.attachments = 3;
  EXPECT_EQ(d.summary, want);
  // The empty entry between the two commas in Reply-To is skipped.
  EXPECT_THAT(d.reply_to, ElementsAre(Person{"Team", "team@example.org"}, Person{"Dee", "dee@example.org"}));
  // The second id stands on a folded line in doubled brackets; one pair is kept.
  EXPECT_THAT(d.references, ElementsAre("<r1@example.org>", "<r2@example.org>"));

  ASSERT_EQ(d.invites.size(), 1u);
  const InviteInfo& invite = d.invites[0];
  EXPECT_EQ(invite.method, "REQUEST");
  EXPECT_EQ(invite.uid, "ev-1@example.org");
  EXPECT_EQ(invite.title, "Planning");
  EXPECT_EQ(invite.location, "Room 4");
  // Times are milliseconds since 1970 in UTC: 10:00 on 10 March 2024 is 1710064800 seconds, and
  // the end is 3,600,000 later.
  EXPECT_EQ(invite.start, 1710064800000);
  EXPECT_EQ(invite.end, 1710068400000);
  EXPECT_FALSE(invite.all_day);
  EXPECT_EQ(invite.organizer, (Person{"", "org@example.org"}));  // the name was the address
  // The status is put in lower case, and an attendee without PARTSTAT is taken as needs-action.
  EXPECT_THAT(invite.attendees, ElementsAre(AttendeeInfo{"Doe, Jane", "jane@example.org", "accepted"},
                                            AttendeeInfo{"", "bob@example.org", "needs-action"}));
  EXPECT_FALSE(invite.cancelled);
  EXPECT_EQ(invite.repeats, "every Monday and Friday");
}

TEST(MessageDisplay, StoredRecipientsAreKept) {
  MessageSummary stored = stored_summary();
  stored.to = {{"Kept", "kept@example.org"}};
  const MessageDetail d = message_display(rich, stored);
  EXPECT_THAT(d.summary.to, ElementsAre(Person{"Kept", "kept@example.org"}));
  EXPECT_THAT(d.summary.cc, ElementsAre(Person{"Cy", "cy@example.org"}));
}

TEST(MessageDisplay, PlainAndHtmlOnlyMessages) {
  const MessageDetail plain = message_display("Subject: p\r\n\r\nJust text.\r\n", {});
  // No boundary follows, so the last line break belongs to the body.
  EXPECT_EQ(plain.text, "Just text.\r\n");
  EXPECT_FALSE(plain.html);
  EXPECT_TRUE(plain.files.empty());

  const MessageDetail html = message_display(
      "Content-Type: text/html\r\n\r\n<div>One</div><div>Two &lt;3</div>", {});
  EXPECT_EQ(html.html, "<div>One</div><div>Two &lt;3</div>");
  // The text is made from the HTML: the second div starts a new line, and the entity becomes a
  // plain less-than sign.
  EXPECT_EQ(html.text, "One\nTwo <3");

  // An alternative without a plain part: the HTML stands in for the text.
  const MessageDetail alt = message_display(
      "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n"
      "<p>Only HTML</p>\r\n--b--\r\n",
      {});
  EXPECT_EQ(alt.text, "Only HTML");
  EXPECT_TRUE(alt.html);
}

TEST(MessageDisplay, PicturesAreEmbeddedUpTo8MiB) {
  // The binary encoding leaves the contents as they are, so size is exactly the decoded size. The
  // bytes are just the letter p: the type named in the header decides, not the contents.
  const auto with_picture = [](std::size_t size, std::string_view type) {
    return "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
           "--b\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Disposition: attachment\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
           std::string(size, 'p') + "\r\n--b--\r\n";
  };
  const MessageDetail at_limit = message_display(with_picture(max_embedded_picture_bytes, "image/gif"), {});
  ASSERT_EQ(at_limit.files.size(), 1u);
  EXPECT_EQ(at_limit.files[0].size, max_embedded_picture_bytes);
  EXPECT_TRUE(at_limit.files[0].url);
  // 8 MiB is 8,388,608 bytes, so 9,000,000 is over the limit; the file keeps its size and can
  // still be fetched by id, but has no URL.
  const MessageDetail over = message_display(with_picture(9'000'000, "image/gif"), {});
  ASSERT_EQ(over.files.size(), 1u);
  EXPECT_EQ(over.files[0].size, 9'000'000u);
  EXPECT_FALSE(over.files[0].url);
  EXPECT_EQ(attachment_bytes(with_picture(9'000'000, "image/gif"), "f0")->contents.size(), 9'000'000u);
  EXPECT_FALSE(message_display(with_picture(10, "application/pdf"), {}).files[0].url);
}

TEST(MessageDisplay, WholeMessageThatIsOneFile) {
  const std::string raw =
      "Subject: scan\r\nContent-Type: Application/PDF\r\nContent-Disposition: attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n";
  const MessageDetail d = message_display(raw, {});
  EXPECT_FALSE(d.text);
  ASSERT_EQ(d.files.size(), 1u);
  EXPECT_EQ(d.files[0].type, "application/pdf");
  EXPECT_EQ(d.files[0].name, "r\u00e9sum\u00e9.pdf");  // RFC 2231 parameter decoded
  EXPECT_EQ(d.summary.attachments, 1u);
}

TEST(MessageDisplay, SafeFromManyThreadsAtOnce) {
  const MessageDetail want = message_display(rich, {});
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The threads count matches in an atomic and leave the check to the main thread after
      // joining: 4 threads times 25 rounds make 100.
      for (int i = 0; i < 25; ++i)
        if (message_display(rich, {}) == want) ++same;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 100);
}

TEST(AttachmentBytes, IdsNameTheSamePartsAsFiles) {
  const auto second = attachment_bytes(rich, "f1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "holiday photo.jpg");
  EXPECT_EQ(second->type, "image/jpeg");
  EXPECT_EQ(second->contents, *base64_decode("/9j/4AAQ"));
  EXPECT_EQ(attachment_bytes(rich, "f+1")->name, "holiday photo.jpg");
  EXPECT_EQ(attachment_bytes(rich, "f0")->contents, png);
  // The line break before the closing boundary is not part of the contents, so it is put back to
  // compare with calendar.
  EXPECT_EQ(attachment_bytes(rich, "f3")->contents + "\r\n", calendar);

  // f4 is one past the last of four files, and the long number is 2 to the power of 64, which
  // overflows a 64-bit index. The rest break the form: no digits, a minus, a second plus or a
  // space, a tail after the digits, or a wrong first letter.
  for (std::string_view id : {"f", "f-1", "x0", "f0x", "", "f+", "f++1", "f 1", "f4",
                              "f18446744073709551616", "F1"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(attachment_bytes(rich, id));
  }
  EXPECT_FALSE(attachment_bytes("", "f0"));
}

TEST(InvitationPart, FirstCalendarPartWithAnEvent) {
  // There is no METHOD line, so the invitations made from it fall back to PUBLISH.
  const std::string publish =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:p1\r\nDTSTART:20240310T100000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:p2\r\nDTSTART:20240311T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string ics_only =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nSee it.\r\n"
      "--b\r\nContent-Type: application/ics; name=x.ics\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      base64_encode(publish) + "\r\n--b--\r\n";
  // The base64 keeps the last line break inside the contents, so the text comes back whole, unlike
  // the unencoded calendar in rich.
  EXPECT_EQ(invitation_part(ics_only), publish);
  const MessageDetail d = message_display(ics_only, {});
  ASSERT_EQ(d.invites.size(), 2u);
  EXPECT_EQ(d.invites[0].method, "PUBLISH");
  EXPECT_EQ(d.invites[1].uid, "p2");
  EXPECT_FALSE(d.invites[0].repeats);

  // The first text/calendar part is the one looked at, even without an
  // event; a later application/ics part is then not seen.
  const std::string hidden =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: application/ics\r\n\r\n" + publish +
      "--b\r\nContent-Type: TEXT/Calendar\r\n\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n--b--\r\n";
  EXPECT_FALSE(invitation_part(hidden));
  EXPECT_TRUE(message_display(hidden, {}).invites.empty());
  EXPECT_FALSE(invitation_part("Subject: none\r\n\r\nbody"));
  EXPECT_FALSE(invitation_part(""));
}

// A calendar in its own charset reads in it whatever its media type, in
// the message shown and in the part that sync fetches on its own.
TEST(InvitationPart, CalendarPartsInTheirOwnCharset) {
  // On their own these bytes are not valid UTF-8; if the charset were ignored, the title could not
  // come out with the right letters.
  const std::string latin1 =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:g1\r\nSUMMARY:F\xEAte \xE0 Gen\xE8ve\r\n"
      "DTSTART:20240310T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  for (const char* type : {"application/ics", "text/calendar"}) {
    SCOPED_TRACE(type);
    const std::string raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: " +
                            std::string(type) + "; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                            latin1 + "--b--\r\n";
    const MessageDetail d = message_display(raw, {});
    ASSERT_EQ(d.invites.size(), 1u);
    EXPECT_EQ(d.invites[0].title, "F\u00eate \u00e0 Gen\u00e8ve");
    // Here the bare part comes without headers; its type, charset and transfer encoding are passed
    // beside it.
    EXPECT_THAT(reparse_fetched_message(latin1, type, "iso-8859-1", "8bit"),
                ::testing::HasSubstr("SUMMARY:F\u00eate \u00e0 Gen\u00e8ve\r\n"));
  }
}

TEST(InvitesJson, CopiesTheEvent) {
  CalendarEvent event;
  event.uid = "u";
  event.title = "T";
  event.organizer_name = "Org Name";
  event.organizer_address = "org@example.org";
  event.all_day = true;
  event.cancelled = true;
  // cancelled is copied from the event, not worked out from the method: below, an empty method
  // gives PUBLISH for the same cancelled event.
  const InviteInfo info = invites_json(event, "CANCEL");
  EXPECT_EQ(info.method, "CANCEL");
  EXPECT_EQ(info.organizer, (Person{"Org Name", "org@example.org"}));
  EXPECT_TRUE(info.all_day);
  EXPECT_TRUE(info.cancelled);
  EXPECT_FALSE(info.repeats);
  RecurrenceRule daily;
  daily.freq = "DAILY";
  daily.interval = 3;
  event.rule = daily;
  EXPECT_EQ(invites_json(event, "").repeats, "every 3 days");
  EXPECT_EQ(invites_json(event, "").method, "PUBLISH");
}

TEST(MessageDisplay, UnreadableSourceKeepsTheStoredSummary) {
  const MessageSummary stored = stored_summary();
  for (std::string_view raw : {std::string_view(""), std::string_view("no headers, just words")}) {
    const MessageDetail d = message_display(raw, stored);
    // An unreadable source returns before the recipients and the attachment count are touched, so
    // the whole summary stays equal.
    EXPECT_EQ(d.summary, stored);
    EXPECT_EQ(d.text, "This message could not be read.");
    EXPECT_FALSE(d.html);
    EXPECT_TRUE(d.files.empty());
    EXPECT_TRUE(d.reply_to.empty());
    EXPECT_TRUE(d.references.empty());
    EXPECT_TRUE(d.invites.empty());
  }
}

}  // namespace
}  // namespace pelgo
