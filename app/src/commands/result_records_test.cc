// The records the window receives, against goldens written by hand from
// their tables: key order, null against left out, escaping.
#include "commands/result_records.h"

#include <gtest/gtest.h>

#include "app_account/account.h"
#include "signin_account/site.h"
#include "signin_lib/loopback.h"
#include "store/store_testing.h"
#include "util/json.h"

namespace pelgo {
namespace {

// The UTF-8 bytes of U+FFFD, the replacement character. Both text tests build their expected
// output from it, so one broken sequence in the input shows up as a countable number of marks.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

TEST(ResultRecords, TextEscapesOnlyQuoteBackslashAndControlsAndRepairsUtf8) {
  // Holds views, not strings, so whatever a case points at must outlive the loop. That is why the
  // built-up texts below are named locals: a concatenation written straight into the table would
  // be destroyed before the first case ran.
  struct Case {
    std::string_view text, json;
  };
  // The length 5 is spelled out because the literal holds a NUL; built from the pointer alone, the
  // string would end after "a" and the other four bytes would go untested.
  const std::string nul_and_controls("a\0b\x01\x1f", 5);
  const std::string all_controls = "\b\f\n\r\t";
  // Three marks for three bytes: after ED, UTF-8 allows only 80 to 9F, so ED is replaced alone,
  // and A0 and 80 are then stray continuation bytes replaced one by one.
  const std::string repaired_surrogate = "\"" + std::string(fffd) + std::string(fffd) + std::string(fffd) + "\"";
  // C0 can never begin a valid sequence and AF cannot stand alone, so the two bytes give two
  // marks, not one for the pair.
  const std::string repaired_overlong = "\"" + std::string(fffd) + std::string(fffd) + "\"";
  // E2 82 is a correct start of a three-byte character that the end of the text cuts off. Such a
  // prefix counts as one error, so two bytes give a single mark.
  const std::string repaired_cut = "\"x" + std::string(fffd) + "\"";
  // Here the cut comes from a following letter: F0 9F 98 gives one mark, and the "b" that broke
  // the sequence must survive.
  const std::string repaired_four = "\"a" + std::string(fffd) + "b\"";
  // F5 lies above F4, the highest lead byte UTF-8 has, so it is replaced at once without taking
  // the "x" after it.
  const std::string repaired_lead = "\"" + std::string(fffd) + "x\"";
  // In the table, the literal with F0 9F 98 is split before "b" on purpose: a hex escape takes in
  // every hex digit that follows, so an unsplit literal would read the letter as part of the
  // escape.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {nul_and_controls, "\"a\\u0000b\\u0001\\u001f\""},
      {all_controls, "\"\\b\\f\\n\\r\\t\""},
      // DEL, the C1 range, U+2028 and the solidus stay as they are.
      {"\x7f/\xc2\x85\xe2\x80\xa8", "\"\x7f/\xc2\x85\xe2\x80\xa8\""},
      {"Grüße, 日本, \xF0\x9F\x98\x80", "\"Grüße, 日本, \xF0\x9F\x98\x80\""},
      // Invalid UTF-8, replaced as Python's "replace" handler does.
      {"\xED\xA0\x80", repaired_surrogate},
      {"\xC0\xAF", repaired_overlong},
      {"x\xE2\x82", repaired_cut},
      {"a\xF0\x9F\x98" "b", repaired_four},
      {"\xF5x", repaired_lead},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    // The writer appends to the string it is given and adds the surrounding quotes itself, which
    // is why each expected text includes them.
    append_json_text(out, c.text);
    EXPECT_EQ(out, c.json);
    // Checks the expected texts as well as the writer: a golden with a wrong escape could match
    // the output and still not be JSON.
    EXPECT_TRUE(json_parse_strict(out).has_value());
  }
}

// Long runs are checked sixteen bytes at a time, and the list's rows are
// copied ahead of the check: a character that needs care must be seen at
// every offset of a run, by the text writer and by the rows' own.
TEST(ResultRecords, TextFindsEscapesAndBrokenBytesAtEveryOffsetOfALongRun) {
  // The written form has no surrounding quotes, because it is placed in the middle of the expected
  // text.
  struct Special {
    std::string_view raw, written;
  };
  // Three groups: bytes that need an escape, valid characters of two, three and four bytes that
  // must pass unchanged, and broken sequences that become one mark each. The NUL needs its
  // explicit length, or its view would be empty.
  const Special specials[] = {{"\"", "\\\""},
                              {"\\", "\\\\"},
                              {std::string_view("\0", 1), "\\u0000"},
                              {"\x1f", "\\u001f"},
                              {"\xC3\xA9", "\xC3\xA9"},
                              {"\xE2\x80\xA8", "\xE2\x80\xA8"},
                              {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                              {"\xFF", fffd},
                              {"\xE2\x82", fffd},
                              {"\xC3", fffd}};
  // Forty plain letters: two full blocks of sixteen and a tail of eight, so the special bytes fall
  // in a first block, a later block, the remainder, and across the borders. At offset 15, for
  // instance, a two-byte character is split between bytes 15 and 16.
  const std::string run = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  for (const Special& special : specials) {
    // The bound is inclusive so that the special bytes also come last, at offset 40. There a cut
    // sequence is ended by the end of the text and not by a letter, which is a separate case for
    // the UTF-8 check.
    for (std::size_t at = 0; at <= run.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << special.written << " at " << at);
      const std::string text = run.substr(0, at) + std::string(special.raw) + run.substr(at);
      std::string out;
      append_json_text(out, text);
      EXPECT_EQ(out, "\"" + run.substr(0, at) + std::string(special.written) + run.substr(at) + "\"");

      // The same text goes into several fields, while the address and label texts are marked as
      // written and hold finished JSON. Preview gets only the letters before the special bytes,
      // and the message id starts with them, so that field meets them at offset 0.
      const ListedMessage row{.account = text,
                              .role = text,
                              .folder = text,
                              .from = {.as_written = true, .text = R"({"name":"","address":"a@x"})"},
                              .to = {.as_written = true, .text = "[]"},
                              .cc = {.as_written = true, .text = "[]"},
                              .subject = text,
                              .preview = std::string_view(text).substr(0, at),
                              .labels = {.as_written = true, .text = "[]"},
                              .message_id = std::string_view(text).substr(at)};
      std::string listed, summary;
      append_json(listed, row);
      append_json(summary, listed_summary(row));
      // No golden is needed for the row: its text is compared with that of the summary it reads
      // as, and the text writer's output for the same input was checked just above.
      EXPECT_EQ(listed, summary);
    }
  }
}

// Two kinds of absence are told apart: an unset error, imap or smtp loses its key, whereas an
// unset provider keeps its key with null. Unset plain strings are written as "".
TEST(ResultRecords, AccountSummaryLeavesOutErrorAndServersButWritesProviderNull) {
  // Sets each field that can be left out, so this golden fixes where error, imap and smtp stand
  // among the other keys.
  AccountSummary password{.id = "a1",
                          .email = "ann@example.org",
                          .name = "Ann",
                          .label = "Work",
                          .color = "#336699",
                          .backend = "imap",
                          .error = "Could not reach imap.example.org.",
                          .needs_password = true,
                          .imap = Server{"imap.example.org", 993, "tls"},
                          .smtp = Server{"smtp.example.org", 587, "starttls"},
                          .user = "ann"};
  EXPECT_EQ(record_json(password),
            R"({"id":"a1","email":"ann@example.org","name":"Ann","label":"Work","color":"#336699",)"
            R"("backend":"imap","provider":null,"aliases":[],"error":"Could not reach imap.example.org.",)"
            R"("needsPassword":true,"imap":{"host":"imap.example.org","port":993,"security":"tls"},)"
            R"("smtp":{"host":"smtp.example.org","port":587,"security":"starttls"},"user":"ann"})");

  // The reverse case: a provider but no error and no servers, so those three keys must be missing
  // while provider carries its name.
  AccountSummary provider{.id = "a2", .email = "bo@gmail.com", .backend = "imap", .provider = "google"};
  EXPECT_EQ(record_json(provider),
            R"({"id":"a2","email":"bo@gmail.com","name":"","label":"","color":"","backend":"imap",)"
            R"("provider":"google","aliases":[],"needsPassword":false,"user":""})");

  AccountSummary bridged{.id = "a3", .email = "cy@example.org", .backend = "thunderbird", .aliases = {"c@x.org"}};
  EXPECT_EQ(record_json(bridged),
            R"({"id":"a3","email":"cy@example.org","name":"","label":"","color":"","backend":"thunderbird",)"
            R"("provider":null,"aliases":["c@x.org"],"needsPassword":false,"user":""})");
}

// Shared by the list test and the detail test, and tied to the key text below: a change to a value
// here must be made there too. It includes a quote in a name, a line break in the preview, an
// empty cc and a date too large for 32 bits.
MessageSummary sample_summary() {
  return {.id = "a1:7:42",
          .account = "a1",
          .role = "inbox",
          .folder = "INBOX",
          .from = {"Ann \"A\" Smith", "ann@example.org"},
          .to = {{"", "bo@example.org"}, {"Cy", "cy@example.org"}},
          .cc = {},
          .subject = "Plan",
          .preview = "Line one\nline two",
          .date = 1760000000123,
          .seen = true,
          .flagged = false,
          .answered = true,
          .draft = false,
          .attachments = 2,
          .list = true,
          .labels = {"$label1", "Work"},
          .snoozed_until = 1760086400000,
          .message_id = "<m1@example.org>"};
}

// Has no braces around it, so the list test can close the object right after it and the detail
// test can go on with more keys. In a raw literal the backslashes stay, so \n here is the
// two-character JSON escape, not a line break.
constexpr std::string_view sample_summary_keys =
    R"("id":"a1:7:42","account":"a1","role":"inbox","folder":"INBOX",)"
    R"("from":{"name":"Ann \"A\" Smith","address":"ann@example.org"},)"
    R"("to":[{"name":"","address":"bo@example.org"},{"name":"Cy","address":"cy@example.org"}],"cc":[],)"
    R"("subject":"Plan","preview":"Line one\nline two","date":1760000000123,"seen":true,"flagged":false,)"
    R"("answered":true,"draft":false,"attachments":2,"list":true,"labels":["$label1","Work"],)"
    R"("snoozedUntil":1760086400000,"messageId":"<m1@example.org>")";

