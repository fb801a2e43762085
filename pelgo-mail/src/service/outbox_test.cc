#include "service/outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "service/local_testing.h"
#include "service/push.h"
#include "service/push_testing.h"
#include "service/service_testing.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace t = pelgo::testing;
namespace o = pelgo::ops_testing;
namespace p = pelgo::push_testing;

// A sent message, with the Message-ID header only when given one.
std::string sent_message(std::optional<std::string> id, const std::string& subject = "Sent") {
  // The id goes in unchecked, so a test can pass one that cannot be searched for. Without an id
  // duplicate_check has nothing to look for, and a copy tried before is simply sent again.
  return "From: Me <me@example.org>\r\nTo: Ann <ann@example.org>\r\nSubject: " + subject +
         "\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\n" + (id ? "Message-ID: " + *id + "\r\n" : "") +
         "\r\nHello.\r\n";
}

// A final line break adds no empty line: "a\nb\n" gives "a" and "b", and so does "a\nb". Carriage
// returns are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// ---- Which folder a copy goes to ---------------------------------------------

// Records what reaches the stand-in worker and answers CreateFolder as told.
struct RecordingWorker {
  // Guards seen, which the worker's side fills while the test reads it.
  std::mutex mu;
  std::vector<std::string> seen;
  // Creation succeeds unless a test replaces this. It is called under mu but set without it, so
  // set it before put().
  std::function<void(CreateFolder&)> on_create = [](CreateFolder& c) { std::move(c.reply).send(Status{}); };

