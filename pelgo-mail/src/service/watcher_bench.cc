// Resident memory and threads of a service with three accounts on a real
// Dovecot and 10,000 stored messages, once every worker has finished its
// first pass and every watcher waits in IDLE. Several fresh services in a
// row; prints each and the medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/worker.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
namespace t = pelgo::testing;

constexpr int account_count = 3;
constexpr int message_count = 10000;
// An odd number, so that the sorted samples have one in the middle.
constexpr int runs = 5;

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the number after "name:" in the process's status text, or -1 when the field is absent.
// std::stol skips the blanks before the number and stops at the first character after it, so a
// unit such as kB is ignored.
long status_field(const std::string& name) {
  const std::string status = read_text("/proc/self/status");
  const auto at = status.find(name + ":");
  if (at == std::string::npos) return -1;
  return std::stol(status.substr(at + name.size() + 1));
}

using t::sessions_in_idle;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "watcher_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Sample {
  long rss_kib = 0;
  long threads = 0;
};

// Fills the store before any worker starts, samples only when every watcher is idle, and takes the
// service down again before returning, so that each run measures one service.
Sample one_run(t::Dovecot& dovecot, int run) {
  t::TempDir dir;
  ServiceOptions options;
  options.secrets = secret_store_build(dir.path(), nullptr);
  auto opened = service_open(dir / "data", [](const Json&) {}, options);
  if (!opened) give_up(opened.error());
  std::shared_ptr<Service> service = std::move(*opened);  // the only reference: reset() must release it

  std::vector<std::string> users;
  for (int a = 0; a < account_count; ++a) {
    const std::string id = "a" + std::to_string(a);
    // The run number is part of the user's name because all runs share one Dovecot: each run
    // starts with mailboxes that no earlier run has used.
    const std::string user = dovecot.add_user("bench-" + std::to_string(run) + "-" + std::to_string(a), "pw");
    users.push_back(user);
    // A folder the server lists but no pass fetches keeps the stored messages.
    dovecot.create_mailbox(user, "Old");
    dovecot.deliver(user, "INBOX", t::test_message("Hello"));
    const AccountConfig config{.email = user + "@pelgo.test", .backend = "imap",
                               .imap = {"127.0.0.1", dovecot.imap_port(), "none"}, .user = user};
    if (!secret_set(service->credentials->secrets, id, "pw", false)) give_up("secret_set");
    // Held to the end of this loop turn, so the account and its stored messages go in under one
    // lock.
    auto db = service->store->lock();
    if (!store_save_account(*db, id, config)) give_up("store_save_account");
    auto old = store_upsert_folder(*db, id, "Old", "Old", std::nullopt);
    if (!old) give_up(old.error());
    // Deals the messages out in turn: account 0 takes 0, 3, up to 9999, which is 3,334 of them,
    // and accounts 1 and 2 take 3,333 each, together 10,000.
    for (int i = a; i < message_count; i += account_count) {
      MessageSummary m;
      m.account = id;
      m.from = Person{"Someone " + std::to_string(i % 97), "p" + std::to_string(i % 97) + "@example.org"};
      m.to = {Person{"Me", config.email}};
      m.subject = "Stored message " + std::to_string(i);
      m.preview = "A line of the message's text, as the list shows it, number " + std::to_string(i) + ".";
      m.date = 1'760'000'000'000 - static_cast<std::int64_t>(i) * 60'000;
      if (auto added = store_insert_message(*db, *old, static_cast<std::uint32_t>(i + 1), m, 2000); !added)
        give_up(added.error());
    }
  }
  for (int a = 0; a < account_count; ++a) {
    const std::string id = "a" + std::to_string(a);
    // The lock is a temporary, released at the end of this statement and so not held while the
    // worker starts. The account is then picked by position, which relies on the store listing a0,
    // a1 and a2 in that order.
    auto config = store_accounts(*service->store->lock());
    if (!start_worker(*service, id, config->at(static_cast<std::size_t>(a)).config)) give_up("start_worker");
  }
  // A loop of its own, after all workers have been started, so their first passes can overlap
  // instead of running one after another.
  for (int a = 0; a < account_count; ++a) {
    auto passed = ask_worker<void>(*service, "a" + std::to_string(a),
                                   [](Reply<Status> reply) { return Barrier{.reply = std::move(reply)}; });
    if (!passed) give_up(passed.error());
  }
  for (const std::string& user : users) {
    // Waits for exactly one idle session per user, the watcher's own; each user gets up to 20
    // seconds.
    if (!t::wait_until([&] { return sessions_in_idle(user) == 1; }, 20s)) give_up("no watcher in IDLE");
  }
  const Sample sample{.rss_kib = status_field("VmRSS"), .threads = status_field("Threads")};

  // The service goes before the sessions are kicked: a kicked watcher returns to its connect loop
  // and would sign in again if its stop flag were not yet set.
  service.reset();
  for (const std::string& user : users) dovecot.kick(user);  // a watcher sees its stop flag between waits
  // Threads left over from this run would be counted in the next one's sample.
  if (!wait_for_service_threads(20s)) give_up("threads left");
  return sample;
}

}  // namespace
}  // namespace pelgo

int main() {
  using namespace pelgo;
  t::Dovecot dovecot({.extra_config = "verbose_proctitle = yes\n"});
  std::vector<long> rss, threads;
  for (int run = 0; run < runs; ++run) {
    const Sample s = one_run(dovecot, run);
    std::printf("run %d: RSS %ld KiB, %ld threads\n", run, s.rss_kib, s.threads);
    rss.push_back(s.rss_kib);
    threads.push_back(s.threads);
  }
  // Each list is sorted by itself, so the two medians may come from different runs; with 5 runs
  // the median is at index 2.
  std::sort(rss.begin(), rss.end());
  std::sort(threads.begin(), threads.end());
  std::printf("median: RSS %ld KiB (%.1f MiB), %ld threads (3 accounts, %d stored messages)\n", rss[runs / 2],
              static_cast<double>(rss[runs / 2]) / 1024.0, threads[runs / 2], message_count);
  return 0;
}