TEST(ResultRecords, MessageSummaryListWritesNullsForAbsentTimesAndIds) {
  // Leaves role, snooze time and message id unset, which must give null and not a missing key. The
  // date of -5 shows that a negative time is written as it is, neither clamped nor treated as
  // absent.
  MessageSummary bare{.id = "a2:1:1", .account = "a2", .folder = "Projects", .date = -5};
  const std::vector<MessageSummary> list{sample_summary(), bare};
  EXPECT_EQ(record_json(list),
            "[{" + std::string(sample_summary_keys) + "}," +
                R"({"id":"a2:1:1","account":"a2","role":null,"folder":"Projects",)"
                R"("from":{"name":"","address":""},"to":[],"cc":[],"subject":"","preview":"","date":-5,)"
                R"("seen":false,"flagged":false,"answered":false,"draft":false,"attachments":0,"list":false,)"
                R"("labels":[],"snoozedUntil":null,"messageId":null}])");
  // An empty list is still a list: the window gets [] and not null.
  EXPECT_EQ(record_json(std::vector<MessageSummary>{}), "[]");
}

// mail_list writes the store's rows as they are read; its text must be the
// one the summaries they read as give, for rows this program wrote (whose
// JSON texts are copied) and for rows damaged or written otherwise (whose
// texts are read and written again) alike.
TEST(ResultRecords, ListedRowsWriteTheSameTextAsTheSummariesTheyReadAs) {
  testing::StoreFixture s;
  auto inbox = store_upsert_folder(*s, "a1", "INBOX", "Inbox", "inbox");
  // The account id holds a byte that is not UTF-8, so the scope filter and the writer both have to
  // handle it. The folder has no role, which keeps its message out of the "inbox" scope below.
  auto other = store_upsert_folder(*s, "a\xFF", "Näher \"x\"", "n", std::nullopt);
  ASSERT_TRUE(inbox && other);
  // Nine bytes, counted because a NUL is among them. DEL, the last one, is the only one that is
  // written without an escape.
  const std::string control(std::string("\x01\x1f\b\t\n\f\r\0\x7f", 9));
  const MessageSummary written[] = {
      testing::sample_message("a1", "plain", 10, "<m1@x>"),
      {.account = "a1",
       .from = {"Ann \"A\" \\ " + control, "ann@\xC3\xA9xample.org/x"},
       .to = {{"", "b@x"}, {"Cy \xF0\x9F\x98\x80", "c@x"}},
       .cc = {{"D\xFF", "d@x"}},
       .subject = "Subject \"quoted\" " + control + "\xE2\x80\xA8 \xFF\xC3",
       .preview = std::string(300, 'p') + "\\" + control,
       .date = 20,
       .seen = true,
       .draft = true,
       .attachments = 3,
       .list = true,
       .labels = {"$label1", control, "\xC3\xA9"}},
      // Texts that grow the most when written: six bytes for each.
      {.account = "a1", .subject = std::string(1000, '\x01'), .preview = std::string(1000, '\x1f'), .date = 30},
  };
  // Uids run from 1 in table order: uid 1 is the message with id <m1@x> that is snoozed below, and
  // uid 2 is the one with the queued move.
  for (std::uint32_t i = 0; i < std::size(written); ++i)
    ASSERT_TRUE(store_insert_message(*s, *inbox, i + 1, written[i], 100));
  ASSERT_TRUE(store_insert_message(*s, *other, 1, testing::sample_message("a\xFF", "other", 5), 1));
  const std::string f = std::to_string(*inbox);
  // Puts a row in past store_insert_message, so its columns can hold texts the program would not
  // write. The text arguments are SQL expressions, not values: callers bring their own quotes or a
  // CAST. The uid must not repeat one used in this folder, hence 10 and up.
  const auto raw_row = [&](int uid, std::string_view from, std::string_view to, std::string_view cc,
                           std::string_view subject, std::string_view labels) {
    s.peer().exec("INSERT INTO message VALUES (" + f + ", " + std::to_string(uid) + ", 'a1', NULL, " +
                  std::string(from) + ", " + std::string(to) + ", " + std::string(cc) + ", " + std::string(subject) +
                  ", 'pre', " + std::to_string(100 + uid) + ", 1, 7, 0, 0, 0, 0, " + std::string(labels) +
                  ", 0, NULL)");
  };
  // Nothing in this row can be copied: from is not JSON, to is an object where a list belongs, the
  // cc entry lacks its name, and the labels are null.
  raw_row(10, "'not json'", "'{\"oops\":1}'", "'[{\"address\":\"c@d\"}]'", "CAST(x'42FF43' AS TEXT)", "'null'");
  // Valid JSON in other shapes: extra spaces, an address as a pair, keys in the other order.
  // Copying any of these would give a text that differs from the summary's.
  raw_row(11, R"(' {"name": "A", "address": "a@b"} ')", R"('[["B","b@c"]]')", R"('[{"address":"x","name":"Y"}]')",
          "'s'", R"('[ "x" ]')");
  // The from text is valid but spelled with escapes the writer does not use, such as \/ for a
  // plain solidus, and the to entry has an extra key. Only the empty cc list is already in the
  // written form.
  raw_row(12, R"('{"name":"a\/b\u0041\u001F\u0008\ud83d\ude00","address":"q"}')",
          R"('[{"name":"","address":"b@x","more":1}]')", "'[]'", "'s'", R"('["a",1]')");
  // Hex is used because the texts hold bytes that are not valid UTF-8, so copying them would pass
  // broken text to the window. Again only the empty cc list can be copied.
  raw_row(13, "CAST(x'7b226e616d65223a2242ff222c2261646472657373223a2278227d' AS TEXT)",
          "CAST(x'5b7b226e616d65223a22c3222c2261646472657373223a2278227d5d' AS TEXT)", "'[]'", "'s'",
          "CAST(x'5b22ff225d' AS TEXT)");
  // A queued move and a snooze: the shown folder, and a time in place of null.
  s.peer().exec("INSERT INTO pending_move (folder, uid, account, dest) VALUES (" + f + ", 2, 'a1', 'INBOX')");
  // The snooze is matched by account and message id, not by folder and uid, so it reaches the
  // first inserted message.
  s.peer().exec("INSERT INTO snooze VALUES ('a1', '<m1@x>', 1760000000000)");

  // Three scopes: no filter, a role, and one account. The limit of 100 is far above the eight rows
  // inserted, so it cuts nothing off.
  for (const Scope& scope : {Scope{}, Scope{.role = "inbox"}, Scope{.accounts = std::vector<std::string>{"a\xFF"}}}) {
    // append_json writes one object only, so the brackets and commas are added here. A length
    // above 1 means that a row already follows the opening bracket.
    std::string direct = "[";
    int copied = 0, rows = 0;
    ASSERT_TRUE(store_each_listed_message(*s, scope, 100, [&](const ListedMessage& row) {
      if (direct.size() > 1) direct += ',';
      append_json(direct, row);
      ++rows;
      copied += row.from.as_written + row.to.as_written + row.cc.as_written + row.labels.as_written;
    }));
    direct += ']';
    auto summaries = store_list_messages(*s, scope, 100);
    ASSERT_TRUE(summaries) << summaries.error();
    // The central check: rows streamed from the store and summaries read from it in a second pass
    // must give the same bytes, in the same order.
    EXPECT_EQ(direct, record_json(*summaries));
    EXPECT_EQ(static_cast<std::size_t>(rows), summaries->size());
    // Equal output alone would not show that the quick copy is used, so the copies are counted.
    // Three program rows give 12, the two empty cc lists among the raw rows give 2, and the
    // message in the folder without a role adds 4: 18 without a filter, 14 for "inbox".
    if (!scope.accounts) {
      // The program's rows go as stored: four texts each, two of the raw ones.
      EXPECT_EQ(copied, 4 * 3 + 2 + (scope.role ? 0 : 4));
    }
  }
}

