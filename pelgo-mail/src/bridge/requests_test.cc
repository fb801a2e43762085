/*
 * Checks the bridge requests as data: the builders' JSON is compared as compact text with
 * ascending keys, and the request functions are called to see that they answer with the fixed
 * sentence. Nothing here needs Thunderbird. The attachment test does run the system's base64
 * program, through a file in a temporary folder, to have an encoder independent of the one under
 * test. The last test covers the change flag that copies of a connection share.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

// Spelled out instead of using the header's constant, so that a change of the wording there shows
// up as a failure here.
constexpr std::string_view unavailable = "Connecting through Thunderbird is not available on this system yet.";

std::string compact(const Json& value) { return json_compact(value); }

// Built out of line: g++ 12 misreads a braced optional member in a case
// table as maybe uninitialised.
FlagChange with_labels(std::vector<std::string> labels, FlagChange change = {}) {
  // Assigning makes the optional present even when the list is empty, which is how the "labels
  // cleared" case differs from a change that leaves labels alone.
  change.labels = std::move(labels);
  return change;
}

// Covers the requests that end at the missing channel, with arguments that would otherwise be
// usable, and one address that is not an address, to show that it is not looked at.
TEST(BridgeRequests, EveryRequestAnswersTheNotAvailableSentence) {
  BridgeConnection connection{.account_id = "account1"};
  const Draft draft{.to = {{"Ann", "ann@example.com"}}, .subject = "Hi", .text = "Hello"};
  const std::vector<OutgoingAttachment> files{{"a.txt", "text/plain", "abc"}};
  const FlagChange seen{.seen = FlagEdit::set};

  // The requests return Results of different types; wrapping each in a function that yields only
  // its error text lets one table hold them.
  struct Case {
    std::string_view name;
    std::function<std::string()> error;
  };
  const Case cases[] = {
      {"account", [&] { return bridge_account("not an address at all").error(); }},
      {"folders", [&] { return bridge_folders(connection).error(); }},
      {"list", [&] { return bridge_list(connection, "f1", {{7, RemoteFlags{}}}, 500, "a1").error(); }},
      {"raw", [&] { return bridge_raw(connection, "f1", 7).error(); }},
      {"remove", [&] { return bridge_remove(connection, {7, 8}).error(); }},
      {"save draft", [&] { return bridge_save_draft(connection, "id1", draft, files).error(); }},
      {"send", [&] { return bridge_send(connection, "id1", draft, files, 7).error(); }},
      {"send new", [&] { return bridge_send(connection, "id1", draft, {}, std::nullopt).error(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error(), unavailable);
  }

  // Update and move are checked apart from the table because their error is a RemoteFailure with a
  // kind, not a string. Move runs once for the archive and once for a folder, as the two build
  // different calls.
  for (const RemoteStatus& status :
       {bridge_update(connection, "f1", {7}, seen), bridge_move(connection, "f1", {7}, "@archive"),
        bridge_move(connection, "f1", {7}, "f2")}) {
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind, RemoteFailure::Kind::failed);
    EXPECT_EQ(status.error().sentence, unavailable);
  }
  // A refused request must leave the connection as it was: no change flag raised and the same
  // account id.
  EXPECT_FALSE(connection.take_change());
  EXPECT_EQ(connection.account_id, "account1");
}

// An empty change and both edits of answered must give no request, and the update itself must then
// report success rather than the unavailable sentence.
TEST(BridgeRequests, AChangeOfNothingThunderbirdKeepsSucceedsWithoutARequest) {
  BridgeConnection connection{.account_id = "account1"};
  for (const FlagChange& change : {FlagChange{}, FlagChange{.answered = FlagEdit::set},
                                   FlagChange{.answered = FlagEdit::clear}}) {
    EXPECT_FALSE(bridge_update_request({1, 2}, change).has_value());
    EXPECT_TRUE(bridge_update(connection, "f1", {1, 2}, change).has_value());
  }
}

// The ids 3 and 4294967295 run through all cases; the second is the largest 32-bit value and would
// print as -1 if it passed through a signed 32-bit type.
TEST(BridgeRequests, UpdateParameters) {
  struct Case {
    std::string_view name;
    FlagChange change;
    std::string params;
  };
  const std::vector<Case> cases = {
      {"unread", {.seen = FlagEdit::clear}, R"({"ids":[3,4294967295],"read":false})"},
      {"read", {.seen = FlagEdit::set}, R"({"ids":[3,4294967295],"read":true})"},
      {"flag, answered dropped",
       {.flagged = FlagEdit::set, .answered = FlagEdit::set},
       R"({"flagged":true,"ids":[3,4294967295]})"},
      {"labels only", with_labels({"Work", "Ärger"}),
       R"({"ids":[3,4294967295],"labels":["Work","Ärger"]})"},
      {"labels cleared", with_labels({}), R"({"ids":[3,4294967295],"labels":[]})"},
      {"all",
       with_labels({"x"}, {.seen = FlagEdit::set, .flagged = FlagEdit::clear, .answered = FlagEdit::clear}),
       R"({"flagged":false,"ids":[3,4294967295],"labels":["x"],"read":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BridgeRequest> request = bridge_update_request({3, 4294967295u}, c.change);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->method, "update");
    EXPECT_EQ(compact(request->params), c.params);
    // The compact text is the same for a signed 64-bit and an unsigned number, so the stored type
    // needs its own check.
    EXPECT_TRUE(request->params["ids"][1].is_number_unsigned());
  }
}

// Besides the plain calls, the table pins the edges of the archive rule: another case or a
// trailing blank makes the destination a folder id. It also shows that ids keep their order (9
// before 1) and that an empty list still builds a call.
TEST(BridgeRequests, ParametersOfTheOtherCalls) {
  struct Case {
    std::string_view name;
    BridgeRequest request;
    std::string_view method;
    std::string params;
  };
  const BridgeConnection connection{.account_id = "account7"};
  const Case cases[] = {
      {"archive", bridge_move_request({5, 6}, "@archive"), "archive", R"({"ids":[5,6]})"},
      {"archive by case", bridge_move_request({5}, "@Archive"), "move", R"({"folderId":"@Archive","ids":[5]})"},
      {"folder", bridge_move_request({5}, "account7://Inbox/Old"), "move",
       R"({"folderId":"account7://Inbox/Old","ids":[5]})"},
      {"archive with blank", bridge_move_request({5}, "@archive "), "move", R"({"folderId":"@archive ","ids":[5]})"},
      {"list", bridge_list_request("account7://Inbox", 500), "list", R"({"folderId":"account7://Inbox","limit":500})"},
      {"raw", bridge_raw_request(4294967295u), "raw", R"({"id":4294967295})"},
      {"remove", bridge_remove_request({9, 1}), "remove", R"({"ids":[9,1]})"},
      {"remove none", bridge_remove_request({}), "remove", R"({"ids":[]})"},
      {"folders", bridge_folders_request(connection), "folders", R"({"accountId":"account7"})"},
      {"accounts", bridge_accounts_request(), "accounts", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request.method, c.method);
    EXPECT_EQ(compact(c.request.params), c.params);
  }
  EXPECT_TRUE(bridge_list_request("f", 500).params["limit"].is_number_unsigned());
  EXPECT_TRUE(bridge_raw_request(1).params["id"].is_number_unsigned());
}

// The blank names include a no-break space and an ideographic space, so trimming has to know
// Unicode white space and not just ASCII. The address keeps its capitals, and Jörg stays unquoted
// because non-ASCII letters are not specials.
TEST(BridgeRequests, Recipients) {
  struct Case {
    Person person;
    std::string text;
  };
  const Case cases[] = {
      {{"", "ann@example.com"}, "ann@example.com"},
      {{" \t\u00a0\u3000", "ann@example.com"}, "ann@example.com"},
      {{"  Ann Lee\u2003", "Ann@Example.COM"}, "Ann Lee <Ann@Example.COM>"},
      {{"Jörg", "j@example.de"}, "Jörg <j@example.de>"},
      // Names Thunderbird's parser would split or misread are quoted.
      {{"Smith, John", "js@example.com"}, "\"Smith, John\" <js@example.com>"},
      {{"A. Lee", "a@example.com"}, "\"A. Lee\" <a@example.com>"},
      {{"say \"hi\" \\o/", "h@example.com"}, R"("say \"hi\" \\o/" <h@example.com>)"},
      {{"x@y (z)", "x@example.com"}, "\"x@y (z)\" <x@example.com>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bridge_recipient(c.person), c.text);
  }
}

TEST(BridgeRequests, DraftParameters) {
  // The account, the draft's own file and in_reply_to are filled in to prove that none of them
  // reaches the parameters. The second recipient's name is a single blank and must come out as a
  // bare address.
  const Draft draft{.account = "a1",
                    .to = {{"Ann", "ann@example.com"}, {" ", "bob@example.com"}},
                    .cc = {{"Cy", "cy@example.com"}},
                    .subject = "Plans",
                    .text = "See you\n",
                    .files = {{.name = "ignored.txt", .data = "aWdub3JlZA=="}},
                    .in_reply_to = "<a@b>"};
  // Comparing the whole object, not single keys, also catches a key that is extra or missing; the
  // empty bcc and attachments must appear as [] and the unset html as null.
  EXPECT_EQ(compact(draft_bridge_json("id3", draft, {})),
            R"({"attachments":[],"bcc":[],"cc":["Cy <cy@example.com>"],"html":null,"identityId":"id3",)"
            R"("subject":"Plans","text":"See you\n","to":["Ann <ann@example.com>","bob@example.com"]})");

  Draft with_html = draft;
  with_html.html = "<p>See you</p>";
  // A file without content must still give an entry, with an empty data string; the two bytes of
  // the other one need one padding sign.
  const std::vector<OutgoingAttachment> files{{"empty.bin", "application/octet-stream", ""},
                                              {"b.txt", "text/plain", "ab"}};
  const Json params = draft_bridge_json("id3", with_html, files);
  EXPECT_EQ(params["html"], "<p>See you</p>");
  EXPECT_EQ(compact(params["attachments"]),
            R"([{"data":"","name":"empty.bin","type":"application/octet-stream"},)"
            R"({"data":"YWI=","name":"b.txt","type":"text/plain"}])");
}

TEST(BridgeRequests, AttachmentDataIsWhatTheBase64ProgramWrites) {
  testing::TempDir dir;
  std::string bytes;
  // Since 37 is odd, i * 37 + 11 takes all 256 values modulo 256 within any 256 consecutive steps,
  // so the longest input holds each byte value, zero and those above 127 included.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 37 + 11) % 256);
  // Sizes 1, 2 and 3 give two, one and no padding signs. 57 bytes make exactly 76 characters, the
  // usual line length of wrapped base64, and 58 go past it, so a line break put in by the encoder
  // would be noticed.
  for (std::size_t size : {1u, 2u, 3u, 57u, 58u, 1000u}) {
    SCOPED_TRACE(size);
    const std::string data = bytes.substr(0, size);
    { std::ofstream(dir / "file", std::ios::binary) << data; }
    // The stream's block has ended by now, so the bytes are flushed and the file closed before the
    // program reads it.
    std::string expected;
    // The option -w 0 turns off the program's own line wrapping, which would otherwise break the
    // longer outputs.
    ASSERT_EQ(testing::run_command({"base64", "-w", "0", (dir / "file").string()}, &expected), 0);
    const Json params = draft_bridge_json("id", Draft{}, {{"f", "application/octet-stream", data}});
    EXPECT_EQ(params["attachments"][0]["data"], expected);
  }
}

TEST(BridgeRequests, DraftRequestsCarryReplyTo) {
  const Draft draft{.to = {{"Ann", "ann@example.com"}}, .subject = "Re: x", .text = "ok"};
  const BridgeRequest save = bridge_save_draft_request("id1", draft, {});
  EXPECT_EQ(save.method, "saveDraft");
  EXPECT_TRUE(save.params.at("replyTo").is_null());

  // 4000000000 lies above 2147483647, the largest signed 32-bit value, so an id squeezed through
  // int would show.
  const BridgeRequest answer = bridge_send_request("id1", draft, {}, 4000000000u);
  EXPECT_EQ(answer.method, "send");
  EXPECT_EQ(compact(answer.params.at("replyTo")), "4000000000");
  EXPECT_TRUE(answer.params.at("replyTo").is_number_unsigned());
  EXPECT_TRUE(bridge_send_request("id1", draft, {}, std::nullopt).params.at("replyTo").is_null());

  // With replyTo taken out, both requests must equal the shared draft parameters exactly, so
  // neither call can gain a key of its own unnoticed.
  for (const BridgeRequest& request : {save, answer}) {
    EXPECT_FALSE(request.params.contains("replyAll"));
    Json rest = request.params;
    rest.erase("replyTo");
    EXPECT_EQ(rest, draft_bridge_json("id1", draft, {}));
  }
}

// The copy is made before the flag is raised, so seeing the change through it proves that the flag
// is shared and not copied. The last check shows that taking the change on one copy clears it for
// the other.
TEST(BridgeConnection, CopiesShareOneChangeFlag) {
  const BridgeConnection connection{.account_id = "a"};
  const BridgeConnection copy = connection;
  EXPECT_FALSE(copy.take_change());
  connection.mark_changed();
  EXPECT_TRUE(copy.take_change());
  EXPECT_FALSE(connection.take_change());
}

}  // namespace
}  // namespace pelgo
