#include "service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "service/service_testing.h"
#include "support/debug_notices.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

ServiceOptions quick_options(const std::filesystem::path& folder) {
  ServiceOptions options;
  // Short, so that a test of a silent worker times out quickly. Tests that must tell a prompt
  // answer from a timeout raise it.
  options.reply_wait = 300ms;
  options.secrets = secret_store_build(folder, nullptr);
  return options;
}

std::shared_ptr<Service> open_or_die(const std::filesystem::path& folder, ServiceOptions options) {
  auto service = service_open(folder, [](const Json&) {}, std::move(options));
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded and null
  // returned; callers assert on the pointer before using it.
  if (!service) ADD_FAILURE() << service.error();
  return service ? *service : nullptr;
}

TEST(ServiceOpen, FirstStartMakesTheFolderTheStoreAndTheSeededView) {
  testing::TempDir dir;
  // Two levels below the temporary folder, so opening has to create the parent as well.
  const auto folder = dir / "data" / "com.pelgoworks.mail";
  {
    // The block releases the lock and then the service before the same folder is opened again
    // below.
    auto service = open_or_die(folder, quick_options(dir.path()));
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->workers.lock()->empty());
    auto db = service->store->lock();
    EXPECT_EQ(store_views(*db).value(),
              (std::vector<View>{{.id = "v-newsletters", .name = "Newsletters", .icon = "newsletter",
                                  .color = std::nullopt, .query = "is:list"}}));
    EXPECT_TRUE(store_has_setting(*db, "_views_seeded").value());
    EXPECT_EQ(store_settings(*db).value(), Json::object());  // the mark is internal
    // Only the view is deleted. The mark stays behind, and it is what keeps the second opening
    // from seeding again.
    EXPECT_TRUE(store_delete_view(*db, "v-newsletters"));
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "mail.sqlite3"));
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 lets the owner in and
  // nobody else.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Once deleted, the view stays deleted.
  auto again = open_or_die(folder, quick_options(dir.path()));
  ASSERT_TRUE(again);
  EXPECT_TRUE(store_views(*again->store->lock()).value().empty());
}

// The first folder cannot be made because its parent is a plain file. The second exists already,
// so opening gets as far as the store, where 4096 bytes of J are not an SQLite header.
TEST(ServiceOpen, FailuresAnswerTheirSentencesAndOpenNoStore) {
  testing::TempDir dir;
  std::ofstream(dir / "plain-file") << "x";
  const auto blocked = dir / "plain-file" / "data";
  auto refused = service_open(blocked, [](const Json&) {}, quick_options(dir.path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not create " + blocked.string() + ": Not a directory");

  const auto broken = dir / "broken";
  std::filesystem::create_directory(broken);
  std::ofstream(broken / "mail.sqlite3") << std::string(4096, 'J');
  auto unreadable = service_open(broken, [](const Json&) {}, quick_options(dir.path()));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "The local copy of your mail could not be read: file is not a database");
}

std::chrono::system_clock::time_point at(std::chrono::nanoseconds since_epoch) {
  // No cast is used, so this compiles only where the system clock counts in nanoseconds or finer.
  return std::chrono::system_clock::time_point(since_epoch);
}

// The last digit of one place is 35, "z", and 36 carries into a second place as "10". Zero and
// times before 1970 both leave the bare "a".
TEST(AccountId, LowerCaseBase36OfTheNanoseconds) {
  struct Case {
    std::chrono::nanoseconds since;
    std::string id;
  };
  const Case cases[] = {
      {-1s, "a"},  // before 1970
      {0ns, "a"},
      {35ns, "az"},
      {36ns, "a10"},
      {1700000000123456789ns, "acwyvpeni7w9h"},  // digits from bc, obase=36
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(new_account_id([&] { return at(c.since); }), c.id);
  }
  const std::string first = new_account_id();
  // Ids differ only as far as the clock has moved, so the pause makes sure of two different
  // readings.
  std::this_thread::sleep_for(2ms);
  const std::string second = new_account_id();
  EXPECT_NE(first, second);
  for (const auto& id : {first, second}) {
    EXPECT_THAT(id, ::testing::MatchesRegex("a[0-9a-z]+"));
  }
}

TEST(LocalCopyError, WrapsTheStoreWords) {
  EXPECT_EQ(local_copy_error("disk I/O error"), "The local copy of your mail could not be read: disk I/O error");
  // A write says so, as a whole sentence whatever the engine's words.
  EXPECT_EQ(local_change_error("database or disk is full"),
            "A change to the local copy of your mail could not be saved: database or disk is full.");
  // The trailing space goes and the full stop is not doubled.
  EXPECT_EQ(local_change_error("Refused. "), "A change to the local copy of your mail could not be saved: Refused.");
  EXPECT_EQ(local_change_error(""), "A change to the local copy of your mail could not be saved.");
}

class SendToWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    service = open_or_die(dir.path() / "data", quick_options(dir.path()));
    ASSERT_TRUE(service);
  }
  // The threads must be gone before the temporary folder is removed, and they end only once the
  // service has told them to.
  void TearDown() override {
    service.reset();
    EXPECT_TRUE(wait_for_service_threads(10s));
  }

  // Sends a fetch and keeps only its outcome: the bytes are dropped, the error sentence is passed
  // on. An account without a usable worker fails at the send, before any waiting.
  Status fetch(const std::string& account) {
    auto got = ask_worker<std::string>(*service, account, [](Reply<Result<std::string>> reply) {
      return FetchMessage{.path = "INBOX", .uid = 1, .reply = std::move(reply)};
    });
    if (!got) return fail(got.error());
    return {};
  }

  testing::TempDir dir;
  std::shared_ptr<Service> service;
};

