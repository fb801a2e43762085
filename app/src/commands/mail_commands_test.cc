// The mail commands through the stdio harness against the fixture's
// Dovecot and its Postfix, each change checked on the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>

#include "commands/harness_testing.h"
#include "service/live_testing.h"
#include "support/postfix.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::err;
using testing::fresh_name;
using testing::HarnessTest;
using testing::ok;

// The body is appended straight after the Message-ID line, so it has to bring the blank line that
// ends the headers. A body starting with CR LF does that at once; one starting with header lines
// adds them to the message first. Text with neither would be read as part of the headers.
std::string mail(const std::string& from, const std::string& to, const std::string& subject, const std::string& date,
                 const std::string& body) {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\nMessage-ID: <" + fresh_name("m") + "@example.org>\r\n" + body;
}

// Builds a two-part mail whose calendar part asks for an answer from the attendee. The organizer
// address stands both in From and in the ORGANIZER line, and the answer is expected there, so it
// must be a mailbox the test can read.
std::string invitation(const std::string& organizer, const std::string& attendee) {
  return "From: " + organizer + "\r\nTo: " + attendee +
         "\r\nSubject: Invitation: Lunch\r\nMessage-ID: <" + fresh_name("inv") +
         "@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
         "--o\r\nContent-Type: text/plain\r\n\r\nYou are invited.\r\n"
         "--o\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n"
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
         "UID:ev-lunch\r\nDTSTAMP:20270101T090000Z\r\nSEQUENCE:0\r\nSUMMARY:Lunch\r\n"
         "DTSTART:20270105T120000Z\r\nDTEND:20270105T130000Z\r\nORGANIZER;CN=Org:mailto:" +
         organizer + "\r\nATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + attendee +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--o--\r\n";
}

// Each test acts as the user `me_` through the commands and looks at `me_` and `peer_` directly on
// the server. Nothing is connected until add_account runs, so a test can fill the mailbox first or
// do without an account.
class MailCommands : public HarnessTest {
 protected:
  // The servers are shared between tests, which is why users, not servers, keep the tests apart. A
  // test that needs other folders starts its own Dovecot.
  static testing::Dovecot& dovecot() { return testing::shared_mail_servers().dovecot; }
  void SetUp() override {
    // New users start with empty mailboxes, and the exact message counts and the fixed UID 1 in
    // the tests rest on that.
    me_ = dovecot().add_address_user(fresh_name("me"), "pw");
    peer_ = dovecot().add_address_user(fresh_name("peer"), "pw");
  }

