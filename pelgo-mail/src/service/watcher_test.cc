/*
 * Tests idle_watch against a scripted IMAP server that fixes the exact order of commands, a
 * listener that drops connections, and a real Dovecot. WatcherRun puts the watcher on its own
 * thread and keeps the receiving end of its channel, so a test can count each SyncFolder or Sync
 * it sends. The Watched tests run the watcher beside a real worker and look at the store instead,
 * and the last one drives a separate process. The Dovecots are static and outlive single tests, so
 * each test adds a user of its own. Before a kick or a quiet check, tests wait until the session
 * shows as being in IDLE.
 */
#include "service/watcher.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "service/worker.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
namespace t = pelgo::testing;
using ::testing::HasSubstr;
using ::testing::Not;

const ImapTimeouts quick{.connect = 5000ms, .sign_in = 5000ms, .write = 5000ms, .command = 5000ms};

// A Dovecot whose process titles show each session's command, so a test
// can tell when a session waits in IDLE; refusals come back at once.
t::Dovecot& titled_dovecot(t::CapabilityProfile profile = t::CapabilityProfile::full) {
  // auth_failure_delay covers a single refusal; mode 0 on the anvil listener turns off the penalty
  // that grows with repeated failures from one address. All tests here connect from loopback, so
  // such a penalty would carry over from one to another.
  const auto options = [](t::CapabilityProfile p) {
    return t::DovecotOptions{.capabilities = p,
                             .extra_config = "verbose_proctitle = yes\nauth_failure_delay = 0\n"
                                             "service anvil {\n  unix_listener anvil-auth-penalty {\n"
                                             "    mode = 0\n  }\n}\n"};
  };
  // Each server starts on first use and then serves the whole process, so the no_idle one costs
  // nothing unless a test asks for it.
  static t::Dovecot full(options(t::CapabilityProfile::full));
  if (profile == t::CapabilityProfile::full) return full;
  static t::Dovecot no_idle(options(t::CapabilityProfile::no_idle));
  return no_idle;
}

// A file that does not exist yet reads as an empty string, so callers can poll a log before it has
// been created.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using t::sessions_in_idle;

