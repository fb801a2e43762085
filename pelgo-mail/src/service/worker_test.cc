#include "service/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <mutex>
#include <sstream>

#include <sqlite3.h>
#include <unistd.h>

#include "service/service_testing.h"
#include "service/sync.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const ImapTimeouts quick{.connect = 5000ms, .sign_in = 5000ms, .write = 5000ms, .command = 5000ms};

class Worker : public ::testing::Test {
 protected:
  void SetUp() override { open({}); }
  void TearDown() override {
    service.reset();
    EXPECT_TRUE(wait_for_service_threads(20s));
  }

  void open(std::chrono::milliseconds period) {
    ServiceOptions options;
    options.reply_wait = 10s;
    if (period.count() > 0) options.imap_period = period;
    options.imap = quick;
    options.watchers = false;
    options.secrets = secret_store_build(dir.path(), nullptr);
    service.reset();
    auto opened = service_open(
        dir.path() / "data", [this](const Json& change) { changes.lock()->push_back(change); }, options);
    ASSERT_TRUE(opened) << opened.error();
    service = *opened;
  }

  // A fresh Dovecot user as a password account whose password is stored.
  AccountConfig fresh_account(const std::string& id, const std::string& base) {
    auto& dovecot = testing::shared_dovecot();
    user = dovecot.add_user(base, base + "-pw");
    EXPECT_TRUE(secret_set(service->credentials->secrets, id, base + "-pw", false));
    return AccountConfig{.email = user, .backend = "imap", .imap = {"127.0.0.1", dovecot.imap_port(), "none"}};
  }

  Status barrier(const std::string& id) {
    return wait_for_barrier(*service, id, 60s);
  }

  std::vector<std::string> stored_paths(const std::string& id) {
    auto db = service->store->lock();
    std::vector<std::string> paths;
    for (const Folder& f : store_folders(*db, id).value_or(std::vector<Folder>{})) paths.push_back(f.path);
    return paths;
  }

  // Kicks the user's connections and waits until Dovecot has closed them.
  void cut_connections() {
    auto& dovecot = testing::shared_dovecot();
    const auto connected = [&] {
      std::string who;
      return dovecot.doveadm({"who", user}, &who) == 0 && who.find(user) != std::string::npos;
    };
    ASSERT_TRUE(connected()) << "doveadm who does not list the worker's connection";
    dovecot.kick(user);
    ASSERT_TRUE(testing::wait_until([&] { return !connected(); }, 10s));
  }

  int count_changes(const Json& change) {
    auto held = changes.lock();
    return static_cast<int>(std::count(held->begin(), held->end(), change));
  }

  testing::TempDir dir;
  std::shared_ptr<Service> service;
  Guarded<std::vector<Json>> changes;
  std::string user;
};

