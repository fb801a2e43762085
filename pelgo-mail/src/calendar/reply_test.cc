/*
 * Builds replies from invitation texts written out here and checks the resulting bytes, the
 * refusal sentences and the data returned beside the text. Most tests go through
 * build_invite_reply, while the folding test calls fold_content_line directly. The last test
 * writes a reply to a file and has a Python script read it, so the result is also judged by a
 * reader other than this program's parser.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calendar/calendar.h"
#include "calendar/test_util.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace pelgo {
namespace {

using testing::utc_ms;

// Each line in event_lines must bring its own CRLF, because END:VEVENT is appended directly after
// them.
std::string request(std::string_view event_lines, std::string_view method = "REQUEST") {
  return "BEGIN:VCALENDAR\r\nMETHOD:" + std::string(method) + "\r\nBEGIN:VEVENT\r\n" + std::string(event_lines) +
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The values are chosen to show what is carried over: a comma inside a quoted CN, capitals in the
// attendee's address, a recurrence line with a TZID parameter and a title with three kinds of
// escapes.
const std::string meeting =
    "UID:040000008200E00074C5B7101A82E008\r\nSEQUENCE:3\r\n"
    "RECURRENCE-ID;TZID=W. Europe Standard Time:20240328T100000\r\n"
    "DTSTART:20240328T090000Z\r\n"
    "ORGANIZER;CN=\"Berg, Anna\":mailto:anna.berg@example.com\r\n"
    "ATTENDEE;CN=Tom Weber;PARTSTAT=NEEDS-ACTION:mailto:Tom.Weber@Example.com\r\n"
    "SUMMARY:Plan A;B,C\\nD\r\n";

TEST(InviteReply, ExactBytesForEachAnswer) {
  for (std::string_view partstat : {"ACCEPTED", "TENTATIVE", "DECLINED"}) {
    SCOPED_TRACE(partstat);
    // The 999 ms must vanish from DTSTAMP, not round it up. The caller's address is in lower case
    // and the name is just "Tom", so the attendee is found only by a comparison that ignores case.
    const auto reply = build_invite_reply(request(meeting), {"Tom", "tom.weber@example.com"}, partstat,
                                          utc_ms("20240320T081500") + 999);
    ASSERT_TRUE(reply) << reply.error();
    // "Tom Weber" and the mixed-case address come from the invitation and not from the caller.
    // "Berg, Anna" needs quotes for its comma, while "Tom Weber" goes without.
    EXPECT_EQ(reply->text,
              "BEGIN:VCALENDAR\r\n"
              "PRODID:-//PelgoWorks//PelgoWorks Mail//EN\r\n"
              "VERSION:2.0\r\n"
              "METHOD:REPLY\r\n"
              "BEGIN:VEVENT\r\n"
              "UID:040000008200E00074C5B7101A82E008\r\n"
              "DTSTAMP:20240320T081500Z\r\n"
              "SEQUENCE:3\r\n"
              "RECURRENCE-ID;TZID=W. Europe Standard Time:20240328T100000\r\n"
              "ORGANIZER;CN=\"Berg, Anna\":mailto:anna.berg@example.com\r\n"
              "ATTENDEE;PARTSTAT=" + std::string(partstat) + ";CN=Tom Weber:mailto:Tom.Weber@Example.com\r\n"
              "SUMMARY:Plan A\\;B\\,C\\nD\r\n"
              "END:VEVENT\r\n"
              "END:VCALENDAR\r\n");
    // The returned title is plain text with a real line feed, whereas the SUMMARY line above holds
    // it escaped.
    EXPECT_EQ(reply->title, "Plan A;B,C\nD");
    EXPECT_EQ(reply->organizer, (Person{"Berg, Anna", "anna.berg@example.com"}));
  }
}

TEST(InviteReply, Refusals) {
  const std::string event = "UID:x\r\nDTSTART:20240328T090000Z\r\nORGANIZER:mailto:o@example.com\r\n";
  struct Case {
    std::string calendar;
    std::string_view sentence;
  };
  // The lower-case "cancel" counts as CANCEL. A missing METHOD and an empty text give the same
  // sentence, since the method is tested before any event is sought.
  const Case cases[] = {
      {request(event, "cancel"), reply_called_off},
      {request(event, "PUBLISH"), reply_for_information},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + event + "END:VEVENT\r\nEND:VCALENDAR\r\n", reply_for_information},
      {request(event + "STATUS:CANCELLED\r\n"), reply_no_meeting},
      {request("UID:x\r\nDTSTART:20240328T090000Z\r\n"), reply_no_organizer},
      {"", reply_for_information},
  };
  // The stamp is 0 and the attendee is not listed in these texts; neither matters, because the
  // refusals come before both are used.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calendar);
    const auto reply = build_invite_reply(c.calendar, {"", "me@example.com"}, "ACCEPTED", 0);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.sentence);
  }
  // A cancelled first event: the next one is answered.
  const auto second = build_invite_reply(
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:first\r\nDTSTART:20240328T090000Z\r\n"
      "STATUS:CANCELLED\r\nORGANIZER:mailto:o@example.com\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:second\r\n"
      "DTSTART:20240329T090000Z\r\nORGANIZER:mailto:o@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      {"", "me@example.com"}, "ACCEPTED", 0);
  ASSERT_TRUE(second);
  // With the line ends in the pattern, only a complete UID line can match.
  EXPECT_THAT(second->text, ::testing::HasSubstr("\r\nUID:second\r\n"));
}

TEST(InviteReply, LinesForNamesAddressesAndStamps) {
  // No CN: the organizer is written bare and handed back without a name;
  // a user not among the attendees answers with the account's own name.
  auto reply = build_invite_reply(
      request("UID:x\r\nDTSTART:20240328T090000Z\r\nORGANIZER:mailto:o@example.com\r\nSUMMARY:\r\n"),
      {"Me \"Myself\": I", "me@example.com"}, "DECLINED", -1);
  ASSERT_TRUE(reply);
  EXPECT_THAT(reply->text, ::testing::HasSubstr("\r\nORGANIZER:mailto:o@example.com\r\n"));
  // Double quotes are dropped from the name, as a quoted parameter value cannot contain them, and
  // the colon is what makes the surrounding quotes necessary.
  EXPECT_THAT(reply->text, ::testing::HasSubstr("\r\nATTENDEE;PARTSTAT=DECLINED;CN=\"Me Myself: I\":mailto:me@example.com\r\n"));
  // The stamp of -1 ms belongs to the last second of 1969; plain division would give the first
  // second of 1970.
  EXPECT_THAT(reply->text, ::testing::HasSubstr("\r\nDTSTAMP:19691231T235959Z\r\n"));
  // The invitation has a SUMMARY line with no value, and an empty title leaves no line at all in
  // the reply.
  EXPECT_THAT(reply->text, ::testing::Not(::testing::HasSubstr("SUMMARY")));
  EXPECT_EQ(reply->organizer, (Person{"", "o@example.com"}));

  reply = build_invite_reply(request("UID:x\r\nDTSTART:20240328T090000Z\r\nORGANIZER:mailto:o@example.com\r\n"),
                             {"", "me@example.com"}, "ACCEPTED", INT64_MAX);
  ASSERT_TRUE(reply);
  // No name from either the invitation or the account means no CN parameter, not an empty one.
  EXPECT_THAT(reply->text, ::testing::HasSubstr("\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:me@example.com\r\n"));
  // INT64_MAX lies far beyond the year 9999, so the stamp falls back to the epoch.
  EXPECT_THAT(reply->text, ::testing::HasSubstr("\r\nDTSTAMP:19700101T000000Z\r\n"));

  // This is day -719162, still after the first permitted day -719528, so it is written out, with
  // the year padded to four digits.
  const std::int64_t year_one = -62135596800000;  // 0001-01-01
  reply = build_invite_reply(request("UID:x\r\nDTSTART:20240328T090000Z\r\nORGANIZER:mailto:o@example.com\r\n"),
                             {"", "me@example.com"}, "ACCEPTED", year_one);
  ASSERT_TRUE(reply);
  EXPECT_THAT(reply->text, ::testing::HasSubstr("\r\nDTSTAMP:00010101T000000Z\r\n"));
}

TEST(InviteReply, ControlCharactersNeverReachTheText) {
  // A hostile invitation (and a careless caller) try to add lines of
  // their own; every line of the reply stays one of ours.
  const auto reply = build_invite_reply(
      request("UID:x\rMETHOD:CANCEL\r\nDTSTART:20240328T090000Z\r\n"
              "ORGANIZER;CN=Boss\x01\x7f:mailto:boss@example.com\rATTENDEE:mailto:evil@example.com\r\n"
              "SUMMARY:Title\r\rSTATUS:CANCELLED\r\n"),
      {"Me\r\nX-EVIL:1", "me@example.com\r\nX-EVIL:2"}, "ACCEPTED\r\nX-EVIL:3", 0);
  ASSERT_TRUE(reply) << reply.error();
  std::vector<std::string> lines;
  // The lines must be unfolded before they are compared: the ATTENDEE line checked below has 80
  // octets and is therefore folded in the text.
  for (const std::string& line : unfold_lines(reply->text)) lines.push_back(line);
  EXPECT_THAT(reply->text, ::testing::EndsWith("END:VCALENDAR\r\n"));
  for (const std::string& line : lines) {
    for (char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << line;
  }
  // The count shows that no line was added: two BEGIN, two END, and nine property lines from
  // PRODID to SUMMARY. There is no RECURRENCE-ID, as the invitation has none.
  ASSERT_EQ(lines.size(), 13u);
  // A lone CR does not end a line for the parser, so the words after it are part of the title, and
  // they stay there once the CR is gone.
  EXPECT_EQ(lines[10], "SUMMARY:TitleSTATUS:CANCELLED");
  EXPECT_EQ(lines[5], "UID:xMETHOD:CANCEL");
  EXPECT_EQ(lines[8], "ORGANIZER;CN=Boss:mailto:boss@example.comATTENDEE:mailto:evil@example.com");
  // The caller's three values are cleaned as well. What followed their line breaks stays as
  // harmless-looking text inside the same property, and the colon in the name brings the quotes.
  EXPECT_EQ(lines[9], "ATTENDEE;PARTSTAT=ACCEPTEDX-EVIL:3;CN=\"MeX-EVIL:1\":mailto:me@example.comX-EVIL:2");
}

TEST(InviteReply, Folding) {
  EXPECT_EQ(fold_content_line(""), "\r\n");
  // Exactly 75 octets still fit on one line, and the CRLF is not counted.
  EXPECT_EQ(fold_content_line(std::string(75, 'a')), std::string(75, 'a') + "\r\n");
  EXPECT_EQ(fold_content_line(std::string(76, 'a')), std::string(75, 'a') + "\r\n a\r\n");
  // 150 octets split into 75, 74 and 1, because the continuation's leading space takes one place.
  EXPECT_EQ(fold_content_line(std::string(75 + 74 + 1, 'a')),
            std::string(75, 'a') + "\r\n " + std::string(74, 'a') + "\r\n a\r\n");
  // "é" is two octets: at octets 75-76 it moves whole to the next line.
  EXPECT_EQ(fold_content_line(std::string(74, 'a') + "é"), std::string(74, 'a') + "\r\n é\r\n");
  // 73 + 2 is exactly 75, so here the character stays on the first line.
  EXPECT_EQ(fold_content_line(std::string(73, 'a') + "é"), std::string(73, 'a') + "é\r\n");
  // Four octets at the start of a continuation: 1 + 4 fits.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // 40 characters of four octets make 160. The first line takes 18 of them, or 72 octets, since a
  // nineteenth would reach 76; a continuation also takes 18, or 73 octets with its space.
  std::string many;
  for (int i = 0; i < 40; ++i) many += emoji;
  const std::string folded = fold_content_line(many);
  std::size_t pos = 0;
  for (std::string_view part; pos < folded.size();) {
    const auto end = folded.find("\r\n", pos);
    part = std::string_view(folded).substr(pos, end - pos);
    EXPECT_LE(part.size(), 75u);
    // The first piece has no leading space to remove; the later ones do.
    const std::string_view body = pos == 0 ? part : part.substr(1);
    // Since each character has four octets, a piece whose length is not a multiple of four would
    // have cut one.
    EXPECT_EQ(body.size() % 4, 0u) << "a character was split";
    pos = end + 2;
  }
}

TEST(InviteReply, ReadsBackWithIcalendar) {
  // The title is lengthened to at least 200 octets, so its line must fold, and its two-octet and
  // three-octet characters can fall on a fold.
  std::string title = "Quartalsplanung für das Team – Raum, Zeit; alles\nneu";
  while (title.size() < 200) title += " – mit Überlänge";
  std::string escaped;
  for (char c : title) {
    // The escaping is spelled out again here, so the input does not depend on the function under
    // test.
    if (c == ',' || c == ';') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  const auto reply = build_invite_reply(
      request("UID:abc-123@example.com\r\nSEQUENCE:2\r\nDTSTART:20240328T090000Z\r\n"
              "RECURRENCE-ID:20240328T090000Z\r\n"
              "ORGANIZER;CN=\"Müller, Jörg\":mailto:joerg@example.com\r\n"
              "ATTENDEE;CN=Åsa Öberg:mailto:asa@example.com\r\nSUMMARY:" + escaped + "\r\n"),
      {"", "ASA@example.com"}, "TENTATIVE", utc_ms("20240320T081500"));
  ASSERT_TRUE(reply) << reply.error();
  pelgo::testing::TempDir dir;
  const auto file = dir.path() / "reply.ics";
  {
    // Binary mode keeps the CRLFs as they are, and the inner block closes the stream, so the whole
    // reply is on disk before the script opens it.
    std::ofstream out(file, std::ios::binary);
    out << reply->text;
  }
  std::string output;
  ASSERT_EQ(pelgo::testing::run_command(
                {PELGO_SYSTEM_PYTHON, std::string(CALENDAR_TESTDATA) + "/reply_oracle.py", file.string()}, &output),
            0)
      << output;
  const auto got = json_parse_strict(output);
  ASSERT_TRUE(got) << got.error() << output;
  EXPECT_EQ((*got)["events"], 1);
  EXPECT_EQ((*got)["method"], "REPLY");
  EXPECT_EQ((*got)["prodid"], "-//PelgoWorks//PelgoWorks Mail//EN");
  EXPECT_EQ((*got)["version"], "2.0");
  EXPECT_EQ((*got)["uid"], "abc-123@example.com");
  EXPECT_EQ((*got)["dtstamp"], "20240320T081500+0000");
  EXPECT_EQ((*got)["sequence"], 2);
  EXPECT_EQ((*got)["organizer"], Json::array({"Müller, Jörg", "mailto:joerg@example.com"}));
  EXPECT_EQ((*got)["attendee"], Json::array({"Åsa Öberg", "mailto:asa@example.com", "TENTATIVE"}));
  // The script must return the title exactly as it was before escaping and folding, including the
  // line feed.
  EXPECT_EQ((*got)["summary"], title);
  EXPECT_EQ((*got)["recurrence_id"], "20240328T090000");
}

}  // namespace
}  // namespace pelgo