// Matches do not overlap: "aa" is found twice in "aaaa". The word must not be empty, or the search
// would find the same place forever.
int count_of(const std::string& text, const std::string& word) {
  int n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// The number of the user's connections that `doveadm who` lists.
int sessions_of(const t::Dovecot& dovecot, const std::string& user) {
  // A failing doveadm gives -1 rather than 0, so a test that waits for the last session to go
  // cannot take a failed call for success. The space after the name keeps it from matching the
  // start of a longer one.
  std::string out;
  if (dovecot.doveadm({"who", "-1", user}, &out) != 0) return -1;
  return count_of(out, user + " ");
}

// Failed connections pause for 50, 100 and then 200 ms. idle_wait is the ordinary length of a
// wait; idle_news_wait is the shorter one that gathers a burst once something has arrived.
ServiceOptions short_timings() {
  ServiceOptions timings;
  timings.imap = quick;
  timings.idle_wait = 2000ms;
  timings.idle_news_wait = 300ms;
  timings.backoff_first = 50ms;
  timings.backoff_max = 200ms;
  timings.stop_poll = 20ms;
  return timings;
}

// idle_watch on a thread of its own, with a channel the test reads.
class WatcherRun {
 public:
  // With an inbox given, the store holds it under the role "inbox" before the watcher starts, and
  // the watcher selects that path. Without one the store has no folders and the watcher falls back
  // to INBOX.
  WatcherRun(AccountConfig config, const ServiceOptions& timings, std::optional<std::string> inbox = std::nullopt)
      : config_(std::move(config)), timings_(timings) {
    store_ = std::make_shared<Guarded<Store>>(store_open(dir_ / "mail.sqlite3").value());
    if (inbox) (void)store_upsert_folder(*store_->lock(), "a1", *inbox, "Inbox", "inbox");
    credentials_ = std::make_shared<CredentialState>(secret_store_build(dir_.path(), nullptr), system_clock_now(),
                                                     timings.imap);
    auto [sender, receiver] = make_channel<WorkerCommand>();
    receiver_ = std::move(receiver);
    sender_ = std::move(sender);
  }
  // Stops the thread even when a failed ASSERT leaves the test early: destroying a joinable
  // std::thread would end the whole process. The join also comes before any member is destroyed,
  // which matters because the watcher holds references to them.
  ~WatcherRun() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  CredentialState& credentials() { return *credentials_; }
  // Call it once per object, since ended_ can be fulfilled only a single time.
  void start() {
    thread_ = std::thread([this] {
      idle_watch("a1", config_, *credentials_, *store_, sender_, stop_, timings_);
      ended_.set_value();
    });
  }
  // True when the watcher ended within the limit after the stop flag.
  bool stop_and_wait(std::chrono::milliseconds limit) {
    stop_ = true;
    return ended(limit);
  }
  // wait_for leaves the future's result in place, so this can be asked repeatedly, as the
  // closed-channel test does.
  bool ended(std::chrono::milliseconds limit) { return ended_future_.wait_for(limit) == std::future_status::ready; }
  // The next command the watcher sent, waiting at most `limit`.
  std::optional<WorkerCommand> next(std::chrono::milliseconds limit) {
    // A timeout and a closed channel both come back as nullopt; tests that care about the
    // difference use ended().
    auto got = receiver_.receive_for(limit);
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  // Replacing the receiver destroys the old one, so the watcher's next send finds nobody at the
  // other end.
  void close_channel() { receiver_ = Receiver<WorkerCommand>(); }

 private:
  // Declared first and so destroyed last, after the store whose database file lies in it.
  t::TempDir dir_;
  AccountConfig config_;
  ServiceOptions timings_;
  std::shared_ptr<Guarded<Store>> store_;
  std::shared_ptr<CredentialState> credentials_;
  Sender<WorkerCommand> sender_;
  Receiver<WorkerCommand> receiver_;
  std::atomic<bool> stop_ = false;
  std::promise<void> ended_;
  // Must stay below ended_, because members are initialised in the order of their declaration.
  std::future<void> ended_future_ = ended_.get_future();
  std::thread thread_;
};

AccountConfig account_at(std::uint16_t port, const std::string& user) {
  return AccountConfig{.email = user + "@pelgo.test", .backend = "imap", .imap = {"127.0.0.1", port, "none"},
                       .user = user};
}

// Uses up tags a1 and a2, so the steps passed in must start at a3. The capability line names IDLE,
// without which the watcher would leave.
std::vector<t::ScriptStep> signed_in(std::vector<t::ScriptStep> then) {
  std::vector<t::ScriptStep> s{t::say("* OK hi"), t::expect("a1 LOGIN"), t::say("a1 OK"),
                               t::expect("a2 CAPABILITY"), t::say("* CAPABILITY IMAP4rev1 IDLE"), t::say("a2 OK")};
  s.insert(s.end(), then.begin(), then.end());
  return s;
}

// One SELECT and one IDLE wait, with tags n and n+1.
std::vector<t::ScriptStep> idle_wait(int n, const std::string& path, std::vector<t::ScriptStep> during) {
  // With n = 4 this expects a4 SELECT and a5 IDLE, so the next wait starts at 6. The lines in
  // `during` arrive after the continuation and before the client's DONE, the only time the server
  // may report news within an IDLE.
  const std::string select = "a" + std::to_string(n), idle = "a" + std::to_string(n + 1);
  std::vector<t::ScriptStep> s{t::expect(select + " SELECT " + path), t::say(select + " OK [READ-WRITE] ok"),
                               t::expect(idle + " IDLE"), t::say("+ idling")};
  s.insert(s.end(), during.begin(), during.end());
  s.push_back(t::expect("DONE"));
  s.push_back(t::say(idle + " OK IDLE done"));
  return s;
}

TEST(IdleWatcher, ABurstOfNewsThenAQuietWaitSendsOneSyncFolder) {
  struct Case {
    std::optional<std::string> stored_inbox;
    std::string watched;
  };
  for (const Case& c : {Case{"Posteingang", "Posteingang"}, Case{std::nullopt, "INBOX"}}) {
    SCOPED_TRACE(c.watched);
    // The a3 SELECT made on connecting leads to the first SyncFolder. It stands apart from the
    // SELECT that opens the first wait, a4.
    std::vector<t::ScriptStep> script{t::expect("a3 SELECT " + c.watched), t::say("a3 OK [READ-WRITE] ok")};
    // The waits under a5 and a7 each bring an EXISTS, so sending is put off. The one under a9
    // brings only a keep-alive, which counts as quiet, and the single SyncFolder for both messages
    // goes out then. The wait under a11 stays silent and is the long one.
    for (auto part : {idle_wait(4, c.watched, {t::say("* 1 EXISTS")}), idle_wait(6, c.watched, {t::say("* 2 EXISTS")}),
                      idle_wait(8, c.watched, {t::say("* OK Still here")}), idle_wait(10, c.watched, {})})
      script.insert(script.end(), part.begin(), part.end());
    script.push_back(t::expect("a12 LOGOUT"));
    script.push_back(t::say("* BYE"));
    script.push_back(t::say("a12 OK"));
    t::ScriptedServer server(signed_in(script));
    WatcherRun run(account_at(server.port(), "u"), short_timings(), c.stored_inbox);
    ASSERT_TRUE(secret_set(run.credentials().secrets, "a1", "p", false));
    run.start();

    // One for the inbox as it was found on connecting, one for the burst.
    for (int i = 0; i < 2; ++i) {
      auto sent = run.next(10s);
      ASSERT_TRUE(sent);
      ASSERT_TRUE(std::holds_alternative<SyncFolder>(*sent));
      EXPECT_EQ(std::get<SyncFolder>(*sent).path, c.watched);
    }
    // Stopped during the long wait that follows: it ends after that wait.
    ASSERT_TRUE(t::wait_until(
        [&] {
          // The stop flag must not be set before a11 is seen: the watcher looks at it between
          // waits, and an earlier stop would leave part of the script unplayed.
          const auto lines = server.received();
          return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("a11 IDLE"); });
        },
        10s));
    ASSERT_TRUE(run.stop_and_wait(10s));
    // An empty channel here shows that the burst was not announced twice and that the last quiet
    // wait sent nothing.
    EXPECT_FALSE(run.next(0ms));
    EXPECT_TRUE(server.wait_done());
  }
}

