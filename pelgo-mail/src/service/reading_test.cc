#include "service/reading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "service/local_testing.h"
#include "service/moved.h"
#include "service/service_testing.h"
#include "util/codec.h"

namespace pelgo {
namespace {

using testing::LocalService;
using testing::password_account;

// A text part and one attachment. Only the attachment counts as a file, so its id is "f0", and its
// base64 "JVBERg==" decodes to the four bytes "%PDF".
const std::string plain_message =
    "From: Ann <ann@example.org>\r\nTo: me@example.org\r\nSubject: Hi\r\nMessage-ID: <m1@example.org>\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
    "Hello\r\n--b\r\nContent-Type: application/pdf; name=a.pdf\r\nContent-Disposition: attachment; "
    "filename=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--\r\n";

// Both forms have a text/calendar part whose header says method=REQUEST. Without the event the
// body holds only METHOD:PUBLISH, so a test can tell whether the contents decide what is an
// invitation, and not the header.
std::string calendar_message(bool with_event) {
  const std::string body = with_event ? "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:e1\r\nSUMMARY:Talk\r\n"
                                        "DTSTART:20300101T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
                                      : "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nEND:VCALENDAR\r\n";
  return "From: Ann <ann@example.org>\r\nSubject: Invite\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=c\r\n\r\n--c\r\nContent-Type: text/plain\r\n\r\nSee.\r\n"
         "--c\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\n" +
         body + "--c--\r\n";
}

// A worker that answers every fetch with the bytes it was given and counts.
struct FetchingWorker {
  // Atomic because the worker's thread counts while the test's thread reads.
  std::atomic<int> fetches{0};
  std::function<WorkerOutcome(const FetchMessage&)> answer;
  // Declared last so that it is destroyed first, before the counter and the answer that its
  // handler uses.
  ServiceThread thread;