TEST_F(SendToWorker, AnswersWhyNoWorkerTookTheCommand) {
  // An account without a worker but with a recorded error answers with that error in place of the
  // general "not connected" sentence.
  service->account_errors->lock()->emplace("a-err", "imap.example.com refused the user name or password.");
  {
    // A worker whose thread has ended: its channel's receiver is gone.
    auto [sender, receiver] = make_channel<WorkerCommand>();
    // Only the sender goes into the table. The receiver is destroyed at the end of this block,
    // which closes the channel, so the entry is found but sending to it fails.
    service->workers.lock()->emplace("a-ended", AccountWorker{.sender = std::move(sender)});
  }
  struct Case {
    std::string account;
    std::string sentence;
  };
  const Case cases[] = {
      {"a-unknown", "That account is not connected."},
      {"a-err", "imap.example.com refused the user name or password."},
      {"a-ended", "That account's connection has stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    auto sent = send_to_worker(*service, c.account, Sync{});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.sentence);
    // The same sentence has to come back through ask_worker, which returns the send's error
    // without waiting for a reply.
    auto asked = fetch(c.account);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), c.sentence);
  }
}

// The first ask gives up after 300 ms while its worker is still held. Released, the worker answers
// "late" to a receiver that is gone, then takes the second command. The second ask must get
// "fresh": each ask has a reply channel of its own, so an old answer cannot be mistaken for a new
// one.
TEST_F(SendToWorker, SilentWorkerTimesOutAndItsLateAnswerIsDropped) {
  std::promise<void> go;
  // A shared future can be copied into the handler and waited on again; once the promise is set,
  // each later wait returns at once.
  auto released = go.get_future().share();
  std::atomic<int> answered = 0;
  testing::put_stand_in_worker(*service, "a1", [&, released](WorkerCommand command) {
    const bool first = answered == 0;
    if (first) released.wait();  // the first answer comes after its sender gave up
    auto& fetch = std::get<FetchMessage>(command);
    std::string bytes = first ? "late" : "fresh";
    // Counted before answering, so the count is already 2 when the second ask returns.
    ++answered;
    answer_command(std::move(fetch), bytes);
  });

  auto first = ask_worker<std::string>(*service, "a1", [](Reply<Result<std::string>> reply) {
    return FetchMessage{.path = "INBOX", .uid = 1, .reply = std::move(reply)};
  });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "The server took too long to answer.");
  go.set_value();

  auto second = ask_worker<std::string>(*service, "a1", [](Reply<Result<std::string>> reply) {
    return FetchMessage{.path = "INBOX", .uid = 2, .reply = std::move(reply)};
  });
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "fresh");
  EXPECT_EQ(answered, 2);
}

