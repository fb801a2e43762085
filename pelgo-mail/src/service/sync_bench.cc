// One account's synchronisation pass over TLS on a loopback Dovecot: a
// first full pass of six role folders of 500 new messages each, stored and
// then listed, against a bare client sending the same commands in the same
// run (the ratio is what the pass adds to what the server and TLS cost);
// and a full pass with nothing new against the bare client's commands of
// such a pass. The quiet passes are timed in pairs of their own, the side
// that goes first swapped each round: a side timed right behind a first
// pass (the bare one's fetches every message again) finds the caches cold.
//
//   service_sync_bench [runs]
//   service_sync_bench --quiet N   (N passes with nothing new and nothing
//                                   else, for a profiler)
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "remote/bench_support.h"
#include "remote/ops_testing.h"
#include "service/sync.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

using namespace pelgo;
using namespace pelgo::bench_support;
namespace o = pelgo::ops_testing;
namespace t = pelgo::testing;

constexpr int per_folder = 500;
constexpr int quiet_pairs = 4;
const char* const role_folders[] = {"INBOX", "Sent", "Drafts", "Archive", "Trash", "Junk"};

std::string message(const std::string& folder, int n) {
  return "From: \"Sender " + std::to_string(n % 97) + "\" <s" + std::to_string(n % 97) +
         "@example.org>\r\nTo: me@example.org, Other <o@example.org>\r\nSubject: " + folder + " message " +
         std::to_string(n) + "\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + folder +
         std::to_string(n) + "@bench>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Hello,\r\n\r\nThis is message " + std::to_string(n) + ", with a line or two of text to preview.\r\n";
}

Guarded<Store> fresh_store(const t::TempDir& dir, int run) {
  auto s = store_open(dir / ("mail-" + std::to_string(run) + ".sqlite3"));
  if (!s) {
    std::fprintf(stderr, "store: %s\n", s.error().c_str());
    std::exit(1);
  }
  return Guarded<Store>(std::move(*s));
}

void full_pass(WorkerConnection& connection, Guarded<Store>& store) {
  if (auto done = sync_account(connection, "bench", store, [](const Json&) {}, std::nullopt); !done) {
    std::fprintf(stderr, "pass: %s\n", done.error().c_str());
    std::exit(1);
  }
}

// Processor time of the calling thread, which runs the pass, or of the
// whole process, helpers included.
double cpu_ms(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::size_t listed(Guarded<Store>& store) {
  auto rows = store_list_messages(*store.lock(), Scope{}, 5000);
  if (!rows) {
    std::fprintf(stderr, "list: %s\n", rows.error().c_str());
    std::exit(1);
  }
  return rows->size();
}

}  // namespace

int main(int argc, char** argv) {
  const bool quiet_only = argc > 2 && std::string(argv[1]) == "--quiet";
  const int runs = quiet_only ? std::atoi(argv[2]) : argc > 1 ? std::atoi(argv[1]) : 9;
  t::shared_test_ca().trust();
  t::Dovecot& server = o::bulk_dovecot();
  server.add_user("bench", "pw-bench");
  for (const char* folder : role_folders) {
    std::vector<std::string> messages;
    for (int n = 1; n <= per_folder; ++n) messages.push_back(message(folder, n));
    o::fill_mailbox(server.imap_port(), "bench", folder, messages);
  }
  t::TempDir dir;
  WorkerConnection connection = tls_session(server, "bench", "pw-bench");
  ImapSession& session = std::get<ImapSession>(connection);

  // Warms the server's caches and reads the commands of a first pass.
  std::vector<std::string> commands, quiet_commands;
  {
    Guarded<Store> warm = fresh_store(dir, 0);
    commands = commands_of(session, [&] { full_pass(connection, warm); });
    quiet_commands = commands_of(session, [&] { full_pass(connection, warm); });
  }
  if (quiet_only) {
    Guarded<Store> store = fresh_store(dir, 1);
    full_pass(connection, store);
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
      const auto began = BenchClock::now();
      full_pass(connection, store);
      ms.push_back(ms_since(began));
    }
    std::printf("%d passes with nothing new: median %.2f ms\n", runs, median(ms));
    imap_logout(std::move(session));
    return 0;
  }
  std::vector<double> first_ms, bare_ms, quiet_ms, bare_quiet_ms, first_cpu_ms, quiet_cpu_ms, first_all_cpu_ms;
  std::size_t rows = 0;
  BareClient bare(server, "bench", "pw-bench");
  for (int run = 1; run <= runs; ++run) {
    Guarded<Store> store = fresh_store(dir, run);
    auto start = BenchClock::now();
    double cpu = cpu_ms();
    const double all = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    full_pass(connection, store);
    rows = listed(store);
    first_ms.push_back(ms_since(start));
    first_cpu_ms.push_back(cpu_ms() - cpu);
    first_all_cpu_ms.push_back(cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - all);

    start = BenchClock::now();
    bare.run_all(commands);
    bare_ms.push_back(ms_since(start));

    const auto quiet = [&] {
      const auto began = BenchClock::now();
      const double used = cpu_ms();
      full_pass(connection, store);
      quiet_ms.push_back(ms_since(began));
      quiet_cpu_ms.push_back(cpu_ms() - used);
    };
    const auto bare_quiet = [&] {
      const auto began = BenchClock::now();
      bare.run_all(quiet_commands);
      bare_quiet_ms.push_back(ms_since(began));
    };
    // One pair untimed, so that neither timed side follows the first passes.
    full_pass(connection, store);
    bare.run_all(quiet_commands);
    for (int pair = 0; pair < quiet_pairs; ++pair) {
      if ((run + pair) % 2) {
        quiet();
        bare_quiet();
      } else {
        bare_quiet();
        quiet();
      }
    }
  }
  const double first = median(first_ms), plain = median(bare_ms);
  std::printf("%d runs, medians; TLS on loopback; %zu commands in a first pass\n", runs, commands.size());
  std::printf("first full pass, 6 x %d new, stored and listed (%zu rows): %.1f ms\n", per_folder, rows, first);
  std::printf("  processor time: %.1f ms on its thread, %.1f ms with its helper\n", median(first_cpu_ms),
              median(first_all_cpu_ms));
  std::printf("bare client, the same commands:                           %.1f ms\n", plain);
  std::printf("ratio:                                                    %.2f\n", first / plain);
  const double quiet = median(quiet_ms), bare_quiet = median(bare_quiet_ms);
  std::printf("full pass with nothing new, %zu timed:                    %.1f ms (%.1f ms CPU)\n", quiet_ms.size(),
              quiet, median(quiet_cpu_ms));
  std::printf("bare client, its %zu commands:                            %.1f ms\n", quiet_commands.size(),
              bare_quiet);
  std::printf("ratio:                                                    %.2f\n", quiet / bare_quiet);
  imap_logout(std::move(session));
  return 0;
}