TEST_F(Worker, OpeningStartsAWorkerPerStoredAccountThatSyncsAtOnce) {
  const auto one = fresh_account("a1", "wk-open-one");
  const std::string first_user = user;
  const auto two = fresh_account("a2", "wk-open-two");
  {
    auto db = service->store->lock();
    ASSERT_TRUE(store_save_account(*db, "a1", one));
    ASSERT_TRUE(store_save_account(*db, "a2", two));
  }
  open({});
  EXPECT_EQ(service->workers.lock()->size(), 2u);
  for (const char* id : {"a1", "a2"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(barrier(id));  // behind the first full pass
    EXPECT_THAT(stored_paths(id), ::testing::IsSupersetOf({"INBOX", "Sent", "Drafts", "Archive", "Trash", "Junk"}));
  }
  EXPECT_EQ(count_changes(Json{{"account", "a1"}}), 1);  // its folders appeared
}

TEST_F(Worker, CommandsRunOnTheKeptConnectionAndARetryOnAFreshOne) {
  const auto config = fresh_account("a1", "wk-kept");
  auto& dovecot = testing::shared_dovecot();
  dovecot.deliver(user, "INBOX", testing::test_message("Kept"));
  ASSERT_TRUE(start_worker(*service, "a1", config));
  ASSERT_TRUE(barrier("a1"));

  auto raw = ask_worker<std::string>(*service, "a1", [](Reply<Result<std::string>> reply) {
    return FetchMessage{.path = "INBOX", .uid = 1, .reply = std::move(reply)};
  });
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_THAT(*raw, HasSubstr("Subject: Kept"));

  // The kept connection is cut; a Sync fails on it once and runs again on
  // a fresh one, so nothing is recorded and the new folder is seen.
  cut_connections();
  dovecot.create_mailbox(user, "Projects");
  ASSERT_TRUE(send_to_worker(*service, "a1", Sync{}));
  ASSERT_TRUE(barrier("a1"));
  EXPECT_THAT(stored_paths("a1"), ::testing::Contains("Projects"));
  EXPECT_TRUE(service->account_errors->lock()->empty());

  // An append is checked first and carried out exactly once.
  cut_connections();
  auto appended = ask_worker<void>(*service, "a1", [](Reply<Status> reply) {
    return Append{.path = "Drafts", .message = testing::test_message("Draft"), .draft = true, .reply = std::move(reply)};
  });
  ASSERT_TRUE(appended) << appended.error();
  EXPECT_EQ(dovecot.uids(user, "Drafts").size(), 1u);

  auto created = ask_worker<void>(*service, "a1", [](Reply<Status> reply) {
    return CreateFolder{.path = "Sent", .reply = std::move(reply)};  // already there: fine
  });
  EXPECT_TRUE(created) << created.error();
  EXPECT_EQ(count_changes(Json{{"accounts", true}}), 0);
}

TEST_F(Worker, RecordedErrorChangesAreAnnouncedOnce) {
  auto config = fresh_account("a1", "wk-errors");
  ASSERT_TRUE(secret_delete(service->credentials->secrets, "a1"));
  ASSERT_TRUE(start_worker(*service, "a1", config));

  auto missing = barrier("a1");  // behind the first Sync, which fails the same way
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The password for this account is missing. Enter it again.");
  EXPECT_EQ(service->account_errors->lock()->at("a1"), missing.error());
  EXPECT_EQ(count_changes(Json{{"accounts", true}}), 1);

  ASSERT_TRUE(secret_set(service->credentials->secrets, "a1", "wk-errors-pw", false));
  ASSERT_TRUE(barrier("a1"));
  EXPECT_TRUE(service->account_errors->lock()->empty());
  EXPECT_EQ(count_changes(Json{{"accounts", true}}), 2);

  // With the worker gone the recorded error would answer; here the
  // account is fine, so it is the plain absence.
  stop_worker(*service, "a1");
  stop_worker(*service, "a1");  // nothing left to stop
  auto gone = sync_one_folder(*service, "a1", "INBOX");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "That account is not connected.");
}

TEST_F(Worker, UnreachableServerAnswersTheBarrierWithItsSentence) {
  ASSERT_TRUE(secret_set(service->credentials->secrets, "a1", "pw", false));
  const AccountConfig config{.email = "x@example.test", .backend = "imap",
                             .imap = {"127.0.0.1", testing::free_port(), "none"}};
  ASSERT_TRUE(start_worker(*service, "a1", config));
  auto first = barrier("a1");
  auto second = barrier("a1");
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error(), second.error());
  EXPECT_THAT(first.error(), HasSubstr("127.0.0.1"));
  EXPECT_EQ(count_changes(Json{{"accounts", true}}), 1);  // two equal failures, one change
}

TEST_F(Worker, ThunderbirdAccountAnswersEveryCommandWithTheBridgeSentence) {
  const AccountConfig config{.email = "t@example.test", .backend = "thunderbird", .thunderbird = "account1"};
  ASSERT_TRUE(start_worker(*service, "a1", config));
  const std::string sentence = "Connecting through Thunderbird is not available on this system yet.";
  auto fetched = ask_worker<std::string>(*service, "a1", [](Reply<Result<std::string>> reply) {
    return FetchMessage{.path = "INBOX", .uid = 1, .reply = std::move(reply)};
  });
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), sentence);
  auto saved = save_draft_through_bridge(*service, "a1", "id1", {}, Draft{.account = "a1"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), sentence);
  EXPECT_EQ(service->account_errors->lock()->at("a1"), sentence);
}