TEST(ResultRecords, MessageDetailFollowsTheSummaryKeys) {
  // The second file's size is the largest 64-bit unsigned value and must come out in full, not as
  // -1 or rounded. Its unset cid and url become null. Of the two invites only the second repeats,
  // which shows that repeats is left out when unset.
  MessageDetail detail{
      .summary = sample_summary(),
      .text = "Hello",
      .html = std::nullopt,
      .files = {{.id = "f0", .name = "a.png", .type = "image/png", .size = 3, .is_inline = true, .cid = "c1@x",
                 .url = "data:image/png;base64,AAAA"},
                {.id = "f1", .name = "r.pdf", .type = "application/pdf", .size = 18446744073709551615u}},
      .reply_to = {{"Desk", "desk@example.org"}},
      .references = {"<r0@x>", "<r1@x>"},
      .invites = {{.method = "REQUEST",
                   .uid = "u1",
                   .title = "Review",
                   .start = 1760000000000,
                   .end = 1760003600000,
                   .all_day = false,
                   .location = "Room 2",
                   .organizer = {"Ann", "ann@example.org"},
                   .attendees = {{"Bo", "bo@example.org", "NEEDS-ACTION"}},
                   .cancelled = false},
                  {.method = "CANCEL",
                   .uid = "u2",
                   .title = "Weekly",
                   .start = 0,
                   .end = 86400000,
                   .all_day = true,
                   .cancelled = true,
                   .repeats = "Every week"}},
  };
  // The summary's keys stand directly in the outer object, not under a key of their own, and the
  // detail's keys follow them.
  EXPECT_EQ(record_json(detail),
            "{" + std::string(sample_summary_keys) +
                R"(,"text":"Hello","html":null,"files":[)"
                R"({"id":"f0","name":"a.png","type":"image/png","size":3,"inline":true,"cid":"c1@x",)"
                R"("url":"data:image/png;base64,AAAA"},)"
                R"({"id":"f1","name":"r.pdf","type":"application/pdf","size":18446744073709551615,)"
                R"("inline":false,"cid":null,"url":null}],)"
                R"("replyTo":[{"name":"Desk","address":"desk@example.org"}],"references":["<r0@x>","<r1@x>"],)"
                R"("invites":[{"method":"REQUEST","uid":"u1","title":"Review","start":1760000000000,)"
                R"("end":1760003600000,"allDay":false,"location":"Room 2",)"
                R"("organizer":{"name":"Ann","address":"ann@example.org"},)"
                R"("attendees":[{"name":"Bo","address":"bo@example.org","status":"NEEDS-ACTION"}],"cancelled":false},)"
                R"({"method":"CANCEL","uid":"u2","title":"Weekly","start":0,"end":86400000,"allDay":true,)"
                R"("location":"","organizer":{"name":"","address":""},"attendees":[],"cancelled":true,)"
                R"("repeats":"Every week"}]})");
}