// Covers two things on one connection: a wait that holds only keep-alives sends nothing, and a
// session cut by the server is replaced without a stop or an error reaching the channel.
TEST(IdleWatcher, KeepAlivesAreNoNewsAndADroppedWaitReconnects) {
  t::Dovecot& dovecot = titled_dovecot();
  const std::string user = dovecot.add_user("watch-quiet", "quiet-pw");
  ServiceOptions timings = short_timings();
  timings.idle_wait = 1500ms;  // Dovecot sends "* OK Still here" every second
  WatcherRun run(account_at(dovecot.imap_port(), user), timings);
  ASSERT_TRUE(secret_set(run.credentials().secrets, "a1", "quiet-pw", false));
  // Each connection asks for the inbox once, as it was found.
  const auto expect_inbox_pass = [&] {
    auto sent = run.next(10s);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(std::holds_alternative<SyncFolder>(*sent));
    EXPECT_EQ(std::get<SyncFolder>(*sent).path, "INBOX");
  };
  run.start();
  expect_inbox_pass();
  ASSERT_TRUE(t::wait_until([&] { return sessions_in_idle(user) == 1; }, 10s));
  EXPECT_FALSE(run.next(4000ms));  // two and more quiet waits

  dovecot.kick(user);
  // Dovecot logs user=<name> at each sign-in, so a second match means that the watcher has come
  // back after the kick.
  ASSERT_TRUE(t::wait_until([&] { return count_of(read_file(dovecot.log_file()), "user=<" + user + ">") >= 2; }, 60s));
  expect_inbox_pass();
  ASSERT_TRUE(t::wait_until([&] { return sessions_in_idle(user) == 1; }, 10s));
  // The reconnection asks for one pass of the inbox and no more.
  EXPECT_FALSE(run.next(0ms));
  ASSERT_TRUE(run.stop_and_wait(10s));
  // The watcher's end must also close its session on the server, not just its thread.
  EXPECT_TRUE(t::wait_until([&] { return sessions_of(dovecot, user) == 0; }, 10s));
}