  void put(Service& service, const std::string& account) {
    t::put_stand_in_worker(service, account, [this](WorkerCommand command) {
      std::lock_guard lock(mu);
      if (auto* c = std::get_if<CreateFolder>(&command)) {
        seen.push_back("CreateFolder " + c->path);
        // Called with mu held: an on_create that called commands() would lock the same mutex
        // twice.
        on_create(*c);
      } else if (auto* s = std::get_if<SyncFolder>(&command)) {
        seen.push_back("SyncFolder " + s->path);
      } else if (std::holds_alternative<PushPending>(command)) {
        seen.push_back("PushPending");
      } else if (std::holds_alternative<Barrier>(command)) {
        // Logged before it is answered, so once wait_for_barrier returns, the barrier and
        // everything queued ahead of it are in the list.
        seen.push_back("barrier");
        answer_command(std::move(command), std::string());
      } else {
        // An unexpected command still leaves an entry, so a comparison with the exact list fails
        // instead of missing it.
        seen.push_back("other");
      }
    });
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// A folder with the role wins whatever the setting says; without one, only the string "keep" gives
// a folder. The answer is then "Sent" whether the server made it, refused it or never replied,
// because the folder is stored in each case and the later append shows what the server thinks of
// it.
TEST(SentCopyFolder, RoleFolderFirstThenTheSettingDecides) {
  struct Case {
    std::string name;
    std::optional<std::string> role_folder;  // a folder with the role "sent"
    std::optional<Json> setting;             // "copySent:a1"
    // Empty leaves the worker's default, a creation that succeeds.
    std::function<void(CreateFolder&)> on_create;
    std::optional<std::string> answer;
    bool creates;
  };
  const auto refuse = [](CreateFolder& c) { std::move(c.reply).send(fail("The server refused.")); };
  const auto drop = [](CreateFolder&) {};  // the reply channel closes unanswered
  const Case cases[] = {
      {"role folder, setting no", "Sent Items", Json("no"), {}, "Sent Items", false},
      {"role folder, keep", "Sent Items", Json("keep"), {}, "Sent Items", false},
      {"keep, created", std::nullopt, Json("keep"), {}, "Sent", true},
      {"keep, refused", std::nullopt, Json("keep"), refuse, "Sent", true},
      {"keep, dropped", std::nullopt, Json("keep"), drop, "Sent", true},
      {"no", std::nullopt, Json("no"), {}, std::nullopt, false},
      {"not a string", std::nullopt, Json(true), {}, std::nullopt, false},
      {"no setting", std::nullopt, std::nullopt, {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t::LocalService local;
    RecordingWorker worker;
    if (c.on_create) worker.on_create = c.on_create;
    worker.put(*local, "a1");
    // With no folder stored at all, sent_copy_folder would answer folder_not_decided and never
    // reach the role or the setting.
    local.add_folder("a1", "INBOX", "inbox");
    if (c.role_folder) local.add_folder("a1", *c.role_folder, "sent");
    if (c.setting) {
      ASSERT_TRUE(store_set_setting(*local.service->store->lock(), "copySent:a1", *c.setting));
    }

    auto folder = sent_copy_folder(*local, "a1");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, c.answer);
    // No wait is needed: sent_copy_folder waits for its CreateFolder to be answered or dropped,
    // and the worker logs it before either.
    EXPECT_EQ(worker.commands(), c.creates ? std::vector<std::string>{"CreateFolder Sent"} : std::vector<std::string>{});
    if (c.creates) {
      // Stored with the role, so the next copy finds the folder by role and asks for no second
      // creation.
      auto stored = store_folder_by_role(*local.service->store->lock(), "a1", "sent");
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ((*stored)->path, "Sent");
      EXPECT_EQ((*stored)->name, "Sent");
    }
    EXPECT_THAT(local.notified(), IsEmpty());
  }
}

TEST(SentCopyFolder, StoreFailureAnswersTheStoreSentence) {
  t::LocalService local;
  // Makes the first read, the list of folders, fail. The answer is the sentence for a failed read,
  // not the one for a change that could not be saved.
  local.exec("DROP TABLE folder");
  auto folder = sent_copy_folder(*local, "a1");
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error(), ::testing::StartsWith("The local copy of your mail could not be read: "));
}

// ---- Queuing a copy ------------------------------------------------------------

TEST(KeepSentCopy, QueuesTheCopyThenWakesTheWorker) {
  t::LocalService local;
  RecordingWorker worker;
  worker.put(*local, "a1");
  keep_sent_copy(*local, "a1", "Sent", "the bytes");
  // The commands may reach the worker after keep_sent_copy has returned.
  ASSERT_TRUE(t::wait_until([&] { return worker.commands().size() == 2; }, 30s));
  // The push goes first, so that the sync of Sent can already find the copy there.
  EXPECT_THAT(worker.commands(), ElementsAre("PushPending", "SyncFolder Sent"));
  auto waiting = store_outbox(*local.service->store->lock(), "a1");
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].path, "Sent");
  EXPECT_EQ((*waiting)[0].bytes, "the bytes");
  EXPECT_TRUE(local.service->account_errors->lock()->empty());
  EXPECT_THAT(local.notified(), IsEmpty());
}