// How many of this process's threads have the name, and how many of them
// are asleep (blocked).
std::pair<int, int> threads_named(const std::string& name) {
  int all = 0, asleep = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string named;
    std::getline(comm, named);
    if (named != name) continue;
    ++all;
    std::ifstream stat(task.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto after_name = text.rfind(')');
    if (after_name != std::string::npos && after_name + 2 < text.size() && text[after_name + 2] == 'S') ++asleep;
  }
  return {all, asleep};
}

TEST_F(Worker, QuietPeriodStartsAFullPassAndCommandsPutItOff) {
  // The quiet period is long beside the 150 ms between commands, so a slow
  // machine stretching a sleep cannot open a gap the pass would use.
  open(2s);
  const auto config = fresh_account("a1", "wk-quiet");
  ASSERT_TRUE(start_worker(*service, "a1", config));
  ASSERT_TRUE(barrier("a1"));
  testing::shared_dovecot().create_mailbox(user, "Later");
  // A command every 150 ms keeps the full pass away.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(sync_one_folder(*service, "a1", "INBOX"));
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(barrier("a1"));
  EXPECT_THAT(stored_paths("a1"), ::testing::Not(::testing::Contains("Later")));
  EXPECT_TRUE(testing::wait_until(
      [&] {
        auto paths = stored_paths("a1");
        return std::find(paths.begin(), paths.end(), "Later") != paths.end();
      },
      10s));
}

TEST_F(Worker, ReplacementWaitsForTheStoppedThreadOfItsAccount) {
  std::promise<void> go;
  auto released = go.get_future().share();
  std::promise<void> busy;
  testing::put_stand_in_worker(*service, "a1", [&, released](WorkerCommand) {
    busy.set_value();
    released.wait();
  });
  ASSERT_TRUE(send_to_worker(*service, "a1", Sync{}));
  busy.get_future().wait();
  stop_worker(*service, "a1");

  // The new worker's first Sync would record the bridge sentence at once.
  const AccountConfig config{.email = "t@example.test", .backend = "thunderbird"};
  ASSERT_TRUE(start_worker(*service, "a1", config));
  // Both of the account's threads are there and asleep: the new one waits.
  ASSERT_TRUE(testing::wait_until([] { return threads_named("mail-a1") == std::pair{2, 2}; }, 30s))
      << "two threads of the account, both asleep";
  EXPECT_TRUE(service->account_errors->lock()->empty());
  go.set_value();
  EXPECT_TRUE(testing::wait_until([&] { return !service->account_errors->lock()->empty(); }, 10s));
}

class SyncPass : public Worker {
 protected:
  Result<ImapSession> session_for(const AccountConfig& config) {
    return connect_account(*service->credentials, "a1", config);
  }
};

TEST_F(SyncPass, FolderListIsWrittenAndFolderPassesFindTheirFolder) {
  const auto config = fresh_account("a1", "wk-pass");
  auto& dovecot = testing::shared_dovecot();
  dovecot.create_mailbox(user, "Old");
  auto session = session_for(config);
  ASSERT_TRUE(session) << session.error();
  WorkerConnection connection = std::move(*session);
  const ChangeNotifier notify = [this](const Json& change) { changes.lock()->push_back(change); };
  // A stored folder that the server names otherwise takes the server's
  // name and role.
  ASSERT_TRUE(store_upsert_folder(*service->store->lock(), "a1", "INBOX", "Post", std::nullopt));

  ASSERT_TRUE(sync_account(connection, "a1", *service->store, notify, std::nullopt));
  EXPECT_THAT(stored_paths("a1"), ::testing::Contains("Old"));
  EXPECT_EQ(count_changes(Json{{"account", "a1"}}), 1);
  const auto inbox = store_folder_by_path(*service->store->lock(), "a1", "INBOX").value().value();
  EXPECT_EQ(inbox.name, "Inbox");
  EXPECT_EQ(inbox.role, "inbox");

  // The same list again: no notification at all.
  changes.lock()->clear();
  ASSERT_TRUE(sync_account(connection, "a1", *service->store, notify, std::nullopt));
  EXPECT_TRUE(changes.lock()->empty());

  // A vanished folder goes; a folder pass finds a new one on the server.
  ASSERT_EQ(dovecot.doveadm({"mailbox", "delete", "-u", user, "Old"}), 0);
  dovecot.create_mailbox(user, "New");
  ASSERT_TRUE(sync_account(connection, "a1", *service->store, notify, "New"));
  EXPECT_THAT(stored_paths("a1"), ::testing::IsSupersetOf({"Old", "New"}));
  auto unknown = sync_account(connection, "a1", *service->store, notify, "Nowhere");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "That folder is not on the server.");
  ASSERT_TRUE(sync_account(connection, "a1", *service->store, notify, std::nullopt));
  EXPECT_THAT(stored_paths("a1"), ::testing::Not(::testing::Contains("Old")));
  EXPECT_THAT(stored_paths("a1"), ::testing::Not(::testing::Contains("Nowhere")));
  EXPECT_EQ(count_changes(Json{{"account", "a1"}}), 1);
}