// Sync holds the worker while Stop and then the fetch queue up. Once released, the worker ends at
// Stop and the fetch is dropped with its reply sender, which wakes the waiting side at once. The
// sentence is the same as for a timeout, so only the elapsed time tells the two apart.
TEST_F(SendToWorker, CommandQueuedBehindStopGivesUpAtOnce) {
  auto options = quick_options(dir.path());
  // Far above the 30 s allowed below, so a wait that ran to its limit would fail the test.
  options.reply_wait = 60s;
  // Replaces the service that SetUp opened, which is released here; the new one gets a folder of
  // its own.
  service = open_or_die(dir.path() / "other", options);
  std::promise<void> go;
  auto released = go.get_future().share();
  testing::put_stand_in_worker(*service, "a1", [released](WorkerCommand) { released.wait(); });

  ASSERT_TRUE(send_to_worker(*service, "a1", Sync{}));  // keeps the worker busy
  ASSERT_TRUE(send_to_worker(*service, "a1", Stop{}));
  auto [reply, answer] = make_reply<Result<std::string>>();
  // Queued before the worker is released, which guarantees its place behind Stop.
  ASSERT_TRUE(send_to_worker(*service, "a1", FetchMessage{.path = "INBOX", .uid = 1, .reply = std::move(reply)}));
  const auto start = std::chrono::steady_clock::now();
  go.set_value();
  auto asked = await_reply(answer, service->options->reply_wait);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), "The server took too long to answer.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(SendToWorker, BarrierIsAnsweredAfterWhatWasQueuedBeforeIt) {
  std::vector<std::string> done;
  std::mutex mu;
  std::vector<std::string> appended;
  testing::put_stand_in_worker(*service, "a1", [&](WorkerCommand command) {
    std::string what = std::visit(
        [&](auto& c) -> std::string {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, PushPending>) {
            // Slows the first command, so a barrier that overtook the queue would be answered
            // before "push" was noted.
            std::this_thread::sleep_for(50ms);
            return "push";
          } else if constexpr (std::is_same_v<C, Append>) {
            appended.push_back(c.message);
            return "append";
          } else if constexpr (std::is_same_v<C, Barrier>) {
            return "barrier";
          } else if constexpr (std::is_same_v<C, StoreFlags>) {
            return "flags";
          } else {
            return "other";
          }
        },
        command);
    {
      // Noted before the command is answered, so "barrier" is already in the list when
      // wait_for_barrier returns.
      std::lock_guard lock(mu);
      done.push_back(what);
    }
    answer_command(std::move(command), std::string());
  });

  ASSERT_TRUE(send_to_worker(*service, "a1", PushPending{}));
  // No reply channel is given, so success here means only that the command was queued; the barrier
  // shows when it has been carried out.
  ASSERT_TRUE(send_to_worker(*service, "a1", Append{.path = "Drafts", .message = "bytes", .draft = true}));
  auto barrier = wait_for_barrier(*service, "a1", 60s);
  ASSERT_TRUE(barrier) << barrier.error();
  std::lock_guard lock(mu);
  EXPECT_EQ(done, (std::vector<std::string>{"push", "append", "barrier"}));
  EXPECT_EQ(appended, std::vector<std::string>{"bytes"});  // carried out, its outcome dropped
}

// A long wait names what it waits on in one debug notice and goes on: the
// store lock that another holds, an account's worker that has not answered.
TEST_F(SendToWorker, ALongWaitNamesWhatItWaitsOn) {
  // Lowers the time before a notice to 20 ms, well inside the 300 ms reply wait.
  testing::DebugNotices notices(20ms);
  std::thread waiter;
  bool noted = false;
  {
    auto held = service->store->lock();
    // Blocks on the lock held by this block, and lets go of it at once when it finally gets it.
    waiter = std::thread([&] { (void)service->store->lock(); });
    noted = testing::wait_until([&] { return notices.count("still waiting for the store lock after 20 ms") > 0; },
                                20s);
  }
  // Joined only after the block has released the lock; joining inside it would wait forever.
  waiter.join();
  EXPECT_TRUE(noted) << "waited 20 s for the notice of the store lock; standard error: " << notices.text();
  EXPECT_EQ(notices.count("still waiting for the store lock"), 1u);

  std::promise<void> go;
  auto released = go.get_future().share();
  testing::put_stand_in_worker(*service, "a1", [released](WorkerCommand) { released.wait(); });
  // The wait runs in two parts: 20 ms, then the notice, then the remaining 280 ms, and only then
  // the timeout sentence. Hence exactly one notice for one ask.
  EXPECT_EQ(fetch("a1").error(), "The server took too long to answer.");
  // Lets the worker leave its command, so that TearDown can see its thread end.
  go.set_value();
  EXPECT_EQ(notices.count("pelgo-mail: service_test: still waiting for the answer of account a1's worker after 20 ms"),
            1u)
      << notices.text();
}