// keep_sent_copy returns nothing, so the account's error and the notice are the only signs of a
// failure. The two cases fail at different steps: without a worker the copy is queued and only the
// wake-up fails, without the table nothing is queued at all.
TEST(KeepSentCopy, AFailureBecomesTheAccountsErrorNotTheCallers) {
  struct Case {
    std::string name;
    bool worker;
    std::string break_store;
    std::string reason;
  };
  const Case cases[] = {
      {"no worker", false, "", "That account is not connected."},
      // The store's words end without a stop; the sentences after them still read apart.
      {"store", true, "DROP TABLE pending_sent",
       "A change to the local copy of your mail could not be saved: no such table: pending_sent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t::LocalService local;
    RecordingWorker worker;
    if (c.worker) worker.put(*local, "a1");
    if (!c.break_store.empty()) local.exec(c.break_store);
    keep_sent_copy(*local, "a1", "Sent", "the bytes");
    EXPECT_EQ(local.service->account_errors->lock()->at("a1"),
              "A message was sent, but its copy could not be kept for Sent. " + c.reason +
                  " The message was delivered: do not send it again.");
    EXPECT_EQ(local.notified(), (std::vector<Json>{Json{{"accounts", true}}}));
    // Nothing to push when nothing was queued.
    if (c.worker) {
      // The barrier alone in the list proves that no push was sent: one sent earlier would stand
      // before it.
      ASSERT_TRUE(wait_for_barrier(*local, "a1", 60s));
      EXPECT_THAT(worker.commands(), ElementsAre("barrier"));
    } else {
      EXPECT_THAT(worker.commands(), IsEmpty());
    }
  }
}

// ---- Flushing against Dovecot ------------------------------------------------

std::vector<std::string> starting(const std::vector<std::string>& commands, std::string_view word) {
  std::vector<std::string> out;
  for (const auto& c : commands)
    if (c.starts_with(word)) out.push_back(c);
  return out;
}

// Five copies wait, each in another state: failed before, never tried, tried and already in Sent,
// tried without an id, and tried with an id that cannot be searched for. Each must be in Sent
// exactly once at the end, under each capability profile.
TEST(FlushOutbox, EachCopyLandsOnceAndTriedCopiesAreLookedForFirst) {
  for (t::CapabilityProfile profile : o::all_profiles) {
    SCOPED_TRACE(o::profile_name(profile));
    p::Remote remote(o::profile_dovecot(profile));
    p::Local local;
    // Already in Sent from an attempt whose answer was lost.
    remote.server.deliver(remote.user, "Sent", sent_message("<landed@x>"));

    const auto failed = local.copy("Sent", sent_message("<failed@x>"));
    local.copy("Sent", sent_message("<fresh@x>"));
    const auto landed = local.copy("Sent", sent_message("<landed@x>"));
    const auto no_id = local.copy("Sent", sent_message(std::nullopt, "No id"));
    const auto spaced = local.copy("Sent", sent_message("<sp aced@x>"));
    // A try makes the flush look for the copy first; a failure puts it behind the copies that
    // never failed, although this one was queued first.
    local.peer.exec("UPDATE pending_sent SET tries = 1, failures = 1 WHERE id = " + std::to_string(failed));
    // Tries without failures are what an interrupted attempt leaves behind: flush_outbox counts
    // the try before the append and a failure only after it.
    local.peer.exec("UPDATE pending_sent SET tries = 1 WHERE id IN (" + std::to_string(landed) + ", " +
                    std::to_string(no_id) + ", " + std::to_string(spaced) + ")");

    // The client's trace and the notices share standard error.
    ::testing::internal::CaptureStderr();
    remote.session().client.set_trace(true);
    auto flushed = flush_outbox(remote.connection, p::account, local.store);
    remote.session().client.set_trace(false);
    std::vector<std::string> sent, log;
    for (const std::string& line : lines_of(::testing::internal::GetCapturedStderr())) {
      if (line.starts_with("pelgo-mail: ")) log.push_back(line);
      // Position 3 is just past "C: ", so this finds the space after the tag. In "C: a3 APPEND
      // Sent" it is at 5, and the text from 6 on is "APPEND Sent". A line too short for that gives
      // npos and is skipped.
      const auto tag_end = line.find(' ', 3);
      if (line.starts_with("C: ") && tag_end != std::string::npos) sent.push_back(line.substr(tag_end + 1));
    }
    ASSERT_TRUE(flushed) << flushed.error();
    EXPECT_TRUE(*flushed);
    EXPECT_THAT(local.outbox(), IsEmpty());

    // Never-failed copies first; only the two searchable ids of tried
    // copies are looked for.
    EXPECT_EQ(starting(sent, "APPEND").size(), 4u);
    // Four copies were tried before, but only <failed@x> and <landed@x> can be searched for.
    // <landed@x> is found and just marked done, which leaves four of the five to append.
    EXPECT_EQ(starting(sent, "EXAMINE").size(), 2u);
    // <landed@x> was there before the flush. <failed@x> comes last because of its failure, and the
    // empty entry is the copy without an id.
    EXPECT_THAT(remote.message_ids("Sent"), ElementsAre("<landed@x>", "<fresh@x>", "", "<sp aced@x>", "<failed@x>"));
    for (std::uint32_t uid : remote.server.uids(remote.user, "Sent")) {
      // The test delivered uid 1 itself, so its flags say nothing about the flush.
      if (uid == 1) continue;
      EXPECT_THAT(remote.flags("Sent", uid), HasSubstr("\\Seen"));
    }
    // Only the id with a space is reported; a copy with no id at all is sent again without a
    // notice.
    EXPECT_EQ(log, std::vector<std::string>{"pelgo-mail: a1: a sent copy's Message-ID cannot be searched for, so "
                                            "it is sent again without looking"});
  }
}

// The outbox's EXAMINE of Sent leaves nothing selected, so the next flag
// push selects its own folder rather than changing Sent's message.
TEST(FlushOutbox, ALookInSentDoesNotTakeTheNextFlagPushThere) {
  p::Remote remote(o::profile_dovecot(t::CapabilityProfile::full));
  p::Local local;
  remote.deliver(1);
  // INBOX and Sent both hold a uid 1 now, so a flag change sent to the wrong folder would hit a
  // real message and show in the last check.
  remote.deliver(1, "Sent");
  const auto inbox = local.folder("INBOX");
  local.message(inbox, 1);
  const auto copy = local.copy("Sent", sent_message("<elsewhere@x>"));
  // A copy tried before is what makes the flush look into Sent. The id is not there, so the copy
  // is appended after the look.
  local.peer.exec("UPDATE pending_sent SET tries = 1 WHERE id = " + std::to_string(copy));
  // The flush is part of the push, so the look into Sent happens here; the flag change then
  // follows on the same connection.
  ASSERT_TRUE(push_pending_changes(remote.connection, p::account, local.store));
  local.change(inbox, 1, {.flagged = true});
  ASSERT_TRUE(push_pending_changes(remote.connection, p::account, local.store));
  EXPECT_THAT(remote.flags("INBOX", 1), HasSubstr("\\Flagged"));
  EXPECT_THAT(remote.flags("Sent", 1), ::testing::Not(HasSubstr("\\Flagged")));
}

// Dovecot's quota lets the user keep 40 messages; the 41st copy is not
// taken, five times over, until a restart and some room let it in.
TEST(FlushOutbox, NotTakenEndsTheFlushAndParksAfterFiveThenARestartTriesAgain) {
  p::Remote remote(o::profile_dovecot(t::CapabilityProfile::full));
  std::vector<std::string> filler;
  // The quota covers the user's folders together, so messages in INBOX use up the room that Sent
  // would need.
  for (int i = 0; i < o::quota_messages; ++i) filler.push_back(t::test_message("fill " + std::to_string(i)));
  o::fill_mailbox(remote.server.imap_port(), remote.user, "INBOX", filler);
  p::Local local;
  // The start-up drops the copies of accounts it does not know.
  ASSERT_TRUE(store_save_account(*local.store.lock(), p::account, AccountConfig{.email = "me@example.org"}));
  local.copy("Sent", sent_message("<full@x>"));
  local.copy("Sent", sent_message("<waits@x>"));

  // Expected after each failure of a copy until the one that parks it.
  const std::string yet =
      "A message was sent, but its copy could not be put in Sent yet. The server did not take the copy. It is "
      "kept and tried again with the next sync.";
  // One flush that must stop at a single failure with a single notice. n is the failure count of
  // the copy whose turn it is; copy only labels the trace, as the notice does not tell the two
  // apart.
  const auto flush = [&](const std::string& error, int copy, int n) {
    SCOPED_TRACE("try " + std::to_string(n) + " of copy " + std::to_string(copy));
    ::testing::internal::CaptureStderr();
    auto flushed = flush_outbox(remote.connection, p::account, local.store);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), error);
    EXPECT_EQ(lines_of(log), std::vector<std::string>{"pelgo-mail: a1: a sent message could not be copied to Sent (try " +
                                                      std::to_string(n) + "): The server did not take the copy."});
  };
  flush(yet, 1, 1);
  // A row reads id, tries, failures, parked, last failure. The second copy is untouched, because a
  // copy that is not taken ends the flush.
  EXPECT_THAT(local.outbox(), ElementsAre("1|1|1|0|The server did not take the copy.", "2|0|0|0|"));
  flush(yet, 2, 1);  // the copy that never failed goes first
  // Both copies have failed now, and the first takes each turn again even with more failures than
  // the second: only never having failed puts a copy ahead.
  for (int n = 2; n <= 4; ++n) flush(yet, 1, n);
  // The fifth failure reaches the limit for a copy not taken, so the copy is parked and the
  // sentence now speaks of the next start instead of the next sync.
  flush("A message was sent, but its copy could not be put in Sent after 5 tries. The server did not take the copy. "
        "The copy is kept and tried again the next time Mail starts.",
        1, 5);
  EXPECT_THAT(local.outbox(), ElementsAre("1|5|5|1|The server did not take the copy.",
                                          "2|1|1|0|The server did not take the copy."));

  ASSERT_EQ(remote.server.doveadm({"expunge", "-u", remote.user, "mailbox", "INBOX", "all"}), 0);
  // Room alone would not be enough: a parked copy is not offered again before a start, so without
  // this only <waits@x> would go out.
  local.restart();
  auto flushed = flush_outbox(remote.connection, p::account, local.store);
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_THAT(local.outbox(), IsEmpty());
  EXPECT_THAT(remote.message_ids("Sent"), ElementsAre("<full@x>", "<waits@x>"));
}