  FetchingWorker(Service& service, const std::string& account, std::function<WorkerOutcome(const FetchMessage&)> a)
      : answer(std::move(a)) {
    // The handler captures `this`, so the object must stay where it was built; the atomic member
    // already rules out copying it.
    thread = testing::put_stand_in_worker(service, account, [this](WorkerCommand command) {
      if (auto* fetch = std::get_if<FetchMessage>(&command)) {
        ++fetches;
        // `fetch` points into the command, so the answer is worked out before the command is moved
        // away on the next line.
        auto outcome = answer(*fetch);
        answer_command(std::move(command), std::move(outcome));
      } else {
        // Any other command is answered at once with an empty string, so that its sender is not
        // left waiting.
        answer_command(std::move(command), std::string());
      }
    });
  }
};

// Afterwards a read that needs the server fails with "That account is not connected.". An account
// without a worker is left as it is, so this may be called at any time. Stop goes out before the
// erase because the sender lives in the erased entry.
void remove_worker(Service& service, const std::string& account) {
  auto workers = service.workers.lock();
  auto found = workers->find(account);
  if (found == workers->end()) return;
  (void)found->second.sender.send(Stop{});
  workers->erase(found);
}

// The account has no worker at the start, and the message is UID 7 of the inbox with no raw source
// kept. A test that needs a fetch puts in its own worker.
struct Reading : ::testing::Test {
  Reading() {
    local.add_account("a1", password_account("me@example.org"));
    inbox = local.add_folder("a1", "INBOX", "inbox");
    id = local.add_message("a1", inbox, 7, MessageSummary{.subject = "Hi", .message_id = "<m1@example.org>"});
  }
  LocalService local;
  std::int64_t inbox = 0;
  std::string id;
};

TEST_F(Reading, FirstReadFetchesOnceAndKeepsTheBytes) {
  FetchingWorker worker(*local, "a1", [&](const FetchMessage& fetch) -> WorkerOutcome {
    EXPECT_EQ(fetch.path, "INBOX");
    EXPECT_EQ(fetch.uid, 7u);
    return plain_message;
  });
  auto first = read_message(*local, id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->raw, plain_message);
  EXPECT_EQ(first->summary.subject, "Hi");
  EXPECT_EQ(store_raw(*local.service->store->lock(), inbox, 7).value(), plain_message);

  // From here on each result has to come from the kept bytes.
  remove_worker(*local, "a1");
  auto view = message_for_view(*local, id);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->text, "Hello");
  ASSERT_EQ(view->files.size(), 1u);
  auto file = save_attachment(*local, id, "f0");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, (AttachmentData{.name = "a.pdf", .type = "application/pdf", .bytes = "%PDF"}));
  auto missing = save_attachment(*local, id, "f9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "That attachment is not in the message.");
  // One read, one view and two saves, the failed one included, cost a single fetch.
  EXPECT_EQ(worker.fetches.load(), 1);
  // The message has no calendar part, so there was nothing to announce.
  EXPECT_TRUE(local.notified().empty());
}

TEST_F(Reading, IdsMessagesAndFoldersThatAreGone) {
  // Only a message shown in another folder (its move queued) outlives its own folder's row.
  const auto old = local.add_folder("a1", "Old");
  local.add_folder("a1", "Archive");
  const std::string gone_folder = local.add_message("a1", old, 3, MessageSummary{});
  ASSERT_TRUE(store_queue_move(*local.service->store->lock(), "a1", old, 3, "Old", "Archive"));
  local.exec("DELETE FROM folder WHERE path = 'Old'");
  struct Case {
    std::string id, error;
  };
  // The ids without a UID, with the UID "x7" and "nonsense" are not usable keys, while UID 8 is
  // well formed but has no row; the user is told the same for all four. Only the message whose row
  // outlived its folder gets the other sentence.
  const Case cases[] = {
      {"a1:" + std::to_string(inbox), "That message is no longer here."},
      {"a1:" + std::to_string(inbox) + ":x7", "That message is no longer here."},
      {"a1:" + std::to_string(inbox) + ":8", "That message is no longer here."},
      {"nonsense", "That message is no longer here."},
      {gone_folder, "That message's folder is gone."},
  };
  for (const Case& c : cases) {
    auto read = read_message(*local, c.id);
    ASSERT_FALSE(read) << c.id;
    EXPECT_EQ(read.error(), c.error) << c.id;
  }
}

// Each way a fetch can fail must give its own sentence and leave the raw source unset, so that a
// later read asks the server again.
TEST_F(Reading, WorkerFailuresKeepNothing) {
  struct Case {
    std::string name;
    bool worker;
    std::function<void(WorkerCommand)> handle;
    std::string error;
  };
  // "silent" holds on to the command, and its reply with it, in a static vector, so the wait has
  // to run out. "dropped" destroys the command unanswered. Both must read as a server that took
  // too long.
  const Case cases[] = {
      {"no worker", false, {}, "That account is not connected."},
      {"silent", true, [](WorkerCommand command) { static std::vector<WorkerCommand> kept; kept.push_back(std::move(command)); },
       "The server took too long to answer."},
      {"dropped", true, [](WorkerCommand) {}, "The server took too long to answer."},
      {"expunged", true,
       [](WorkerCommand command) {
         answer_command(std::move(command), fail("The server no longer has this message."));
       },
       "The server no longer has this message."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the worker of the case before, so that "no worker" and the others all start alike.
    remove_worker(*local, "a1");
    if (c.worker) testing::put_stand_in_worker(*local, "a1", c.handle);
    auto read = read_message(*local, id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
    // Also keeps the cases independent: bytes kept by one would let the next read succeed without
    // its worker.
    EXPECT_EQ(store_raw(*local.service->store->lock(), inbox, 7).value(), std::nullopt);
  }
}

TEST_F(Reading, AnInvitationIsStoredAndNotifiedOnTheFirstReadOnly) {
  const auto other = local.add_message("a1", inbox, 8, MessageSummary{.subject = "No event"});
  FetchingWorker worker(*local, "a1", [](const FetchMessage& fetch) -> WorkerOutcome {
    // UID 7 gets the event and UID 8 the calendar without one.
    return calendar_message(fetch.uid == 7);
  });
  // The first read fetches, stores the invitation and notifies. The second finds the bytes kept
  // and does neither again, and the third fetches a calendar part that holds no event.
  ASSERT_TRUE(read_message(*local, id));
  ASSERT_TRUE(read_message(*local, id));
  ASSERT_TRUE(read_message(*local, other));
  EXPECT_EQ(local.notified(), std::vector<Json>{(Json{{"account", "a1"}})});
  auto invites = store_invites(*local.service->store->lock());
  ASSERT_TRUE(invites);
  ASSERT_EQ(invites->size(), 1u);
  // The invitation carries the id of the message it came in.
  EXPECT_EQ((*invites)[0].id, id);
  EXPECT_THAT((*invites)[0].body, ::testing::HasSubstr("BEGIN:VEVENT"));
}

TEST_F(Reading, TheList) {
  FolderChanges changes;
  // Two messages more than the list may hold, each dated by its UID. Were the limit 3, the UIDs
  // would be 100 to 104 and the list 104, 103, 102: the newest is 100 + limit + 1 and the oldest
  // shown is 102 whatever the limit. The fixture's own message, which has no date set, falls off
  // the end too.
  for (std::uint32_t uid = 100; uid < 100 + message_list_limit + 2; ++uid)
    changes.added.push_back(NewMessage{.uid = uid, .message = MessageSummary{.account = "a1", .date = uid}, .size = 1});
  ASSERT_TRUE(store_apply_folder_changes(*local.service->store->lock(), "a1", inbox, changes));  // one transaction
  auto all = list_messages(*local, Scope{});
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), message_list_limit);
  EXPECT_EQ(all->front().date, 100 + message_list_limit + 1);
  EXPECT_EQ(all->back().date, 102);
  // An empty list of accounts means no account at all, whereas the plain Scope{} above sets no
  // bound.
  auto none = list_messages(*local, Scope{.role = {}, .folder = {}, .accounts = std::vector<std::string>{}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Makes the next query fail, to show the store's own error carried at the end of the sentence.
  local.exec("DROP TABLE message");
  auto broken = list_messages(*local, Scope{});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "The local copy of your mail could not be read: no such table: message");
  // No account to list asks the store nothing.
  auto still_none = list_messages(*local, Scope{.role = {}, .folder = {}, .accounts = std::vector<std::string>{}});
  ASSERT_TRUE(still_none) << still_none.error();
  EXPECT_TRUE(still_none->empty());
}

TEST_F(Reading, DraftFiles) {
  FetchingWorker worker(*local, "a1", [](const FetchMessage&) -> WorkerOutcome { return plain_message; });
  // The first file has inline data and no type, so it gets the default one. The second names a
  // message but no file in it and is left out. The third is taken from the message, whose own name
  // and type replace "ignored" and "text/plain".
  const std::vector<DraftFile> files = {
      {.name = "n.txt", .type = "", .size = 3, .data = base64_encode("abc"), .from_message = {}, .file_id = {}},
      {.name = "skipped", .type = "text/plain", .size = 0, .data = {}, .from_message = id, .file_id = {}},
      {.name = "ignored", .type = "text/plain", .size = 9, .data = {}, .from_message = id, .file_id = "f0"},
  };
  auto made = draft_attachments(*local, files);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, (std::vector<AttachmentData>{{.name = "n.txt", .type = "application/octet-stream", .bytes = "abc"},
                                                {.name = "a.pdf", .type = "application/pdf", .bytes = "%PDF"}}));

  // A padding sign after a complete group, a group cut short without its padding, and characters
  // outside the base64 alphabet.
  for (std::string data : {"YWJj=", "YW", "!!!!"}) {
    // A good file comes first, yet the call returns only the error, which names the file at fault.
    auto broken = draft_attachments(
        *local, {files[0], {.name = "bad.bin", .type = "x/y", .size = 1, .data = data, .from_message = {}, .file_id = {}}});
    ASSERT_FALSE(broken) << data;
    EXPECT_EQ(broken.error(), "bad.bin could not be read.");
  }
  // There is no row for this id and no record of a move either, so it cannot be resolved.
  auto gone = draft_attachments(*local, {{.name = "x", .type = "", .size = 0, .data = {}, .from_message = "a1:99:1",
                                          .file_id = "f0"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "That message is no longer here.");
}

TEST_F(Reading, AForwardedFileFollowsItsMessageToWhereItIsNow) {
  const auto archive = local.add_folder("a1", "Archive", "archive");
  // The fixture's inbox message has the same Message-ID, so only the folder in the record below
  // leads to UID 40 and not to UID 7.
  const auto now_id = local.add_message("a1", archive, 40, MessageSummary{.message_id = "<m1@example.org>"});
  // The record of a move: the message once known as UID 5 of the inbox went to the archive. No row
  // has that old id any more, so the record is the only way from it to the present message.
  local.service->moved.lock()->emplace("a1:" + std::to_string(inbox) + ":5",
                                      MovedMessage{.account = "a1", .folder = archive, .message_id = "<m1@example.org>"});
  // Set on the worker's thread and read by the test; it stays 0 if no fetch is made.
  std::atomic<std::uint32_t> fetched_uid{0};
  FetchingWorker worker(*local, "a1", [&](const FetchMessage& fetch) -> WorkerOutcome {
    fetched_uid = fetch.uid;
    EXPECT_EQ(fetch.path, "Archive");
    return plain_message;
  });
  // The draft still names the old id, as one begun before the move would.
  auto made = draft_attachments(*local, {{.name = "old", .type = "", .size = 0, .data = {},
                                          .from_message = "a1:" + std::to_string(inbox) + ":5", .file_id = "f0"}});
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ((*made)[0].name, "a.pdf");
  EXPECT_EQ(fetched_uid.load(), 40u);
  (void)now_id;
}

}  // namespace
}  // namespace pelgo
