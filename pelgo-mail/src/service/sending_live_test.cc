// Sending, drafts and invitation answers end to end: Postfix delivering by
// LMTP into Dovecot, and the account's real worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "remote/ops_testing.h"
#include "service/invite_answers.h"
#include "service/live_testing.h"
#include "service/moving.h"
#include "service/sending.h"
#include "store/store_testing.h"
#include "support/holding_proxy.h"
#include "support/postfix.h"
#include "util/sentence.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
namespace t = pelgo::testing;
namespace o = pelgo::ops_testing;

t::MailServers& servers() { return t::shared_mail_servers(); }

// The servers are shared between tests, so each test works with users of its own. The exact
// message counts and fixed UIDs below depend on those mailboxes starting empty.
std::string fresh(const std::string& base) { return o::fresh_user(servers().dovecot, base); }

// Every message of the mailbox, as stored, in UID order.
std::vector<std::string> texts_in(const std::string& user, const std::string& mailbox) {
  std::vector<std::string> out;
  for (std::uint32_t uid : servers().dovecot.uids(user, mailbox)) {
    std::string text;
    servers().dovecot.doveadm({"fetch", "-u", user, "text", "mailbox", mailbox, "uid", std::to_string(uid)}, &text);
    // doveadm puts "text:" and a line end before the message, six characters in all, hence the 6.
    // Output without that label is kept whole.
    const auto start = text.find("text:\n");
    text = start == std::string::npos ? text : text.substr(start + 6);
    // A message ending in CRLF comes back as CRLF plus one more line feed, and only that last one
    // is cut. The byte comparison with the delivered message needs the stored ending intact.
    if (text.ends_with("\n") && !text.ends_with("\r\n")) text.pop_back();  // doveadm's own line end
    out.push_back(text);
  }
  return out;
}

// Waits until the mailbox holds `count` messages and nothing waits in
// Postfix's queue any more, so that a second delivery would show.
std::vector<std::string> arrived(const std::string& user, const std::string& mailbox, std::size_t count) {
  // Waits for at least `count`, not exactly that many, so a surplus message ends the wait and is
  // then caught by the caller's size check. On a timeout the test is marked failed, but the texts
  // found so far are still returned.
  EXPECT_TRUE(t::wait_until(
      [&] { return servers().dovecot.uids(user, mailbox).size() >= count && servers().postfix.queue_empty(); }, 60s))
      << count << " in " << user << "'s " << mailbox << " and Postfix's queue empty";
  return texts_in(user, mailbox);
}

// Returns the first match, or an empty string when the header is missing or empty. The name goes
// into the pattern as it is, so it must hold no regex characters. Only one line is read: the
// continuation of a folded header would be left out.
std::string header(const std::string& text, const std::string& name) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("(^|\r?\n)" + name + ": ([^\r\n]*)"))) return m[2].str();
  return "";
}

std::string invitation(const std::string& organizer, const std::string& attendee, const std::string& title) {
  return "From: " + organizer + "\r\nTo: " + attendee + "\r\nSubject: Invitation: " + title +
         "\r\nMessage-ID: <inv-" + title + "@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
         "--o\r\nContent-Type: text/plain\r\n\r\nYou are invited.\r\n"
         "--o\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n"
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:ev-" +
         title + "\r\nDTSTAMP:20270101T090000Z\r\nSEQUENCE:0\r\nSUMMARY:" + title +
         "\r\nDTSTART:20270105T120000Z\r\nDTEND:20270105T130000Z\r\nORGANIZER;CN=Org:mailto:" + organizer +
         "\r\nATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + attendee +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--o--\r\n";
}

// Gives each test a new mail user behind the account "a1", with its worker running. The config is
// kept so that a test can save a changed version of it over the stored one.
class Sending : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user comes first because both the account's login and its password, "pw-" plus the name,
    // are made from it.
    user = fresh("snd");
    config = account(user, servers().postfix.plain_port());
    live.add_account("a1", config, "pw-" + user);
  }
  AccountConfig account(const std::string& login, std::uint16_t smtp_port) {
    AccountConfig c = t::dovecot_account(servers().dovecot, login);
    c.name = "Front Desk";
    // The host name shows up in the error texts that tests compare. It is also not one of the
    // servers that file their own copies, so a sent copy is expected.
    c.smtp = {"localhost", smtp_port, "none"};
    return c;
  }
  Draft draft_to(const std::string& recipient, const std::string& subject) {
    Draft d;
    d.account = "a1";
    d.to = {{"", recipient + "@example.org"}};
    d.subject = subject;
    d.text = "Text of " + subject + ".";
    return d;
  }
  // The draft saved and fetched back; answers its stored id.
  std::string saved(const Draft& d) {
    // These are EXPECTs because ASSERT cannot be used in a function that returns a value; callers
    // that need the id check that it is not empty. The lookup goes by subject, so a test's drafts
    // should not share one with other messages in the folder.
    EXPECT_TRUE(save_draft(*live, d));
    EXPECT_TRUE(live.barrier("a1"));  // behind the fetch of Drafts
    return live.id_of("a1", "Drafts", d.subject);
  }

  std::string user;
  AccountConfig config;
  t::LiveService live;
};