// ---- What Dovecot will not do on demand --------------------------------------

// One APPEND of `bytes` to the quoted path, answered with `answer`.
std::vector<t::ScriptStep> append_answered(int tag, const std::string& path, const std::string& bytes,
                                           const std::string& answer) {
  const std::string a = "a" + std::to_string(tag);
  // The client announces the size and waits for the "+" line, then sends exactly that many bytes.
  // The line end that closes the command comes after them and is read separately.
  return {t::expect(a + " APPEND " + path + " (\\Seen) {" + std::to_string(bytes.size()) + "}"), t::say("+ go"),
          t::read_bytes(bytes.size()), t::read_line(), t::say(a + " " + answer)};
}

// The two answers stand for the two kinds of failure that the flush goes on past, one with a limit
// of 5 and one with 10. That is why each flush here succeeds although its copy was not stored.
TEST(FlushOutboxScripted, RefusedFiveTimesOrPutOffTenTimesParksTheCopy) {
  struct Case {
    std::string answer;
    int limit;
  };
  const Case cases[] = {{"NO [CANNOT] not here", 5}, {"NO [INUSE] busy, try again", 10}};
  // Later tries of a copy with an id would search for it first; without one, each round is a
  // single APPEND and the script stays regular.
  const std::string bytes = sent_message(std::nullopt, "No id, so never looked for");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::vector<t::ScriptStep> script = p::signed_in_script();
    // The first append carries tag a3, hence n + 2: the fifth round is a7 and the tenth a12.
    for (int n = 1; n <= c.limit; ++n) {
      auto round = append_answered(n + 2, "Sent", bytes, c.answer);
      script.insert(script.end(), round.begin(), round.end());
    }
    t::ScriptedServer server(script);
    p::Local local;
    local.copy("Sent", bytes);
    WorkerConnection connection = p::scripted_connection(server);
    for (int n = 1; n <= c.limit; ++n) {
      SCOPED_TRACE(n);
      ::testing::internal::CaptureStderr();
      auto flushed = flush_outbox(connection, p::account, local.store);
      const auto log = lines_of(::testing::internal::GetCapturedStderr());
      ASSERT_TRUE(flushed) << flushed.error();  // the flush goes on past these
      EXPECT_TRUE(*flushed);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_THAT(log[0], ::testing::StartsWith("pelgo-mail: a1: a sent message could not be copied to Sent (try " +
                                                std::to_string(n) + "): "));
      const auto row = local.outbox();
      ASSERT_EQ(row.size(), 1u);
      // Each round adds one try and one failure, and only the last one parks: with a limit of 5
      // the rows start "1|1|1|0|" and end at "1|5|5|1|".
      EXPECT_THAT(row[0], ::testing::StartsWith("1|" + std::to_string(n) + "|" + std::to_string(n) + "|" +
                                                (n == c.limit ? "1" : "0") + "|"));
    }
    // Parked: nothing is waiting for this run any more.
    auto after = flush_outbox(connection, p::account, local.store);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
    EXPECT_TRUE(server.failures().empty());
  }
}