// Accepts and closes connections, keeping the time of each.
class ClosingListener {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // three calls are chained because each needs the one before it to have succeeded.
  ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no listener");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the socket down, and that is how this thread
        // ends.
        if (client < 0) return;
        {
          // The test polls times() while this thread is still adding to the list.
          std::lock_guard lock(mu_);
          times_.push_back(std::chrono::steady_clock::now());
        }
        ::close(client);
      }
    });
  }
  // Shutting down wakes the blocked accept. The descriptor is closed only after the join, so its
  // number cannot be given to another file while the thread may still use it.
  ~ClosingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, which the caller can index while more connections
    // arrive.
    return times_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

TEST(IdleWatcher, FailedConnectionsBackOffToTheCapAndAStopEndsThePause) {
  ClosingListener server;
  ServiceOptions timings = short_timings();
  timings.backoff_first = 100ms;
  timings.backoff_max = 400ms;
  WatcherRun run(account_at(server.port(), "u"), timings);
  ASSERT_TRUE(secret_set(run.credentials().secrets, "a1", "p", false));
  run.start();
  // Seven connections give the six gaps compared below.
  ASSERT_TRUE(t::wait_until([&] { return server.times().size() >= 7; }, 20s));
  const auto times = server.times();
  // The pause starts at 100 ms and doubles to 200 and 400, where the cap holds it.
  const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms, 400ms, 400ms, 400ms};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]);
    SCOPED_TRACE(i);
    EXPECT_GE(gap, expected[i] - 10ms);  // whole milliseconds, and the accept is not the connect
    // Without the cap the gap at index 3 would be 800 ms, which is just the limit checked here.
    // Earlier gaps have only a lower bound, as a slow machine may stretch them.
    if (i >= 3) {
      EXPECT_LT(gap, 2 * timings.backoff_max);  // no further doubling
    }
  }
  EXPECT_FALSE(run.next(0ms));  // a refused connection is no refused password

  // A stop in the middle of a long pause is seen at the next poll.
  ClosingListener slow;
  // The first watcher keeps its own copy of the timings, so these changes reach only the second
  // one.
  timings.backoff_first = 60s;
  timings.stop_poll = 250ms;
  WatcherRun paused(account_at(slow.port(), "u"), timings);
  ASSERT_TRUE(secret_set(paused.credentials().secrets, "a1", "p", false));
  paused.start();
  ASSERT_TRUE(t::wait_until([&] { return slow.times().size() == 1; }, 10s));
  EXPECT_TRUE(paused.stop_and_wait(5s));
}