  // Adds `address` on `server` through the window's command and waits for
  // its inbox to be fetched.
  std::string add_account(testing::Dovecot& server, const std::string& address) {
    // Only the IMAP side follows `server`. Sending goes through the shared Postfix even when the
    // caller passes a Dovecot of its own.
    Json config = testing::password_config(address, server.imap_port(), "pw");
    config["name"] = "Me";
    config["smtp"] = {{"host", "localhost"},
                      {"port", testing::shared_mail_servers().postfix.submission_port()},
                      {"security", "starttls"}};
    const Json id = ok(run("mail_add_account", {{"config", config}}));
    // ASSERT_ macros need a function returning void, so a failed add is recorded here and an empty
    // account id is carried on instead.
    EXPECT_TRUE(id.is_string()) << id.dump();
    const std::string account = id.is_string() ? id.get<std::string>() : "";
    // Callers list the inbox right after this returns, so mail delivered before the call has to be
    // in the store by then.
    EXPECT_TRUE(harness().wait_event({{"account", account}})) << "the inbox was not fetched";
    return account;
  }
  Json list(const Json& scope) { return ok(run("mail_list", {{"scope", scope}})); }
  Json inbox() { return list({{"role", "inbox"}, {"accounts", nullptr}}); }
  // The listed message with this subject; null when none.
  static Json with_subject(const Json& rows, const std::string& subject) {
    // The first match wins, so the subjects in one mailbox should differ. The row is returned by
    // value and stays usable after the listing is gone.
    for (const Json& row : rows)
      if (row["subject"] == subject) return row;
    return Json();
  }
  // Every message's text in a mailbox, as another client reads it.
  static std::vector<std::string> texts(const std::string& user, const std::string& mailbox) {
    std::vector<std::string> out;
    // One fetch for each UID keeps the messages apart, in the order the UIDs are given. The output
    // holds headers as well as body, so callers search it for substrings and can look for a
    // Subject line too.
    for (std::uint32_t uid : dovecot().uids(user, mailbox)) {
      std::string text;
      dovecot().doveadm({"fetch", "-u", user, "text", "mailbox", mailbox, "uid", std::to_string(uid)}, &text);
      out.push_back(text);
    }
    return out;
  }
  static bool arrives(const std::string& user, const std::string& mailbox, std::size_t count) {
    // The count must match exactly: a mailbox that already holds more than `count` messages never
    // satisfies this and the wait times out. Callers give the total expected, not the number of
    // new messages.
    return testing::wait_until([&] { return dovecot().uids(user, mailbox).size() == count; }, 60s);
  }
  static bool flags_become(const std::string& user, const std::string& mailbox, std::uint32_t uid,
                           const std::vector<std::string>& wanted) {
    // Other flags on the message do no harm. Waiting for \Answered succeeds on a message that is
    // also \Seen and \Flagged, but flags that should be absent are not noticed.
    return testing::wait_until(
        [&] {
          const auto flags = testing::server_flags(dovecot(), user, mailbox, uid);
          return std::ranges::all_of(wanted, [&](const std::string& f) { return std::ranges::count(flags, f) > 0; });
        },
        30s);
  }
  // Polls the listing of `scope` until `done` holds for it.
  bool listing_becomes(const Json& scope, const std::function<bool(const Json&)>& done) {
    // Each poll sends a new mail_list, and the listing handed to `done` is gone afterwards.
    // Callers that need an id from it list once more.
    return testing::wait_until([&] { return done(list(scope)); }, 30s);
  }

  std::string me_, peer_;
};

// The leading CR LF is the blank line that closes the headers written by mail().
const std::string plans_body = "\r\nLunch at noon?\r\n";
// Starts with headers, which join those of mail(), and only then the blank line. The attachment is
// "one", CR LF, "two": 3 + 2 + 3 = 8 bytes, the size the test expects.
const std::string notes_body =
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nNotes attached.\r\n"
    "--b\r\nContent-Type: text/plain; name=notes.txt\r\nContent-Disposition: attachment; filename=notes.txt\r\n\r\n"
    "one\r\ntwo\r\n--b--\r\n";