TEST_F(Sending, DeliveredOnceWithOneCopyInSentAsSent) {
  const std::string to = fresh("rcp");
  ASSERT_TRUE(send_draft(*live, draft_to(to, "Once")));
  const auto inbox = arrived(to, "INBOX", 1);
  ASSERT_THAT(inbox, SizeIs(1));
  // The worker appends the copy after the send has answered, so its arrival has to be waited for.
  // Counting comes only after the barrier, when a second append would have shown as well.
  ASSERT_TRUE(t::wait_until([&] { return !servers().dovecot.uids(user, "Sent").empty(); }, 60s));
  ASSERT_TRUE(live.barrier("a1"));  // behind any second copy
  const auto sent = arrived(user, "Sent", 1);
  ASSERT_THAT(sent, SizeIs(1));
  // The delivered copy is the sent bytes behind the trace headers.
  EXPECT_TRUE(inbox[0].ends_with(sent[0])) << sent[0];
  EXPECT_EQ(header(sent[0], "Subject"), "Once");
  // UID 1 is the copy itself, the first message this new user's Sent ever received.
  EXPECT_THAT(t::server_flags(servers().dovecot, user, "Sent", 1), Contains("\\Seen"));
}

TEST_F(Sending, RepliesAreThreadedAndMarkTheOriginal) {
  const std::string to = fresh("rcp");
  servers().dovecot.deliver(user, "INBOX",
                            "From: " + to + "@example.org\r\nSubject: Question\r\nMessage-ID: <q@example.org>\r\n"
                            "References: <r0@example.org>\r\n\r\nWell?\r\n");
  live.fetch("a1", "INBOX");
  Draft reply = draft_to(to, "Re: Question");
  reply.in_reply_to = live.id_of("a1", "INBOX", "Question");
  ASSERT_TRUE(send_draft(*live, reply));
  Draft orphan = draft_to(to, "Re: Gone");
  // No stored message has this key, so reading the original fails and so does marking it answered.
  // Neither may stop the send.
  orphan.in_reply_to = make_message_key("a1", 9999, 4);
  ASSERT_TRUE(send_draft(*live, orphan));

  const auto inbox = arrived(to, "INBOX", 2);
  ASSERT_THAT(inbox, SizeIs(2));
  // The two messages may arrive in either order, so they are told apart by subject.
  for (const std::string& text : inbox) {
    if (header(text, "Subject") == "Re: Question") {
      EXPECT_EQ(header(text, "In-Reply-To"), "<q@example.org>");
      EXPECT_EQ(header(text, "References"), "<r0@example.org> <q@example.org>");
    } else {
      EXPECT_EQ(header(text, "In-Reply-To"), "");
      EXPECT_EQ(header(text, "References"), "");
    }
  }
  ASSERT_TRUE(live.barrier("a1"));  // behind the push of the answered mark
  EXPECT_THAT(t::server_flags(servers().dovecot, user, "INBOX", 1), Contains("\\Answered"));
}

TEST_F(Sending, WithoutASentFolderNoCopyIsKept) {
  // As if the server had no Sent folder and the user had not asked for one.
  ASSERT_TRUE(store_upsert_folder(*live.service->store->lock(), "a1", "Sent", "Sent", std::nullopt));
  const std::string to = fresh("rcp");
  // With no folder in the sent role, send_keeping_copy has nowhere to put a copy and queues none.
  ASSERT_TRUE(send_draft(*live, draft_to(to, "No copy")));
  EXPECT_THAT(arrived(to, "INBOX", 1), SizeIs(1));
  // Checked along with Sent itself: an empty outbox alone could also mean that a copy had been
  // queued and already pushed.
  EXPECT_THAT(store_outbox(*live.service->store->lock(), "a1").value(), IsEmpty());
  ASSERT_TRUE(live.barrier("a1"));
  EXPECT_THAT(servers().dovecot.uids(user, "Sent"), IsEmpty());
}