// A run of failures ends with a successful sign-in. The test goes through two such runs with a
// working connection between them and expects one Sync from each.
TEST(IdleWatcher, ARefusedPasswordSendsSyncOncePerRunOfFailures) {
  t::Dovecot& dovecot = titled_dovecot();
  const std::string user = dovecot.add_user("watch-refused", "right-pw");
  WatcherRun run(account_at(dovecot.imap_port(), user), short_timings());
  ASSERT_TRUE(secret_set(run.credentials().secrets, "a1", "wrong-pw", false));
  run.start();
  const auto expect_sync = [&] {
    auto sent = run.next(10s);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(std::holds_alternative<Sync>(*sent));
  };
  expect_sync();
  // Later attempts fail on the remembered refusal, several times over.
  EXPECT_FALSE(run.next(1000ms));
  const std::string tag = "user=<" + user + ">";
  // A single log entry shows that the later attempts never reached the server with the wrong
  // password.
  EXPECT_EQ(count_of(read_file(dovecot.log_file()), tag), 1);

  // The password is replaced before the remembered refusal is erased. The other way round, an
  // attempt between the two steps could use the old password and be refused again.
  ASSERT_TRUE(secret_set(run.credentials().secrets, "a1", "right-pw", false));
  run.credentials().signin_failures.lock()->erase("a1");
  auto connected = run.next(10s);  // the inbox pass of the new connection
  ASSERT_TRUE(connected);
  EXPECT_TRUE(std::holds_alternative<SyncFolder>(*connected));
  ASSERT_TRUE(t::wait_until([&] { return sessions_in_idle(user) == 1; }, 10s));
  // The open session goes on under the old sign-in, so the new password counts only after the
  // kick. It has to be stored first, or the watcher could reconnect with the right one.
  ASSERT_TRUE(secret_set(run.credentials().secrets, "a1", "wrong-again", false));
  dovecot.kick(user);
  expect_sync();
  EXPECT_FALSE(run.next(1000ms));
  ASSERT_TRUE(run.stop_and_wait(5s));
}

TEST(IdleWatcher, EndsWhenTheWorkersChannelCloses) {
  t::Dovecot& dovecot = titled_dovecot();
  const std::string user = dovecot.add_user("watch-orphan", "orphan-pw");
  ServiceOptions timings = short_timings();
  timings.idle_news_wait = 200ms;
  WatcherRun run(account_at(dovecot.imap_port(), user), timings);
  ASSERT_TRUE(secret_set(run.credentials().secrets, "a1", "orphan-pw", false));
  run.start();
  ASSERT_TRUE(t::wait_until([&] { return sessions_in_idle(user) == 1; }, 10s));
  // The watcher learns that the channel is closed only when it tries to send, so it needs a piece
  // of news before it can end.
  run.close_channel();
  // Each wait selects the inbox again, and a message that lands between
  // two waits is taken in by the SELECT, not reported by IDLE: another
  // follows until one is news.
  int sent = 0;
  EXPECT_TRUE(t::wait_until(
      [&] {
        dovecot.deliver(user, "INBOX", t::test_message("Nobody fetches this " + std::to_string(++sent)));
        // Doubles as the pause between deliveries: each round gives the watcher up to a second to
        // notice the last message.
        return run.ended(1s);  // without its stop flag
      },
      20s));
  EXPECT_TRUE(t::wait_until([&] { return sessions_of(dovecot, user) == 0; }, 10s));
}