// The steps build on each other: ids taken from the first listing are used to the end, and the
// event counts for Plans run on from 1 to 3. A step added or moved can change the count a later
// wait needs.
TEST_F(MailCommands, OneSessionAgainstTheServers) {
  // Delivery order and date order differ on purpose of the checks below: Plans comes first and so
  // has UID 1, while by date the listing must give Notes (11:00), Plans (10:00), Old news (09:00).
  dovecot().deliver(me_, "INBOX", mail("Ann Smith <ann@example.org>", me_, "Plans", "Tue, 1 Dec 2026 10:00:00 +0000",
                                       plans_body));
  dovecot().deliver(me_, "INBOX", mail("Bo <bo@example.org>", me_, "Notes", "Tue, 1 Dec 2026 11:00:00 +0000",
                                       notes_body));
  dovecot().deliver(me_, "INBOX", mail("Cy <cy@example.org>", me_, "Old news", "Tue, 1 Dec 2026 09:00:00 +0000",
                                       "\r\nYesterday.\r\n"));
  const std::string account = add_account(dovecot(), me_);

  const Json state = ok(run("mail_state"));
  ASSERT_THAT(state["accounts"], SizeIs(1));
  EXPECT_EQ(state["accounts"][0]["id"], account);
  EXPECT_EQ(state["folders"][0]["account"], account);
  EXPECT_EQ(state["secretStore"], "file");

  const Json rows = list({{"role", "inbox"}, {"accounts", nullptr}});
  ASSERT_THAT(rows, SizeIs(3));
  EXPECT_EQ(rows[0]["subject"], "Notes");  // newest first
  EXPECT_EQ(rows[1]["subject"], "Plans");
  EXPECT_EQ(rows[2]["subject"], "Old news");
  const Json plans = rows[1], notes = rows[0], old = rows[2];
  EXPECT_EQ(plans["from"], Json({{"name", "Ann Smith"}, {"address", "ann@example.org"}}));
  EXPECT_FALSE(plans["seen"]);

  const Json plans_detail = ok(run("mail_message", {{"id", plans["id"]}}));
  EXPECT_THAT(plans_detail["text"].get<std::string>(), HasSubstr("Lunch at noon?"));
  EXPECT_EQ(plans_detail["files"], Json::array());
  const Json notes_detail = ok(run("mail_message", {{"id", notes["id"]}}));
  EXPECT_THAT(notes_detail["text"].get<std::string>(), HasSubstr("Notes attached."));
  ASSERT_THAT(notes_detail["files"], SizeIs(1));
  EXPECT_EQ(notes_detail["files"][0]["name"], "notes.txt");
  EXPECT_EQ(notes_detail["files"][0]["size"], 8);  // the CR LF before the boundary is the boundary's

  // Flags: stored at once, on the server after the push.
  const Json plans_ids = Json::array({plans["id"]});
  // The two flags are set by separate calls, so finding both afterwards shows that a call leaves
  // alone the flags it does not name.
  EXPECT_EQ(ok(run("mail_set_flags", {{"ids", plans_ids}, {"flags", {{"seen", true}}}})), Json());
  EXPECT_TRUE(harness().wait_event({{"ids", plans_ids}}));
  EXPECT_EQ(ok(run("mail_set_flags", {{"ids", plans_ids}, {"flags", {{"flagged", true}}}})), Json());
  // The last argument is the number of matching events in the whole session, not since the
  // previous wait. The seen change was the first for these ids, so the flagged change is awaited
  // as the second.
  EXPECT_TRUE(harness().wait_event({{"ids", plans_ids}}, 30s, 2));
  const Json flagged = with_subject(inbox(), "Plans");
  EXPECT_TRUE(flagged["seen"]);
  EXPECT_TRUE(flagged["flagged"]);
  EXPECT_TRUE(flags_become(me_, "INBOX", 1, {"\\Seen", "\\Flagged"}))
      << testing::server_flags(dovecot(), me_, "INBOX", 1).size();

  // Archived, then deleted for good from the archive.
  const Json old_ids = Json::array({old["id"]});
  EXPECT_EQ(ok(run("mail_move", {{"ids", old_ids}, {"target", {{"role", "archive"}}}})), Json());
  EXPECT_TRUE(harness().wait_event({{"ids", old_ids}}));
  EXPECT_TRUE(arrives(me_, "Archive", 1));
  EXPECT_THAT(dovecot().uids(me_, "INBOX"), SizeIs(2));
  const Json archive = {{"role", "archive"}, {"accounts", nullptr}};
  // The message gets another id in the archive. Waiting for one row alone could catch it still
  // under its old id, and the delete below needs the new one.
  ASSERT_TRUE(listing_becomes(archive, [&](const Json& r) { return r.size() == 1 && r[0]["id"] != old["id"]; }))
      << list(archive).dump();
  const Json archived_ids = Json::array({list(archive)[0]["id"]});
  EXPECT_EQ(ok(run("mail_delete", {{"ids", archived_ids}})), Json());
  EXPECT_TRUE(harness().wait_event({{"ids", archived_ids}}));
  // Read once, without polling: the message must already be gone from the server when the change
  // is announced.
  EXPECT_THAT(dovecot().uids(me_, "Archive"), IsEmpty());
  EXPECT_EQ(list(archive), Json::array());

  // Snoozed, then woken by a null and by an absent time.
  const Json notes_ids = Json::array({notes["id"]});
  const std::int64_t until = 1'900'000'000'000;
  // An explicit null and a missing `until` must both wake the message, so the same round is run
  // with each.
  for (const Json& wake : {Json{{"ids", notes_ids}, {"until", nullptr}}, Json{{"ids", notes_ids}}}) {
    // Each round adds two events, one for the snooze and one for the wake. Counting first keeps
    // the rounds apart: starting from 0, the first waits for 2 and the second for 4.
    const std::size_t seen = harness().count_events({{"ids", notes_ids}});
    EXPECT_EQ(ok(run("mail_snooze", {{"ids", notes_ids}, {"until", until}})), Json());
    EXPECT_EQ(with_subject(inbox(), "Notes")["snoozedUntil"], until);
    EXPECT_EQ(ok(run("mail_snooze", wake)), Json());
    EXPECT_TRUE(with_subject(inbox(), "Notes")["snoozedUntil"].is_null()) << wake.dump();
    EXPECT_TRUE(harness().wait_event({{"ids", notes_ids}}, 30s, seen + 2));
  }

  // Of the three senders only Ann matches the prefix; Bo and Cy must stay out.
  const Json people = ok(run("mail_people", {{"prefix", "an"}, {"limit", 8}}));
  ASSERT_THAT(people, SizeIs(1));
  EXPECT_EQ(people[0]["address"], "ann@example.org");

  // A reply to Plans: delivered to the peer, kept in Sent, Plans answered.
  const Json reply = {{"account", account},
                      {"to", Json::array({Json{{"name", "Peer"}, {"address", peer_}}})},
                      {"subject", "Re: Plans"},
                      {"text", "Noon works."},
                      {"inReplyTo", plans["id"]}};
  EXPECT_EQ(ok(run("mail_send", {{"draft", reply}})), Json());
  ASSERT_TRUE(arrives(peer_, "INBOX", 1));
  EXPECT_THAT(texts(peer_, "INBOX")[0], HasSubstr("Noon works."));
  EXPECT_TRUE(arrives(me_, "Sent", 1));
  EXPECT_THAT(texts(me_, "Sent")[0], HasSubstr("Noon works."));
  EXPECT_TRUE(harness().wait_event({{"ids", plans_ids}}, 30s, 3)) << "no change line for the answered flag";
  EXPECT_TRUE(with_subject(inbox(), "Plans")["answered"]);
  EXPECT_TRUE(flags_become(me_, "INBOX", 1, {"\\Answered"}));

  // A draft saved twice over itself leaves its last version alone.
  Json draft = {{"account", account}, {"subject", "Later"}, {"text", "first version"}};
  EXPECT_EQ(ok(run("mail_save_draft", {{"draft", draft}})), Json());
  const Json drafts = {{"role", "drafts"}, {"accounts", nullptr}};
  ASSERT_TRUE(listing_becomes(drafts, [](const Json& r) { return r.size() == 1; })) << list(drafts).dump();
  draft["text"] = "second version";
  // Names the stored version to be replaced. The id comes from the listing, hence the wait for the
  // first save to show up there.
  draft["draftOf"] = list(drafts)[0]["id"];
  EXPECT_EQ(ok(run("mail_save_draft", {{"draft", draft}})), Json());
  // No polling here either: once the second save has answered, the new version must be on the
  // server and the old one removed.
  const auto saved = texts(me_, "Drafts");
  ASSERT_THAT(saved, SizeIs(1));
  EXPECT_THAT(saved[0], HasSubstr("second version"));

  const Json view = {{"id", "v-boss"}, {"name", "Boss"}, {"icon", "view"}, {"query", "from:boss"}};
  EXPECT_EQ(ok(run("mail_save_view", {{"view", view}})), Json());
  EXPECT_TRUE(harness().wait_event({{"views", true}}));
  // Contains compares whole objects, so the view has to come back with exactly the keys and values
  // it was saved with.
  EXPECT_THAT(ok(run("mail_state"))["views"], Contains(view));
  EXPECT_EQ(ok(run("mail_delete_view", {{"id", "v-boss"}})), Json());
  EXPECT_TRUE(harness().wait_event({{"views", true}}, 30s, 2));
  const Json left = ok(run("mail_state"));  // kept: a loop over a temporary's member outlives it
  for (const Json& v : left["views"]) EXPECT_NE(v["id"], "v-boss");

  EXPECT_EQ(ok(run("mail_set_setting", {{"key", "theme"}, {"value", "dark"}})), Json());
  EXPECT_EQ(ok(run("mail_state"))["settings"]["theme"], "dark");

  EXPECT_EQ(ok(run("mail_sync_folder", {{"account", account}, {"path", "INBOX"}})), Json());
  EXPECT_EQ(ok(run("mail_sync")), Json());
}