TEST_F(Sending, AnOutboxThatCannotTakeTheCopyDoesNotFailTheSend) {
  const std::string to = fresh("rcp");
  // Drops the table through a separate connection to the store file, so that the send goes through
  // and only the queueing of its copy fails.
  t::Peer(live.dir / "data" / std::string(store_file_name)).exec("DROP TABLE pending_sent");
  ASSERT_TRUE(send_draft(*live, draft_to(to, "Delivered anyway")));
  EXPECT_THAT(arrived(to, "INBOX", 1), SizeIs(1));
  // The answer was success, so the lost copy is reported through the account's error text and a
  // notification instead.
  EXPECT_THAT(live.service->account_errors->lock()->at("a1"),
              StartsWith("A message was sent, but its copy could not be kept for Sent. "));
  EXPECT_THAT(live.notified(), Contains(Json{{"accounts", true}}));
}

TEST_F(Sending, AFaultInTheStepsAfterDeliveryDoesNotFailTheSend) {
  // A holder that failed left the lock poisoned: looking for the saved
  // copy, which is no longer stored, throws.
  try {
    auto held = live.service->moved.lock();
    throw std::runtime_error("the holder failed");
  } catch (const std::runtime_error&) {
  }
  const std::string to = fresh("rcp");
  Draft d = draft_to(to, "Past a fault");
  // Naming a saved draft makes the send go on to remove one, which is the step that meets the
  // poisoned lock. The key matches nothing stored.
  d.draft_of = make_message_key("a1", 9999, 1);
  ASSERT_TRUE(send_draft(*live, d));
  EXPECT_THAT(arrived(to, "INBOX", 1), SizeIs(1));
}

TEST_F(Sending, ARefusedPasswordIsRememberedAndShown) {
  // Replaces the password that SetUp stored, so Postfix turns down the sign-in before any message
  // is handed over.
  ASSERT_TRUE(secret_set(live.service->credentials->secrets, "a1", "wrong", false));
  auto sent = send_draft(*live, draft_to(fresh("rcp"), "Refused"));
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error(), StartsWith("localhost refused the user name or password for sending. 535"));
  // Postfix's words end without a stop; the advice is a sentence of its own.
  EXPECT_EQ(live.service->account_errors->lock()->at("a1"), as_sentence(sent.error()) + " Enter the password again.");
  EXPECT_THAT(live.notified(), Contains(Json{{"accounts", true}}));

  // No further sign-in is tried until the password is set again.
  const auto refusals = [&] {
    std::ifstream in(servers().postfix.log_file());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    for (auto at = log.find("authentication failed"); at != std::string::npos;
         at = log.find("authentication failed", at + 1))
      ++n;
    return n;
  };
  // Postfix's log is written by its own process, a little after the answer.
  ASSERT_TRUE(t::wait_until([&] { return refusals() > 0; }, 60s)) << "the refusal in Postfix's log";
  // Read only after the first refusal has been logged. Otherwise that late line would be counted
  // as a second attempt.
  const auto before = refusals();
  auto again = send_draft(*live, draft_to("nobody", "Again"));
  ASSERT_FALSE(again);
  // The second answer is the remembered sentence, word for word the one in account_errors, and not
  // a new reply from the server.
  EXPECT_EQ(again.error(), as_sentence(sent.error()) + " Enter the password again.");
  ASSERT_TRUE(live.barrier("a1"));  // behind anything the refusal set going
  EXPECT_EQ(refusals(), before);
}

TEST_F(Sending, OtherFailuresOnlyAnswerAndKeepTheSavedDraft) {
  const std::string to = fresh("rcp");
  Draft d = draft_to(to, "Kept draft");
  const std::string first = saved(d);
  ASSERT_FALSE(first.empty());
  // Nothing listens on the SMTP port now.
  AccountConfig unreachable = config;
  unreachable.smtp.port = 9;
  // send_draft reads the account from the store on every call, so the change takes effect without
  // restarting the worker.
  ASSERT_TRUE(store_save_account(*live.service->store->lock(), "a1", unreachable));
  d.draft_of = first;
  auto sent = send_draft(*live, d);
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error(), HasSubstr("localhost"));
  // Only a refused password is written to account_errors. A failed connection goes back to the
  // caller and leaves no mark on the account.
  EXPECT_EQ(live.service->account_errors->lock()->count("a1"), 0u);
  EXPECT_THAT(live.notified(), Not(Contains(Json{{"accounts", true}})));
  // The draft named in draft_of is still there, because its removal comes after a successful send.
  EXPECT_THAT(servers().dovecot.uids(user, "Drafts"), SizeIs(1));
}