// The folders SELECTed, in order, from a captured conversation trace.
std::vector<std::string> selected_in(const std::string& trace) {
  std::vector<std::string> out;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" SELECT ");
    if (line.find("C: ") == std::string::npos || at == std::string::npos) continue;
    std::string name = line.substr(at + 8);
    std::erase(name, '"');
    out.push_back(name);
  }
  return out;
}

TEST_F(SyncPass, RoleFoldersAreFetchedInOrderThenMoveDestinations) {
  const auto config = fresh_account("a1", "wk-order");
  auto& dovecot = testing::shared_dovecot();
  dovecot.create_mailbox(user, "Projects");
  for (const char* box : {"INBOX", "Junk", "Sent", "Projects", "Archive", "Drafts", "Trash"})
    dovecot.deliver(user, box, testing::test_message(std::string("In ") + box));
  testing::ScopedEnv debug("PELGO_MAIL_DEBUG", "1");  // read at sign-in
  auto session = session_for(config);
  ASSERT_TRUE(session) << session.error();
  WorkerConnection connection = std::move(*session);
  const ChangeNotifier notify = [this](const Json& change) { changes.lock()->push_back(change); };

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(sync_account(connection, "a1", *service->store, notify, std::nullopt));
  EXPECT_EQ(selected_in(::testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"INBOX", "Sent", "Drafts", "Archive", "Trash", "Junk"}));
  const Json changed{{"account", "a1"}};
  EXPECT_EQ(count_changes(changed), 6);  // every role folder had news

  // A message moved into the folder without a role brings it in, last.
  {
    auto db = service->store->lock();
    auto inbox = store_folder_by_path(*db, "a1", "INBOX").value().value();
    ASSERT_TRUE(store_queue_move(*db, "a1", inbox.id, 1, "INBOX", "Projects").value());
  }
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(sync_account(connection, "a1", *service->store, notify, std::nullopt));
  const auto second = selected_in(::testing::internal::GetCapturedStderr());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back(), "Projects");
  EXPECT_EQ(dovecot.uids(user, "Projects").size(), 2u);
  auto db = service->store->lock();
  auto projects = store_folder_by_path(*db, "a1", "Projects").value().value();
  EXPECT_EQ(store_folder_flags(*db, projects.id).value().size(), 2u);
}

// A second connection to the store file, for triggers a broken or busy
// store would show.
struct StoreSide {
  explicit StoreSide(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  }
  ~StoreSide() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
  int count(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    const int n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  }
  sqlite3* db = nullptr;
};

// The session's protocol trace, sent to a file of its own while it lives
// and readable at any moment. A folder counts as fetched from the moment
// its SELECT is answered: the commands of the next one may already be on
// their way then.
class LiveTrace {
 public:
  LiveTrace() {
    fd_ = mkstemp(name_);
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~LiveTrace() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
    unlink(name_);
  }
  int selects() {
    std::fflush(stderr);
    std::ifstream in(name_);
    int answered = 0;
    for (std::string line; std::getline(in, line);)
      answered += line.starts_with("S: ") && line.find(" OK [READ-WRITE]") != std::string::npos;
    return answered;
  }

 private:
  char name_[32] = "/tmp/pelgo-trace-XXXXXX";
  int fd_ = -1;
  int saved_ = -1;
};