TEST(FlushOutboxScripted, ALostConnectionEndsTheFlushBeforeTheNextCopy) {
  const std::string first = sent_message(std::nullopt, "first");
  // The connection goes in the middle of the command, so the client gets no answer to its APPEND.
  t::ScriptedServer server(p::script_of({t::expect("a3 APPEND Sent (\\Seen) {"), t::drop()}));
  p::Local local;
  local.copy("Sent", first);
  local.copy("Sent", sent_message(std::nullopt, "second"));
  WorkerConnection connection = p::scripted_connection(server);
  ::testing::internal::CaptureStderr();
  auto flushed = flush_outbox(connection, p::account, local.store);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), sent_copy_failure_text("Sent", "The connection to the server was lost. Mail will try again.",
                                                    1, false));
  // The first copy has its try and its failure counted. The second still has none of either, so it
  // was never offered on the lost connection.
  EXPECT_THAT(local.outbox(), ElementsAre(::testing::StartsWith("1|1|1|0|"), "2|0|0|0|"));
  EXPECT_EQ(lines_of(log).size(), 1u);
}

// A path and server words with line breaks and other control characters
// still give one line each.
TEST(FlushOutboxScripted, NoticesStayOneLine) {
  const std::string path = "Sent\r\nfake: line\x1b[2J";
  const std::string bytes = sent_message(std::nullopt, "Odd");
  std::vector<t::ScriptStep> script = p::signed_in_script();
  // A quoted string cannot hold a line break, so the path goes out as a literal too: its size, the
  // go-ahead, its bytes. The same command then goes on with the flag and the size of the message,
  // the second literal.
  for (auto step : {t::expect("a3 APPEND {" + std::to_string(path.size()) + "}"), t::say("+ go"),
                    t::read_bytes(path.size()), t::expect(" (\\Seen) {" + std::to_string(bytes.size()) + "}"),
                    t::say("+ go"), t::read_bytes(bytes.size()), t::read_line(),
                    t::say_raw("a3 NO [CANNOT] no\x0b\x0c\x1b[31mway\r\n")})
    script.push_back(step);
  t::ScriptedServer server(script);
  p::Local local;
  local.copy(path, bytes);
  WorkerConnection connection = p::scripted_connection(server);
  ::testing::internal::CaptureStderr();
  auto flushed = flush_outbox(connection, p::account, local.store);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // A refusal does not end the flush, so the answer is a success and the failure shows only in the
  // notice.
  ASSERT_TRUE(flushed) << flushed.error();
  const auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  // The carriage return and the line feed each became a space, hence two of them between "Sent"
  // and "fake".
  EXPECT_THAT(lines[0], ::testing::StartsWith("pelgo-mail: a1: a sent message could not be copied to Sent  fake: line"));
  // char may be signed; without the cast a byte from 0x80 up would be negative and count as a
  // control character.
  for (char ch : lines[0]) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << int(ch);
  EXPECT_TRUE(server.failures().empty());
}

// The failure's words stand in the middle of the text, so they must end like a sentence or the
// next one would run into them. "!" and "?" count as stops too, and blanks around the words are
// cut: " Full? " gives "Full?".
TEST(SentCopyFailureText, AStopIsAddedOnlyWhenMissing) {
  const std::pair<std::string, std::string> cases[] = {
      {"No room", "No room."}, {"No room.", "No room."}, {"No room!", "No room!"}, {" Full? ", "Full?"}};
  for (const auto& [given, said] : cases)
    EXPECT_EQ(sent_copy_failure_text("Sent", given, 2, false),
              "A message was sent, but its copy could not be put in Sent yet. " + said +
                  " It is kept and tried again with the next sync.");
}

}  // namespace
}  // namespace pelgo