TEST_F(Sending, DraftsAreSavedOnceAndTheirOldCopyFollowedWhereItWent) {
  Draft d = draft_to(fresh("rcp"), "Draft");
  const std::string first = saved(d);
  ASSERT_FALSE(first.empty());
  // A saved draft is already marked as read, so it does not count as new mail.
  EXPECT_THAT(t::server_flags(servers().dovecot, user, "Drafts", 1), UnorderedElementsAre("\\Seen", "\\Draft"));

  d.draft_of = first;
  d.text = "Second text.";
  const std::string second = saved(d);
  // The server and the local store must agree: the second save removed the first copy from both,
  // leaving one draft in each.
  EXPECT_THAT(servers().dovecot.uids(user, "Drafts"), SizeIs(1));
  EXPECT_THAT(live.shown_in("a1", "Drafts"), SizeIs(1));

  // The saved copy goes to the archive; sending finds it there.
  ASSERT_TRUE(move_messages(*live, {second}, {.role = "archive"}));
  ASSERT_TRUE(live.barrier("a1"));
  ASSERT_THAT(servers().dovecot.uids(user, "Archive"), SizeIs(1));
  // This id dates from when the draft lay in Drafts. The removal has to follow the recorded move
  // to find the message in Archive.
  d.draft_of = second;
  ASSERT_TRUE(send_draft(*live, d));
  EXPECT_THAT(servers().dovecot.uids(user, "Archive"), IsEmpty());
  EXPECT_THAT(servers().dovecot.uids(user, "Drafts"), IsEmpty());
}

TEST_F(Sending, InvitationsAreAnsweredToTheOrganizer) {
  const std::string organizer = fresh("org");
  servers().dovecot.deliver(user, "INBOX", invitation(organizer + "@example.org", user + "@example.org", "Lunch"));
  live.fetch("a1", "INBOX");
  const std::string id = live.id_of("a1", "INBOX", "Invitation: Lunch");
  auto answered = respond_to_invite(*live, id, "accept");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, "accepted");

  // With no name the address speaks; a second answer is a second reply.
  AccountConfig nameless = config;
  nameless.name = "";
  ASSERT_TRUE(store_save_account(*live.service->store->lock(), "a1", nameless));
  auto declined = respond_to_invite(*live, id, "decline");
  ASSERT_TRUE(declined) << declined.error();
  EXPECT_EQ(*declined, "declined");

  const auto inbox = arrived(organizer, "INBOX", 2);
  ASSERT_THAT(inbox, SizeIs(2));
  const std::string* accept = &inbox[0];
  const std::string* decline = &inbox[1];
  // Arrival order is not fixed, so the pointers are swapped when the first message is not the
  // acceptance. If neither is, the next check fails.
  if (header(*accept, "Subject") != "Accepted: Lunch") std::swap(accept, decline);
  EXPECT_EQ(header(*accept, "Subject"), "Accepted: Lunch");
  // The name comes from the account set up by the fixture; the later reply, sent with an empty
  // name, shows the address in its place.
  EXPECT_THAT(*accept, HasSubstr("Front Desk has accepted \"Lunch\"."));
  EXPECT_THAT(*accept, HasSubstr("METHOD:REPLY"));
  EXPECT_THAT(*accept, HasSubstr("PARTSTAT=ACCEPTED"));
  EXPECT_EQ(header(*decline, "Subject"), "Declined: Lunch");
  EXPECT_THAT(*decline, HasSubstr(user + "@example.org has declined \"Lunch\"."));
  ASSERT_TRUE(live.barrier("a1"));
  EXPECT_THAT(t::server_flags(servers().dovecot, user, "INBOX", 1), Contains("\\Answered"));
}

