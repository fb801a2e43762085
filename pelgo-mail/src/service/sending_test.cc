#include "service/sending.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/actions_testing.h"
#include "service/invite_answers.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LocalService;
using testing::LoggingWorker;
using testing::password_account;
using testing::sample_message;

// Matching ignores case and is not tied to the end of the name: gmail.com.relay.example counts,
// while smtp.gmail.co, one letter short, does not. An empty host answers false.
TEST(SentCopies, GoogleServersFileTheirOwn) {
  struct Case {
    const char* host;
    bool own;
  };
  for (const Case& c : {Case{"smtp.gmail.com", true}, Case{"smtp.googlemail.com", true}, Case{"SMTP.Gmail.COM", true},
                        Case{"gmail.com.relay.example", true}, Case{"smtp.example.org", false},
                        Case{"smtp.gmail.co", false}, Case{"mail.google.com", false}, Case{"", false}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(server_keeps_sent_copies(c.host), c.own);
  }
}

struct Composing : ::testing::Test {
  Composing() {
    local.add_account("a1", password_account("me@example.org"));
    AccountConfig bird = password_account("bird@example.org");
    bird.backend = "thunderbird";
    local.add_account("t1", bird);
    inbox = local.add_folder("a1", "INBOX", "inbox");
  }
  // Releasing the service tells its workers to stop, and the wait then lets their threads end
  // while the fixture's members still exist, since members are destroyed only after this body.
  ~Composing() override {
    local.service.reset();
    EXPECT_TRUE(wait_for_service_threads(10s));
  }
  // A draft complete enough to pass the general checks, so each test spoils just the part it is
  // about.
  Draft draft_for(std::string account) {
    Draft d;
    d.account = std::move(account);
    d.to = {{"", "bob@example.org"}};
    d.subject = "Hello";
    d.text = "Hi.";
    return d;
  }

  // Declared before the service, so it is destroyed after it.
  LoggingWorker worker;
  LocalService local;
  std::int64_t inbox = 0;
};

TEST_F(Composing, RefusalsBeforeAnythingIsSent) {
  worker.put(*local, "a1");
  // With a password stored, a refusal for a1 comes from the draft or the folders and not from a
  // missing credential.
  ASSERT_TRUE(secret_set(local.service->credentials->secrets, "a1", "pw", false));
  Draft nobody = draft_for("a1");
  nobody.to.clear();
  Draft bad_file = draft_for("a1");
  bad_file.files = {DraftFile{.name = "notes.txt", .data = "not base64!"}};
  struct Case {
    const char* name;
    bool send;
    Draft draft;
    std::string sentence;
  };
  const Case cases[] = {
      {"no recipient", true, nobody, "Add someone to send this to."},
      {"unknown account", true, draft_for("a9"), "That account is not in PelgoMail."},
      {"unreadable file", true, bad_file, "notes.txt could not be read."},
      {"no drafts folder", false, draft_for("a1"), "This account has no Drafts folder to save into."},
      {"bird sends without identity", true, draft_for("t1"),
       "This Thunderbird account has no identity to send as. Remove it and add it again."},
      {"bird saves without identity", false, draft_for("t1"), "This Thunderbird account has no identity to save as."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = c.send ? send_draft(*local, c.draft) : save_draft(*local, c.draft);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.sentence);
  }
  // The barrier is answered after whatever was queued before it, so the log read next is complete.
  // Without it, an empty log could just mean that the worker had not got that far.
  ASSERT_TRUE(wait_for_barrier(*local, "a1", 60s));
  EXPECT_THAT(worker.commands(), ElementsAre("barrier"));
  EXPECT_THAT(local.notified(), IsEmpty());
}

TEST_F(Composing, AThunderbirdDraftGoesToTheBridge) {
  AccountConfig bird = password_account("bird@example.org");
  bird.backend = "thunderbird";
  bird.identity = "id1";
  // Adds t1 again, this time with the identity whose absence the fixture's t1 is refused for.
  local.add_account("t1", bird);
  const std::int64_t sent = local.add_folder("t1", "Sent", "sent");
  // The answered message has uid 12, the number that must travel from in_reply_to to the bridge
  // command.
  const std::string answered = local.add_message("t1", sent, 12, sample_message("t1", "orig", 1, "<o@x>"));
  std::optional<std::uint32_t> answered_uid;
  worker.put(*local, "t1", [&](WorkerCommand& c) -> std::optional<WorkerOutcome> {
    if (auto* send = std::get_if<SendThroughBridge>(&c)) answered_uid = send->answered_uid;
    return std::string();
  });
  Draft d = draft_for("t1");
  d.in_reply_to = answered;
  ASSERT_TRUE(send_draft(*local, d));
  ASSERT_TRUE(save_draft(*local, d));
  // The log is polled because the folder sync after a send need not be finished, or even begun,
  // when send_draft returns.
  ASSERT_TRUE(testing::wait_until([&] { return worker.commands().size() >= 3; }, 30s));
  EXPECT_THAT(worker.commands(), ElementsAre("SendThroughBridge", "SyncFolder Sent", "SaveDraftThroughBridge"));
  EXPECT_EQ(answered_uid, 12u);
}

struct Invitations : Composing {
  // The message and its raw text are tied by folder and uid, 3 in both calls, so the two must
  // change together.
  std::string stored(const std::string& raw) {
    const std::string id = local.add_message("a1", inbox, 3, sample_message("a1", "Invite", 1, "<i@x>"));
    EXPECT_TRUE(store_set_raw(*local.service->store->lock(), inbox, 3, raw));
    return id;
  }
};

// The answer word is checked first: "Accept" is refused for its spelling although the message has
// no invitation either. Words are neither trimmed nor lower-cased.
TEST_F(Invitations, AnswersThatCannotBeSent) {
  // No password is stored: asking for the credential would fail otherwise.
  const std::string plain = stored("From: ann@example.org\r\nSubject: Invite\r\n\r\nNo calendar.\r\n");
  struct Case {
    std::string answer;
    std::string id;
    std::string sentence;
  };
  const Case cases[] = {
      {"Accept", plain, "\"Accept\" is not an answer to an invitation: accept, tentative or decline."},
      {" decline", plain, "\" decline\" is not an answer to an invitation: accept, tentative or decline."},
      {"accept", plain, "This message has no invitation to answer."},
      {"tentative", "a1:999:1", "That message is no longer here."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto answered = respond_to_invite(*local, c.id, c.answer);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), c.sentence);
  }
}

}  // namespace
}  // namespace pelgo
