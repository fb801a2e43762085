// From delivery to the window's event: a message delivered to a watched
// inbox, timed until the service announces {"account": id} with the
// message stored. Ten tries with the server running, then ten tries each
// delivered right after a restart of Dovecot. Prints each try, then the
// medians and the worst of both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "service/worker.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace t = pelgo::testing;

constexpr int tries = 10;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "delivery_bench: %s\n", why.c_str());
  std::exit(1);
}

using t::sessions_in_idle;

// When the service announced the account, in order.
struct Events {
  std::mutex mu;
  std::vector<Steady::time_point> times;
  std::size_t count() {
    std::lock_guard lock(mu);
    return times.size();
  }
};

std::int64_t inbox_total(Service& service, const std::string& id) {
  auto db = service.store->lock();
  auto counts = store_folder_counts(*db, id);
  if (!counts) return -1;
  for (const FolderSummary& f : *counts)
    if (f.path == "INBOX") return f.total;
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace pelgo

int main() {
  using namespace pelgo;
  t::Dovecot dovecot({.extra_config = "verbose_proctitle = yes\n"});
  const std::string user = dovecot.add_user("delivery", "pw");
  t::TempDir dir;
  auto events = std::make_shared<Events>();
  ServiceOptions options;  // the program's own timings: 5 s first pause, 120 s period
  options.secrets = secret_store_build(dir.path(), nullptr);
  auto opened = service_open(
      dir / "data",
      [events](const Json& change) {
        if (change.contains("account")) {
          std::lock_guard lock(events->mu);
          events->times.push_back(Steady::now());
        }
      },
      options);
  if (!opened) give_up(opened.error());
  std::shared_ptr<Service> service = std::move(*opened);
  const AccountConfig config{.email = user + "@pelgo.test", .backend = "imap",
                             .imap = {"127.0.0.1", dovecot.imap_port(), "none"}, .user = user};
  if (!secret_set(service->credentials->secrets, "a1", "pw", false)) give_up("secret_set");
  if (!store_save_account(*service->store->lock(), "a1", config)) give_up("store_save_account");
  if (!start_worker(*service, "a1", config)) give_up("start_worker");
  if (!t::wait_until([&] { return inbox_total(*service, "a1") == 0 && sessions_in_idle(user) == 1; }, 30s))
    give_up("no first pass or no watcher in IDLE");

  std::int64_t stored = 0;
  // Delivers one message and waits until it is stored and announced: the
  // store is written before the announcement, so the first announcement
  // after delivery is the one that shows it.
  const auto one = [&](int n) -> double {
    const std::size_t before = events->count();
    const auto start = Steady::now();
    dovecot.deliver(user, "INBOX", t::test_message("Try " + std::to_string(n)));
    ++stored;
    if (!t::wait_until([&] { return events->count() > before && inbox_total(*service, "a1") == stored; }, 300s))
      give_up("no event within 300 s");
    std::lock_guard lock(events->mu);
    return std::chrono::duration<double>(events->times[before] - start).count();
  };

  std::vector<double> normal, restarted;
  for (int i = 0; i < tries; ++i) {
    normal.push_back(one(i));
    std::printf("running: try %d: %.2f s\n", i, normal.back());
    std::fflush(stdout);
    if (!t::wait_until([&] { return sessions_in_idle(user) == 1; }, 30s)) give_up("watcher gone");
  }
  for (int i = 0; i < tries; ++i) {
    dovecot.restart();
    restarted.push_back(one(100 + i));
    std::printf("after a restart: try %d: %.2f s\n", i, restarted.back());
    std::fflush(stdout);
    if (!t::wait_until([&] { return sessions_in_idle(user) == 1; }, 60s)) give_up("watcher did not come back");
  }
  std::printf("delivery to event, running: median %.2f s, worst %.2f s\n", median(normal),
              *std::max_element(normal.begin(), normal.end()));
  std::printf("delivery to event, after a restart: median %.2f s, worst %.2f s\n", median(restarted),
              *std::max_element(restarted.begin(), restarted.end()));

  service.reset();
  dovecot.kick(user);
  if (!wait_for_service_threads(20s)) give_up("threads left");
  return 0;
}