// Postfix's goodbye held back: the message was taken at DATA's 250, so
// the send answers without waiting for it, and its copy goes to Sent.
TEST(SendingSlowGoodbye, AHeldQuitHoldsNeitherTheSendNorItsCopy) {
  const std::string user = fresh("snd-bye");
  const std::string to = fresh("rcp");
  t::HoldingProxy proxy{servers().postfix.plain_port()};
  t::LiveService live;
  AccountConfig config = t::dovecot_account(servers().dovecot, user);
  config.smtp = {"localhost", proxy.port(), "none"};
  live.add_account("a1", config, "pw-" + user);
  // Set before the send starts, so the answer to its QUIT is the one held.
  proxy.hold_after("QUIT");

  Draft d;
  d.account = "a1";
  d.to = {{"", to + "@example.org"}};
  d.subject = "Quick goodbye";
  d.text = "Sent while the server sat on its goodbye.";
  const auto began = std::chrono::steady_clock::now();
  // Runs on a thread of its own so that a send stuck on the goodbye shows as a timeout. Should the
  // check below fail, the future's destructor still waits for the thread, and the test ends only
  // once send_draft returns.
  auto sending = std::async(std::launch::async, [&] { return send_draft(*live, d); });
  // Well inside the 60 seconds a reply may take, and with QUIT's answer
  // held all along: only a send that does not wait for it answers.
  ASSERT_EQ(sending.wait_for(30s), std::future_status::ready) << "the send waited for the answer to QUIT";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  const Status sent = sending.get();
  ASSERT_TRUE(sent) << sent.error();
  // Shows that the hold really took place. Without it a send that never reached QUIT would pass as
  // well.
  EXPECT_TRUE(proxy.wait_held(30s)) << "QUIT was never sent";
  // Recorded for the test report only; no limit is set on it beyond the 30 seconds above.
  RecordProperty("send_ms", std::to_string(took.count()));

  EXPECT_THAT(arrived(to, "INBOX", 1), SizeIs(1));
  ASSERT_TRUE(t::wait_until([&] { return !servers().dovecot.uids(user, "Sent").empty(); }, 60s))
      << "no copy reached Sent";
  ASSERT_TRUE(live.barrier("a1"));  // behind any second copy
  EXPECT_THAT(servers().dovecot.uids(user, "Sent"), SizeIs(1));
  EXPECT_THAT(store_outbox(*live.service->store->lock(), "a1").value(), IsEmpty());
  // Released last, so the delivery and the copy in Sent were both seen while the goodbye was still
  // held.
  proxy.release();
}

// A message sent as soon as the account was added, while its first pass
// still waits for the server's folder list.
TEST(SendingAtOnce, TheCopyWaitsForTheFolderTheFirstPassFinds) {
  const std::string user = fresh("snd-new");
  const std::string to = fresh("rcp");
  // Only IMAP runs through the proxy. SMTP goes straight to Postfix, so the message can be
  // delivered while the folder list is held back.
  t::HoldingProxy proxy{servers().dovecot.imap_port()};
  t::LiveService live;
  AccountConfig config = t::dovecot_account(servers().dovecot, user);
  config.imap.port = proxy.port();
  config.smtp = {"localhost", servers().postfix.plain_port(), "none"};
  // Must come before start_worker, or the first LIST could slip through and the folders would
  // already be known.
  proxy.hold_after("LIST");
  ASSERT_TRUE(store_save_account(*live.service->store->lock(), "a1", config));
  ASSERT_TRUE(secret_set(live.service->credentials->secrets, "a1", "pw-" + user, false));
  ASSERT_TRUE(start_worker(*live, "a1", config));
  // From here the worker is stuck waiting for the folder list, so the send below runs in exactly
  // the state under test.
  ASSERT_TRUE(proxy.wait_held(20s));

  Draft d;
  d.account = "a1";
  d.to = {{"", to + "@example.org"}};
  d.subject = "Right away";
  d.text = "Sent before the folders were known.";
  ASSERT_TRUE(send_draft(*live, d));
  // Delivery is checked before the release: it must not depend on the folders being known.
  EXPECT_THAT(arrived(to, "INBOX", 1), SizeIs(1));
  // The folder list now reaches the worker, which can find Sent and append the copy that was
  // waiting.
  proxy.release();
  ASSERT_TRUE(t::wait_until([&] { return !servers().dovecot.uids(user, "Sent").empty(); }, 30s))
      << "no copy reached Sent";
  ASSERT_TRUE(live.barrier("a1"));
  EXPECT_THAT(servers().dovecot.uids(user, "Sent"), SizeIs(1));
  EXPECT_THAT(store_outbox(*live.service->store->lock(), "a1").value(), IsEmpty());
  // Beyond the one copy on the server and the emptied outbox, the message must also be listed once
  // in the local store.
  EXPECT_THAT(live.shown_in("a1", "Sent"), SizeIs(1));
}

}  // namespace
}  // namespace pelgo