TEST_F(SyncPass, NotificationsComeInTheirPlaces) {
  const auto config = fresh_account("a1", "wk-notes");
  auto& dovecot = testing::shared_dovecot();
  auto session = session_for(config);
  ASSERT_TRUE(session) << session.error();
  WorkerConnection connection = std::move(*session);
  // The notifier reads how many folders the pass has fetched when it is
  // called.
  LiveTrace trace;
  std::get<ImapSession>(connection).client.set_trace(true);
  int before = 0;
  std::vector<std::pair<Json, int>> heard;
  const ChangeNotifier notify = [&](const Json& change) { heard.emplace_back(change, trace.selects() - before); };
  ASSERT_TRUE(sync_account(connection, "a1", *service->store, notify, std::nullopt));
  heard.clear();

  // A new folder without news is told once the first fetched folder is
  // stored, which is done while the second is fetched: before the third's
  // answers are read.
  dovecot.create_mailbox(user, "Projects");
  before = trace.selects();
  ASSERT_TRUE(sync_account(connection, "a1", *service->store, notify, std::nullopt));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard.front().first, (Json{{"account", "a1"}}));
  EXPECT_GE(heard.front().second, 1);
  EXPECT_LE(heard.front().second, 2);

  // Waiting copies are told before any fetch, even when every copy lands.
  heard.clear();
  ASSERT_TRUE(store_outbox_add(*service->store->lock(), "a1", "Sent", testing::test_message("Copy")));
  before = trace.selects();
  ASSERT_TRUE(sync_account(connection, "a1", *service->store, notify, std::nullopt));
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), (std::pair<Json, int>{Json{{"accounts", true}}, 0}));
  EXPECT_EQ(dovecot.uids(user, "Sent").size(), 1u);
  std::get<ImapSession>(connection).client.set_trace(false);
}

TEST_F(SyncPass, FolderPassOfAStoredFolderListsNothing) {
  const auto config = fresh_account("a1", "wk-nolist");
  auto session = session_for(config);
  ASSERT_TRUE(session) << session.error();
  WorkerConnection connection = std::move(*session);
  const ChangeNotifier notify = [](const Json&) {};
  ASSERT_TRUE(sync_account(connection, "a1", *service->store, notify, std::nullopt));
  ::testing::internal::CaptureStderr();
  std::get<ImapSession>(connection).client.set_trace(true);
  ASSERT_TRUE(sync_account(connection, "a1", *service->store, notify, "Trash"));
  std::get<ImapSession>(connection).client.set_trace(false);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(trace, HasSubstr("SELECT Trash"));
  EXPECT_THAT(trace, ::testing::Not(HasSubstr(" LIST ")));
}

TEST_F(SyncPass, AnErrorInTheThirdFolderLeavesTheFirstTwoFetched) {
  const auto config = fresh_account("a1", "wk-third");
  auto& dovecot = testing::shared_dovecot();
  for (const char* box : {"INBOX", "Sent", "Drafts", "Archive"})
    dovecot.deliver(user, box, testing::test_message(std::string("In ") + box));
  auto session = session_for(config);
  ASSERT_TRUE(session) << session.error();
  WorkerConnection connection = std::move(*session);
  StoreSide side(dir.path() / "data" / std::string(store_file_name));
  side.exec("CREATE TRIGGER no_drafts BEFORE INSERT ON message WHEN NEW.folder = (SELECT id FROM folder "
            "WHERE path = 'Drafts') BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;");
  auto pass = sync_account(connection, "a1", *service->store, [](const Json&) {}, std::nullopt);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error(), "A change to the local copy of your mail could not be saved: the disk is full.");
  const auto stored = [&](const char* path) {
    return side.count(std::string("SELECT COUNT(*) FROM message JOIN folder ON folder.id = message.folder WHERE "
                                  "folder.path = '") + path + "'");
  };
  EXPECT_EQ(stored("INBOX"), 1);
  EXPECT_EQ(stored("Sent"), 1);
  EXPECT_EQ(stored("Drafts"), 0);
  EXPECT_EQ(stored("Archive"), 0);  // left for the next pass
}

}  // namespace
}  // namespace pelgo