TEST(ResultRecords, PeopleSuggestions) {
  // 4294967295 is the largest 32-bit unsigned count; a signed conversion would show as -1. The
  // second person's last time of 0 is written as 0, not as null.
  const std::vector<PersonSummary> people{{"Ann", "ann@example.org", 4294967295u, 1760000000000}, {"", "b@x", 1, 0}};
  EXPECT_EQ(record_json(people), R"([{"name":"Ann","address":"ann@example.org","count":4294967295,)"
                                 R"("last":1760000000000},{"name":"","address":"b@x","count":1,"last":0}])");
}

TEST(ResultRecords, MailStateWritesFreeFormValuesWithKeysAscending) {
  MailState state;
  state.accounts = {{.id = "a1", .email = "ann@example.org", .backend = "imap", .user = "ann"}};
  state.folders = {{"a1", {{"inbox", "Inbox", "INBOX", 10, 2}, {std::nullopt, "Projects/7", "Projects/7", 0, 0}}}};
  // An empty color and an unset one differ: the first view sets "" and keeps its key, the second
  // sets none and loses it. Icon is likewise left out when unset.
  state.views = {{.id = "account:a1", .name = "ann@example.org", .color = "", .query = "account:a1"},
                 {.id = "v-newsletters", .name = "Newsletters", .query = "is:list"},
                 {.id = "v2", .name = "Boss", .icon = "star", .color = "#ff0000", .query = "from:boss"}};
  // Stored in another order than the one written.
  state.settings = Json::parse(R"({"theme":"dark","remoteSenders":["z@x","a@x"],"copySent:a1":false,)"
                               R"("Zeta":1,"nested":{"z":1,"a":{"y":2,"b":3}}})");
  // The keys are added as title, start, id, allDay and must come out as allDay, id, start, title.
  Json occurrence = Json::object();
  occurrence["title"] = "Review";
  occurrence["start"] = 1760000000000;
  occurrence["id"] = "a1:7:42";
  occurrence["allDay"] = false;
  state.agenda = {occurrence};
  state.secret_store = "keyring";
  // The record's own keys keep their fixed order; only the free-form agenda and settings are
  // sorted, at each depth. Order is by byte, so "Zeta" comes before "copySent:a1". Arrays are not
  // sorted: "z@x" stays ahead of "a@x".
  EXPECT_EQ(record_json(state),
            R"({"accounts":[{"id":"a1","email":"ann@example.org","name":"","label":"","color":"","backend":"imap",)"
            R"("provider":null,"aliases":[],"needsPassword":false,"user":"ann"}],)"
            R"("folders":[{"account":"a1","folders":[{"role":"inbox","name":"Inbox","path":"INBOX","total":10,)"
            R"("unread":2},{"role":null,"name":"Projects/7","path":"Projects/7","total":0,"unread":0}]}],)"
            R"("views":[{"id":"account:a1","name":"ann@example.org","color":"","query":"account:a1"},)"
            R"({"id":"v-newsletters","name":"Newsletters","query":"is:list"},)"
            R"({"id":"v2","name":"Boss","icon":"star","color":"#ff0000","query":"from:boss"}],)"
            R"("agenda":[{"allDay":false,"id":"a1:7:42","start":1760000000000,"title":"Review"}],)"
            R"("settings":{"Zeta":1,"copySent:a1":false,"nested":{"a":{"b":3,"y":2},"z":1},)"
            R"("remoteSenders":["z@x","a@x"],"theme":"dark"},"secretStore":"keyring"})");

  // With nothing loaded, the lists are still written as [] and settings as {}, so no key is
  // missing or null.
  MailState empty;
  empty.secret_store = "file";
  EXPECT_EQ(record_json(empty), R"({"accounts":[],"folders":[],"views":[],"agenda":[],"settings":{},)"
                                R"("secretStore":"file"})");
}