// The keys as the commands read them, with no account behind them.
TEST_F(MailCommands, KeysAreReadAsDeclared) {
  EXPECT_EQ(ok(run("mail_sync")), Json());
  EXPECT_EQ(err(run("mail_list")), "command mail_list missing required key scope");
  // Keys the command does not read are ignored whatever their type, and an empty scope is valid. A
  // null scope, next, counts as present but of the wrong type, so it gets a different error from a
  // missing one.
  EXPECT_EQ(ok(run("mail_list", {{"scope", Json::object()}, {"ids", 5}, {"limit", "x"}})), Json::array());
  EXPECT_EQ(err(run("mail_list", {{"scope", nullptr}})),
            "invalid args `scope` for command `mail_list`: invalid type: null, expected struct Scope");
  EXPECT_EQ(err(run("mail_message", {{"id", 5}})),
            "invalid args `id` for command `mail_message`: invalid type: integer `5`, expected a string");

  // Negative, fractional and text limits fail with different endings, so only the common start is
  // compared. Zero is in range and gives an empty list.
  for (const Json& limit : {Json(-1), Json(2.5), Json("8")}) {
    EXPECT_THAT(err(run("mail_people", {{"prefix", ""}, {"limit", limit}})),
                StartsWith("invalid args `limit` for command `mail_people`: "))
        << limit;
  }
  EXPECT_EQ(ok(run("mail_people", {{"prefix", ""}, {"limit", 0}})), Json::array());

  EXPECT_EQ(err(run("mail_set_setting", {{"key", "theme"}})), "command mail_set_setting missing required key value");
  EXPECT_EQ(ok(run("mail_set_setting", {{"key", "theme"}, {"value", "dark"}})), Json());
  EXPECT_EQ(ok(run("mail_set_setting", {{"key", "theme"}, {"value", nullptr}})), Json());
  // Holds whether a null value removes the key or is stored as null; only the old "dark" must be
  // gone.
  EXPECT_NE(ok(run("mail_state"))["settings"].value("theme", Json()), "dark");

  // Empty id lists reach the operations, which announce them.
  EXPECT_EQ(ok(run("mail_set_flags", {{"ids", Json::array()}, {"flags", {{"seen", true}}}})), Json());
  EXPECT_EQ(ok(run("mail_snooze", {{"ids", Json::array()}})), Json());
  EXPECT_EQ(ok(run("mail_delete", {{"ids", Json::array()}})), Json());
  // The three calls above announce the same empty list, so the third matching event shows that
  // none of them was skipped.
  EXPECT_TRUE(harness().wait_event({{"ids", Json::array()}}, 30s, 3));

  EXPECT_EQ(err(run("mail_set_flags", {{"flags", Json::object()}})), "command mail_set_flags missing required key ids");
  // Both arguments are wrong, and the error names `ids`: it is read before `flags`. Within the
  // list the first element passes and the second is reported.
  EXPECT_EQ(err(run("mail_set_flags", {{"ids", Json::array({"a:1:1", 2})}, {"flags", nullptr}})),
            "invalid args `ids` for command `mail_set_flags`: invalid type: integer `2`, expected a string");
  EXPECT_EQ(err(run("mail_move", {{"ids", Json::array()}})), "command mail_move missing required key target");
  EXPECT_THAT(err(run("mail_snooze", {{"ids", Json::array()}, {"until", 2.5}})),
              StartsWith("invalid args `until` for command `mail_snooze`: invalid type: floating point `2.5`"));
  // The wrong value sits in `to`, inside the draft, but the error names the outer argument.
  EXPECT_EQ(err(run("mail_send", {{"draft", {{"to", 5}}}})),
            "invalid args `draft` for command `mail_send`: invalid type: integer `5`, expected a sequence");
  EXPECT_EQ(err(run("mail_save_draft", Json::object())), "command mail_save_draft missing required key draft");
  EXPECT_EQ(err(run("mail_respond_to_invite", {{"id", "a:1:1"}})),
            "command mail_respond_to_invite missing required key answer");
}