TEST(EventsThread, SendsNothingAndEndsOnItsStopFlag) {
  std::atomic<bool> stop = false;
  ServiceOptions timings;  // 5 s pauses, polled every 250 ms
  auto ended = std::async(std::launch::async, [&] { events_thread_loop(stop, timings); });
  // Still running after 600 ms, with several polls behind it, so the loop ends because of the flag
  // and not by itself.
  EXPECT_EQ(ended.wait_for(600ms), std::future_status::timeout);
  stop = true;
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

// The watcher beside real workers, started by start_worker.
class Watched : public ::testing::Test {
 protected:
  // The order matters: let go of the service, cut the waits, then see the threads out. The change
  // callback writes to `changes` in this fixture, so no service thread may outlive it.
  void TearDown() override {
    service.reset();
    // A watcher sees its stop flag only between waits: cut them.
    for (const auto& [dovecot, user] : users) dovecot->kick(user);
    EXPECT_TRUE(wait_for_service_threads(20s));
  }

  // adjust runs after the defaults are set and can override any of them.
  void open(std::function<void(ServiceOptions&)> adjust) {
    ServiceOptions options;
    options.imap = quick;
    options.reply_wait = 10s;
    options.secrets = secret_store_build(dir.path(), nullptr);
    adjust(options);
    auto opened = service_open(
        dir.path() / "data", [this](const Json& change) { changes.lock()->push_back(change); }, options);
    ASSERT_TRUE(opened) << opened.error();
    service = *opened;
  }
  // Needs open() first, since the password goes into that service's secret store under the account
  // id. The user is remembered so that TearDown can kick its sessions.
  AccountConfig account_on(t::Dovecot& dovecot, const std::string& name, const std::string& id) {
    const std::string user = dovecot.add_user(name, name + "-pw");
    users.emplace_back(&dovecot, user);
    EXPECT_TRUE(secret_set(service->credentials->secrets, id, name + "-pw", false));
    return account_at(dovecot.imap_port(), user);
  }
  // The worker makes its first pass before it takes anything from the queue, so a barrier that
  // comes back means the account has been synced once.
  Status barrier(const std::string& id) {
    return wait_for_barrier(*service, id, 60s);
  }
  // No inbox yet, or a failed query, counts as 0, so tests can poll this from the start.
  std::size_t stored_messages(const std::string& id) {
    auto db = service->store->lock();
    auto inbox = store_folder_by_role(*db, id, "inbox");
    if (!inbox || !*inbox) return 0;
    auto counts = store_folder_counts(*db, id);
    if (!counts) return 0;
    for (const FolderSummary& f : *counts) {
      if (f.path == (*inbox)->path) return static_cast<std::size_t>(f.total);
    }
    return 0;
  }
  // Compares whole values: {"account": "a1"} does not match the {"accounts": true} sent when an
  // account's error changes.
  int count_changes(const Json& change) {
    auto held = changes.lock();
    return static_cast<int>(std::count(held->begin(), held->end(), change));
  }

  t::TempDir dir;
  std::shared_ptr<Service> service;
  // Guarded because the service's threads add to it while the test reads.
  Guarded<std::vector<Json>> changes;
  std::vector<std::pair<t::Dovecot*, std::string>> users;
};

TEST_F(Watched, NewMailIsFetchedWithoutWaitingForThePeriod) {
  // With a period of ten minutes, a message that turns up within the 20 seconds below can only
  // have come through the watcher.
  open([](ServiceOptions& o) { o.imap_period = 600s; });
  t::Dovecot& dovecot = titled_dovecot();
  const AccountConfig config = account_on(dovecot, "watch-news", "a1");
  ASSERT_TRUE(start_worker(*service, "a1", config));
  ASSERT_TRUE(barrier("a1"));
  ASSERT_TRUE(t::wait_until([&] { return sessions_in_idle(config.user) == 1; }, 10s));
  EXPECT_EQ(stored_messages("a1"), 0u);

  // Drops the changes from the first pass, so that exactly one must follow from the delivery.
  changes.lock()->clear();
  dovecot.deliver(config.user, "INBOX", t::test_message("Noticed"));
  EXPECT_TRUE(t::wait_until([&] { return stored_messages("a1") == 1 && count_changes(Json{{"account", "a1"}}) == 1; },
                            20s));
}

TEST_F(Watched, MailThatCameWhileTheServerWasAwayIsFetchedOnReconnecting) {
  open([](ServiceOptions& o) { o.imap_period = 600s; });
  // A server of its own: the restart cuts every session on it.
  static t::Dovecot dovecot({.extra_config = "verbose_proctitle = yes\n"});
  const AccountConfig config = account_on(dovecot, "watch-restart", "a1");
  ASSERT_TRUE(start_worker(*service, "a1", config));
  ASSERT_TRUE(barrier("a1"));
  ASSERT_TRUE(t::wait_until([&] { return sessions_in_idle(config.user) == 1; }, 10s));

  // Delivered within the watcher's first pause after the restart, so its
  // IDLE never hears of it.
  dovecot.restart();
  dovecot.deliver(config.user, "INBOX", t::test_message("While the server was away"));
  // The restart cut the worker's session too. The SyncFolder sent on reconnecting fails on that
  // dead connection, and the worker then repeats it on a new one.
  EXPECT_TRUE(t::wait_until([&] { return stored_messages("a1") == 1; }, 30s));
}

TEST_F(Watched, WithoutIdleTheWatcherLeavesAndTheWorkerKeepsItsPeriod) {
  open([](ServiceOptions& o) { o.imap_period = 1000ms; });
  t::Dovecot& dovecot = titled_dovecot(t::CapabilityProfile::no_idle);
  const AccountConfig config = account_on(dovecot, "watch-noidle", "a1");
  ASSERT_TRUE(start_worker(*service, "a1", config));
  ASSERT_TRUE(barrier("a1"));
  const std::string tag = "user=<" + config.user + ">";
  // The worker's sign-in and the watcher's one, then the watcher's LOGOUT.
  ASSERT_TRUE(t::wait_until([&] { return count_of(read_file(dovecot.log_file()), tag) >= 2; }, 60s));
  // Checked only after two sign-ins are logged. Before that, a single session could be the
  // worker's with the watcher still to come.
  ASSERT_TRUE(t::wait_until([&] { return sessions_of(dovecot, config.user) == 1; }, 10s));

  dovecot.deliver(config.user, "INBOX", t::test_message("Found by the period"));
  EXPECT_TRUE(t::wait_until([&] { return stored_messages("a1") == 1; }, 20s));
  EXPECT_EQ(sessions_of(dovecot, config.user), 1);
  // Still two sign-ins: the watcher did not return, and the worker made its periodic passes on the
  // connection it had.
  EXPECT_EQ(count_of(read_file(dovecot.log_file()), tag), 2);
}

TEST(ServiceExit, LeavingWhileWatchersWaitAndAWorkerIsBusyExitsCleanly) {
  t::Dovecot& dovecot = titled_dovecot();
  const std::string user = dovecot.add_user("watch-exit", "exit-pw");
  // Gives the probe's worker messages to fetch, so that it has work in hand around the time of the
  // exit.
  for (int i = 0; i < 20; ++i) dovecot.deliver(user, "INBOX", t::test_message("Before " + std::to_string(i)));
  t::TempDir dir;
  t::Process probe({.argv = {PELGO_EXIT_PROBE, dir.path().string(), std::to_string(dovecot.imap_port()), user,
                             "exit-pw"},
                    .log = dir / "probe.log"});
  // The probe reports through its log and is told to leave by the file "go", so the exit happens
  // only once its watcher is in IDLE.
  ASSERT_TRUE(t::wait_until([&] { return read_file(dir / "probe.log").find("ready") != std::string::npos; }, 30s))
      << read_file(dir / "probe.log");
  ASSERT_TRUE(t::wait_until([&] { return sessions_in_idle(user) == 1; }, 10s));
  std::ofstream(dir / "go") << "";
  EXPECT_EQ(probe.wait(), 0) << read_file(dir / "probe.log");
  const std::string log = read_file(dir / "probe.log");
  // Looks through the log as well as the exit code, so a report printed on the way out fails the
  // test by itself.
  for (const char* report : {"Sanitizer", "runtime error", "terminate called"}) EXPECT_THAT(log, Not(HasSubstr(report)));
  dovecot.kick(user);
}

}  // namespace
}  // namespace pelgo