TEST(ServiceRelease, StopsEveryWorkerWithoutWaitingForAny) {
  testing::TempDir dir;
  auto service = open_or_die(dir.path() / "data", quick_options(dir.path()));
  ASSERT_TRUE(service);
  std::promise<void> go;
  auto released = go.get_future().share();
  // Can be set only once, which holds because Sync is the one command handed to this handler.
  std::promise<void> stuck_started;
  std::atomic<int> free_saw_stop = 0;

  auto stuck = testing::put_stand_in_worker(*service, "a-stuck", [&, released](WorkerCommand) {
    stuck_started.set_value();
    released.wait();
  });
  // The free worker sees Stop itself, so it has its own loop.
  auto [sender, receiver] = make_channel<WorkerCommand>();
  auto free_thread = start_service_thread("mail-a-free", [&, receiver = std::move(receiver)]() mutable {
    for (;;) {
      auto command = receiver.receive();
      if (!command) return;
      if (std::holds_alternative<Stop>(*command)) {
        ++free_saw_stop;
        return;
      }
    }
  });
  ASSERT_TRUE(free_thread);
  service->workers.lock()->emplace("a-free", AccountWorker{.sender = std::move(sender), .thread = *free_thread});
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  // The flags are shared pointers copied out beforehand, as the table itself goes away with the
  // service.
  for (auto& [id, worker] : *service->workers.lock()) flags.push_back(worker.stop);

  ASSERT_TRUE(send_to_worker(*service, "a-stuck", Sync{}));
  // Makes sure the worker is inside its command before the service is released; otherwise the
  // release might not meet a busy worker at all.
  stuck_started.get_future().wait();

  // Expiry after the reset shows that no worker or other holder keeps a reference to the service.
  std::weak_ptr<Service> watch = service;
  service.reset();  // returns although a-stuck is inside a command
  EXPECT_TRUE(watch.expired());
  for (const auto& flag : flags) EXPECT_TRUE(flag->load());
  EXPECT_TRUE(free_thread->wait_for(10s));
  EXPECT_EQ(free_saw_stop, 1);
  // Still running after the reset, which shows that the release did not wait for it.
  EXPECT_FALSE(stuck.ended());

  // Frees the handler, after which the worker reaches the Stop that was queued behind Sync and
  // ends.
  go.set_value();
  EXPECT_TRUE(wait_for_service_threads(10s));
  EXPECT_TRUE(stuck.ended());
}

// Linux allows thread names of 15 bytes and a closing null, so "mail-a1234567890abcdef" becomes
// "mail-a123456789". The line on standard error still carries the full name.
TEST(ServiceThreads, NamedCutToFifteenBytesAndFaultsStayInside) {
  std::promise<std::string> seen;
  auto thread = start_service_thread("mail-a1234567890abcdef", [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.set_value(name);
  });
  ASSERT_TRUE(thread);
  EXPECT_EQ(seen.get_future().get(), "mail-a123456789");

  ::testing::internal::CaptureStderr();
  auto failing = start_service_thread("idle-a1234567890abcdef", [] {
    Guarded<int> lock;
    try {
      // The exception destroys this guard while unwinding, which poisons the lock. The next lock
      // call is outside the try block, so its exception leaves the body and is reported by the
      // thread's own wrapper.
      auto held = lock.lock();
      throw std::runtime_error("half-done");
    } catch (const std::runtime_error&) {
    }
    (void)lock.lock();  // poisoned: throws out of the body
  });
  ASSERT_TRUE(failing);
  // The report is written on the other thread, so it has to end before the captured text is read.
  EXPECT_TRUE(failing->wait_for(10s));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "pelgo-mail: idle-a1234567890abcdef: poisoned lock: another task failed inside\n");
}

}  // namespace
}  // namespace pelgo