TEST_F(MailCommands, AnsweringAnInvitation) {
  dovecot().deliver(me_, "INBOX", invitation(peer_, me_));
  add_account(dovecot(), me_);
  const Json invite = with_subject(inbox(), "Invitation: Lunch");
  ASSERT_TRUE(invite.is_object());

  EXPECT_EQ(err(run("mail_respond_to_invite", {{"id", invite["id"]}, {"answer", "maybe"}})),
            "\"maybe\" is not an answer to an invitation: accept, tentative or decline.");
  // Sent without run() so that the call's id is at hand for raw() below, which compares the answer
  // line byte for byte, and so that the wait can be 60 seconds.
  harness().call(++id_, "mail_respond_to_invite", json_compact(Json{{"id", invite["id"]}, {"answer", "tentative"}}));
  EXPECT_EQ(ok(harness().answer(id_, 60s)), Json({{"status", "tentative"}}));
  EXPECT_EQ(harness().raw(id_), "{\"id\":" + std::to_string(id_) + ",\"ok\":{\"status\":\"tentative\"}}");
  ASSERT_TRUE(arrives(peer_, "INBOX", 1));
  const std::string answer = texts(peer_, "INBOX")[0];
  EXPECT_THAT(answer, HasSubstr("Subject: Tentative: Lunch"));
  EXPECT_THAT(answer, HasSubstr("PARTSTAT=TENTATIVE"));
}