TEST(ResultRecords, AboutInfoWritesItsThirteenKeysEndingWithTheShellVersion) {
  // Filled by position, so the order of the fields in the struct matters here: moving one would
  // shift these values to other keys. Unset texts are written as "", not null.
  const AboutInfo about{"Mail", "0.8.0", "0.8.0", "", "", "1a2b3c4", "2026-12-16", true, "modified", "",
                        "x86_64-linux-gnu", "release", "2.11.5"};
  EXPECT_EQ(record_json(about),
            R"({"app":"Mail","version":"0.8.0","suiteVersion":"0.8.0","release":"","build":"",)"
            R"("commit":"1a2b3c4","commitDate":"2026-12-16","modified":true,"gitState":"modified","built":"",)"
            R"("target":"x86_64-linux-gnu","profile":"release","shellVersion":"2.11.5"})");
}

TEST(ResultRecords, TitlebarAppearanceWritesIconsAsAnObjectEvenWhenEmpty) {
  EXPECT_EQ(record_json(build_titlebar_appearance()),
            R"({"platform":"linux","style":"system","layout":":minimize,maximize,close","icons":{},)"
            R"("cornerRadius":0})");
  // The icons are given with minimize first but written with close first, since their keys go out
  // in ascending order. The quotes inside the SVG text must be escaped.
  const TitlebarAppearance drawn{.platform = "linux",
                                 .style = "adwaita",
                                 .layout = "close:",
                                 .icons = {{"minimize", "data:image/svg+xml,<svg a=\"1\"/>"}, {"close", "data:x"}},
                                 .corner_radius = 255};
  EXPECT_EQ(record_json(drawn),
            R"({"platform":"linux","style":"adwaita","layout":"close:",)"
            R"("icons":{"close":"data:x","minimize":"data:image/svg+xml,<svg a=\"1\"/>"},"cornerRadius":255})");
}