// The operations' sentences, on a server whose accounts have no junk folder.
TEST_F(MailCommands, OperationSentencesPassUnchanged) {
  // The special folders listed here leave out junk, which the move below depends on.
  testing::Dovecot own({.special_use = {{"Sent", "\\Sent"}, {"Trash", "\\Trash"}, {"Archive", "\\Archive"}}});
  const std::string address = own.add_address_user("sentences", "pw");
  own.deliver(address, "INBOX", mail("Ann <ann@example.org>", address, "Gone", "Tue, 1 Dec 2026 10:00:00 +0000",
                                     "\r\nSoon gone.\r\n"));
  add_account(own, address);
  const Json rows = inbox();
  ASSERT_THAT(rows, SizeIs(1));
  const Json ids = Json::array({rows[0]["id"]});

  // A target with neither role nor folder passes the argument check and is refused by the
  // operation itself, unlike a missing `target` key.
  EXPECT_EQ(err(run("mail_move", {{"ids", ids}, {"target", {{"role", nullptr}, {"folder", nullptr}}}})),
            "Nowhere to move it to.");
  EXPECT_EQ(err(run("mail_move", {{"ids", ids}, {"target", {{"role", "junk"}}}})),
            "This account has no junk folder.");
  // Removed behind the account's back, while the id from the earlier listing is still in hand.
  // This comes last because the moves above need the message in place.
  own.expunge(address, "INBOX", own.uids(address, "INBOX").at(0));
  EXPECT_EQ(err(run("mail_message", {{"id", rows[0]["id"]}})), "The server no longer has this message.");
}

// The input ends while the message is being sent: the harness still waits
// for the send, and the message goes out once.
TEST_F(MailCommands, NothingCancelsASend) {
  const std::string account = add_account(dovecot(), me_);
  const Json draft = {{"account", account},
                      {"to", Json::array({Json{{"address", peer_}}})},
                      {"subject", "Once"},
                      {"text", "Only once."}};
  // run() would bring back the answer before the input could be closed, so the call is only
  // written here.
  harness().call(++id_, "mail_send", json_compact(Json{{"draft", draft}}));
  harness().close_input();
  // Waiting for the exit first means this process can send nothing more when the peer's mailbox is
  // counted.
  EXPECT_EQ(harness().wait_exit(), 0);
  ASSERT_TRUE(arrives(peer_, "INBOX", 1));
  EXPECT_THAT(texts(peer_, "INBOX"), SizeIs(1));
}

}  // namespace
}  // namespace pelgo