// These three keep their writers beside their records; the same rules hold.
TEST(ResultRecords, SignInAccountAndSiteRecordsMeetTheSameRules) {
  // Code, state and error are each written whether set or not, with null for the unset ones,
  // unlike the account summary's error, which disappears.
  EXPECT_EQ(json_compact(sign_in_result_json({.error = "access_denied"})),
            R"({"code":null,"state":null,"error":"access_denied"})");
  EXPECT_EQ(json_compact(sign_in_result_json({.code = "c\"1", .state = "s"})),
            R"({"code":"c\"1","state":"s","error":null})");
  EXPECT_EQ(json_compact(account_state_json({})), R"({"signedIn":false,"name":null,"offline":false})");
  EXPECT_EQ(json_compact(account_state_json({.signed_in = true, .name = "Ann", .offline = true})),
            R"({"signedIn":true,"name":"Ann","offline":true})");
  // The body is free-form JSON, so its keys are sorted at each level, including those of objects
  // inside an array: {"y":1,"b":2} becomes {"b":2,"y":1}.
  EXPECT_EQ(json_compact(site_response_json({200, Json::parse(R"({"user":{"z":1,"a":[{"y":1,"b":2}]},"id":7})")})),
            R"({"status":200,"body":{"id":7,"user":{"a":[{"b":2,"y":1}],"z":1}}})");
  // A response with nothing filled in has status 0 and a null body, and both keys are still
  // written.
  EXPECT_EQ(json_compact(site_response_json({})), R"({"status":0,"body":null})");
}

}  // namespace
}  // namespace pelgo
