// A flag change of 1,000 messages, finding moved messages again by their
// Message-ID, and the window's state, each timed through the service
// beside the bare statements that do the same work on a connection of
// their own, alternated run by run: for the flags the same three
// statements per message, in one transaction and with a commit each; for
// the other two the very statements the service ran, traced. Those two are
// timed over stores of each size given (default 100,000 and 1,000,000
// messages), with the longest wait of another thread for the account
// errors during each snapshot.
//
//   service_bulk_bench [MESSAGES...]
//
// PELGO_BENCH_RUNS sets the runs (default 7); PELGO_BENCH_LOOKUPS the
// lookups per run (default 20). Prints each median.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/flags.h"
#include "service/moved.h"
#include "service/state.h"
#include "store/store_bench_data.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

namespace fs = std::filesystem;
namespace t = pelgo::testing;
using Steady = std::chrono::steady_clock;

// Ends the whole process with status 1. std::exit does not unwind the stack, so a caller needs no
// failure path after it, and [[noreturn]] lets functions such as Bare::prepare end there without
// returning a value.
[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "service_bulk_bench: %s\n", why.c_str());
  std::exit(1);
}

// Answers at least 1 for a variable that is set: atoi gives 0 for text that is no number, and max
// lifts it, so "0" and "abc" both give 1. With one run or more, the vectors handed to median are
// not empty.
int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text ? std::max(1, std::atoi(text)) : fallback;
}

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Takes its own copy to sort, so the caller's order stays, and needs at least one value. Of 7
// values it answers index 3, the middle one; of an even count the upper of the two in the middle,
// so of 4 values index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The load averages let a reader judge whether other work disturbed the timings. Where
// /proc/loadavg can't be opened or read as three numbers, all three print as 0.
void print_load() {
  double one = 0, five = 0, fifteen = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) != 3) one = five = fifteen = 0;
    std::fclose(f);
  }
  std::printf("  load %.2f %.2f %.2f\n", one, five, fifteen);
}

// The bare side: a connection of its own to the same file, its statements
// prepared once.
class Bare {
 public:
  // Opens without SQLITE_OPEN_CREATE, so a wrong path ends the program instead of timing an empty
  // new database. The file must exist already, which is why the callers open the service first.
  explicit Bare(const fs::path& file) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) give_up("bare open");
    db_.reset(raw);
    // The service keeps a connection to the same file; a statement that meets its lock retries for
    // up to 5 seconds before it fails as busy.
    sqlite3_busy_timeout(raw, 5000);
  }
  // The pointer answered is borrowed: statements_ owns the statement and finalizes it with this
  // object, so callers must not finalize it or keep it longer.
  sqlite3_stmt* prepare(const char* text) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_.get(), text, -1, &s, nullptr) != SQLITE_OK) give_up(sqlite3_errmsg(db_.get()));
    statements_.emplace_back(s);
    return s;
  }
  void exec(const char* text) {
    if (sqlite3_exec(db_.get(), text, nullptr, nullptr, nullptr) != SQLITE_OK) give_up(sqlite3_errmsg(db_.get()));
  }
  // Steps to the end; answers the rows.
  int run(sqlite3_stmt* s) {
    int rows = 0, rc = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) ++rows;
    if (rc != SQLITE_DONE) give_up(sqlite3_errmsg(db_.get()));
    // Reset makes the statement ready to run again and ends its hold on the database. Bound values
    // survive a reset, so a caller binds again just what changes.
    sqlite3_reset(s);
    return rows;
  }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  // Members go in reverse order, so the connection is closed before its statements are finalized.
  // sqlite3_close_v2 allows that by keeping the connection until the last statement is gone;
  // sqlite3_close would refuse with SQLITE_BUSY and leave it open.
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::vector<std::unique_ptr<sqlite3_stmt, Finalize>> statements_;  // before the connection
  std::unique_ptr<sqlite3, Close> db_;
};

// SQLITE_TRANSIENT makes SQLite copy the text during the call, which lets callers pass temporaries
// such as the result of remote_flags_json.
void bind_text(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The statements `call` runs on the service's store, each with its values
// written in: the bare side runs exactly these.
template <class Call>
std::vector<std::string> statements_of(Service& service, Call call) {
  std::vector<std::string> texts;
  // The guard is a temporary that ends with this statement, so the store is unlocked again when
  // `call` takes the lock for itself. Holding it here would block those calls.
  sqlite3* db = service.store->lock()->db().get();
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* statement, void* text) {
        // Statements of triggers come as comments; the engine runs those itself.
        if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;
        // The expanded text has the bound values in place of ?1, ?2 and so on, so the bare side
        // can prepare and run it without binding. SQLite allocates it, hence sqlite3_free, which
        // takes null too.
        char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql) static_cast<std::vector<std::string>*>(context)->push_back(sql);
        sqlite3_free(sql);
        return 0;
      },
      &texts);
  call();
  // The callback writes into `texts`, a local of this function, so tracing must stop before the
  // return.
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  return texts;
}

// Opens a service over the given data directory with a listener that drops what it is told. Any
// failure ends the program, so the pointer answered is not null.
std::shared_ptr<Service> open_service(const fs::path& data) {
  ServiceOptions options;
  options.secrets = secret_store_build(data, nullptr);
  auto service = service_open(data, [](const Json&) {}, std::move(options));
  if (!service) give_up("service_open: " + service.error());
  return *service;
}

// ---- 1,000 messages marked read, then unread ---------------------------

void bench_flags(int runs) {
  constexpr std::uint32_t count = 1000;
  t::TempDir dir;
  auto service = open_service(dir / "data");
  std::int64_t inbox = 0;
  {
    auto db = service->store->lock();
    inbox = store_upsert_folder(*db, "a1", "INBOX", "INBOX", "inbox").value();
    // One transaction for all the inserts keeps the unmeasured setup short; the status of the
    // first insert that fails comes out as the error.
    auto filled = store_in_transaction(*db, [&]() -> Status {
      for (std::uint32_t uid = 1; uid <= count; ++uid) {
        MessageSummary m;
        m.account = "a1";
        m.subject = "Message " + std::to_string(uid);
        m.message_id = "<" + std::to_string(uid) + "@bench>";
        if (auto added = store_insert_message(*db, inbox, uid, m, 100); !added) return added;
      }
      return {};
    });
    if (!filled) give_up(filled.error());
  }
  std::vector<std::string> ids;
  for (std::uint32_t uid = 1; uid <= count; ++uid) ids.push_back(make_message_key("a1", inbox, uid));

  // Opened after the service has made and filled the store, since preparing the statements below
  // needs the tables to exist.
  Bare bare(dir / "data" / std::string(store_file_name));
  sqlite3_stmt* read = bare.prepare("SELECT seen, flagged, answered, draft, labels FROM message WHERE folder = ?1 AND uid = ?2");
  // A message that already has a change queued keeps its first `before` and takes just the new
  // `after`. Marked read and then unread, its row still starts from the flags it had before both
  // changes.
  sqlite3_stmt* queue = bare.prepare(
      "INSERT INTO pending_flags (folder, uid, account, before, after) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(folder, uid) DO UPDATE SET after = excluded.after");
  sqlite3_stmt* write = bare.prepare(
      "UPDATE message SET seen = ?3, flagged = ?4, answered = ?5, draft = ?6, labels = ?7 WHERE folder = ?1 AND uid = ?2");
  // The same three statements per message as the service runs.
  const auto bare_change = [&](bool seen) {
    // Opens no transaction, so the caller decides how the work is committed. Run bare, the insert
    // and the update each commit alone, which makes 2,000 commits for 1,000 messages; between
    // BEGIN and COMMIT there is one.
    for (std::uint32_t uid = 1; uid <= count; ++uid) {
      sqlite3_bind_int64(read, 1, inbox);
      sqlite3_bind_int64(read, 2, uid);
      if (sqlite3_step(read) != SQLITE_ROW) give_up("bare read");
      RemoteFlags before{.seen = sqlite3_column_int(read, 0) != 0,
                         .flagged = sqlite3_column_int(read, 1) != 0,
                         .answered = sqlite3_column_int(read, 2) != 0,
                         .draft = sqlite3_column_int(read, 3) != 0,
                         .labels = {}};
      // The flags are copied out by now. A SELECT left standing on its row would keep its read
      // transaction open across the writes that follow.
      sqlite3_reset(read);
      RemoteFlags after = before;
      after.seen = seen;
      const std::string after_json = remote_flags_json(after);
      sqlite3_bind_int64(queue, 1, inbox);
      sqlite3_bind_int64(queue, 2, uid);
      bind_text(queue, 3, "a1");
      bind_text(queue, 4, remote_flags_json(before));
      bind_text(queue, 5, after_json);
      bare.run(queue);
      sqlite3_bind_int64(write, 1, inbox);
      sqlite3_bind_int64(write, 2, uid);
      // Binds ?3 to ?6 in the order seen, flagged, answered, draft: the first takes the new value,
      // the other three 0.
      for (int i = 0; i < 4; ++i) sqlite3_bind_int(write, 3 + i, i == 0 ? seen : 0);
      bind_text(write, 7, "[]");
      bare.run(write);
    }
  };

  std::vector<double> service_ms, one_commit_ms, autocommit_ms;
  // Flips after each of the three ways, so each one sets the opposite of what the last left and
  // none is timed on flags that already match. Run 0 sets true, false, true, and run 1 false,
  // true, false.
  bool seen = true;
  for (int run = 0; run < runs; ++run) {
    auto start = Steady::now();
    if (auto done = set_message_flags(*service, ids, {.seen = seen}); !done) give_up(done.error());
    service_ms.push_back(ms_since(start));
    seen = !seen;

    start = Steady::now();
    // DEFERRED takes no lock yet: the first SELECT takes the read lock and the first INSERT the
    // write lock. The COMMIT lies within the timed span, so its cost counts.
    bare.exec("BEGIN DEFERRED");
    bare_change(seen);
    bare.exec("COMMIT");
    one_commit_ms.push_back(ms_since(start));
    seen = !seen;

    // As the change was written before: each statement its own commit.
    start = Steady::now();
    bare_change(seen);
    autocommit_ms.push_back(ms_since(start));
    seen = !seen;
  }
  std::printf("flags of %u messages in one folder, %d runs, medians:\n", count, runs);
  std::printf("  set_message_flags          %9.2f ms\n", median(service_ms));
  std::printf("  bare, one transaction      %9.2f ms\n", median(one_commit_ms));
  std::printf("  bare, a commit a statement %9.2f ms\n", median(autocommit_ms));
  print_load();
}

// ---- Lookups and the snapshot over a big store ---------------------------

struct Lookup {
  std::string account;
  std::string message_id;
  std::int64_t folder = 0;
};

// Messages that lie in their folder with no move queued, where the lookup
// finds them.
std::vector<Lookup> sample_lookups(Bare& bare, int n) {
  // Rows without a Message-ID are left out because the text below is built from the column
  // pointer, which is null for NULL. A store with fewer matching messages than asked for gives a
  // shorter sample, so callers must divide by its size.
  sqlite3_stmt* s = bare.prepare(
      "SELECT account, message_id, folder FROM message m WHERE message_id IS NOT NULL AND NOT EXISTS "
      "(SELECT 1 FROM pending_move pm WHERE pm.folder = m.folder AND pm.uid = m.uid) ORDER BY random() LIMIT ?1");
  sqlite3_bind_int(s, 1, n);
  std::vector<Lookup> out;
  // The text pointers last just until the next step or reset, so the strings are copied while the
  // row is current.
  while (sqlite3_step(s) == SQLITE_ROW)
    out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                   reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), sqlite3_column_int64(s, 2)});
  sqlite3_reset(s);
  return out;
}

// The longest another thread waited for the account errors while `work` ran.
template <class Work>
double longest_errors_wait(Service& service, Work work) {
  // A second thread takes and releases the lock about every 200 microseconds while `work` runs in
  // the calling thread. Just that thread writes `longest`, so its load and store need no
  // compare-and-swap, and the join comes before the final read. Work that ends before the first
  // probe gives 0.
  std::atomic<bool> done{false};
  std::atomic<double> longest{0};
  std::thread prober([&] {
    while (!done) {
      const auto start = Steady::now();
      { auto errors = service.account_errors->lock(); }
      longest = std::max(longest.load(), ms_since(start));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  work();
  done = true;
  prober.join();
  return longest;
}

void bench_store(int messages, int runs, int lookups) {
  std::printf("store of %d messages in 50 folders of 3 accounts: building\n", messages);
  std::fflush(stdout);
  auto built = std::make_unique<bench_data::BenchStore>(messages);
  const fs::path data = built->dir;
  // Letting go of the builder's store leaves the service and the bare connection below to work on
  // the file.
  built->store.reset();  // the service opens the file itself
  auto service = open_service(data);
  {
    auto db = service->store->lock();
    for (const char* account : bench_data::accounts) {
      // Names under .invalid are reserved and do not resolve, so these settings can't lead to a
      // real mail server.
      AccountConfig config{.email = std::string(account) + "@bench.invalid", .name = "Bench", .label = account,
                           .backend = "imap", .imap = {"imap.bench.invalid", 993, "tls"},
                           .smtp = {"smtp.bench.invalid", 465, "tls"}, .user = account};
      if (auto saved = store_save_account(*db, account, config); !saved) give_up(saved.error());
    }
  }
  Bare bare(data / std::string(store_file_name));
  const std::vector<Lookup> sample = sample_lookups(bare, lookups);
  std::vector<sqlite3_stmt*> bare_finds, bare_snapshot;
  // Tracing runs the lookups and the snapshot once before any timing, so the first timed run is
  // not the first to read those pages. Values are part of the text, so 20 lookups give 20
  // statements.
  for (const std::string& text : statements_of(*service, [&] {
         for (const Lookup& l : sample) (void)find_message_by_message_id(*service, l.account, l.folder, l.message_id);
       }))
    bare_finds.push_back(bare.prepare(text.c_str()));
  for (const std::string& text : statements_of(*service, [&] { (void)mail_state_snapshot(*service); }))
    bare_snapshot.push_back(bare.prepare(text.c_str()));
  // The per-lookup times compare one service call with one bare statement, so the counts must
  // agree.
  if (bare_finds.size() != sample.size()) give_up("a lookup ran more than one statement");

  std::vector<double> find_ms, bare_find_ms, snapshot_ms, bare_snapshot_ms, errors_wait_ms;
  for (int run = 0; run < runs; ++run) {
    auto start = Steady::now();
    for (const Lookup& l : sample) {
      // Two things can go wrong here: the call may fail, or it may succeed and find nothing.
      // Either would make the timing meaningless, so both end the program.
      auto found = find_message_by_message_id(*service, l.account, l.folder, l.message_id);
      if (!found || !*found) give_up("a sampled message was not found");
    }
    find_ms.push_back(ms_since(start) / static_cast<double>(sample.size()));

    start = Steady::now();
    // Exactly one row is demanded, so a lookup that matches two messages ends the program as well.
    for (sqlite3_stmt* find : bare_finds)
      if (bare.run(find) != 1) give_up("bare lookup found nothing");
    bare_find_ms.push_back(ms_since(start) / static_cast<double>(sample.size()));

    // The snapshot is timed inside the lambda, so starting and joining the probing thread stays
    // out of its figure.
    errors_wait_ms.push_back(longest_errors_wait(*service, [&] {
      const auto began = Steady::now();
      auto state = mail_state_snapshot(*service);
      if (!state) give_up(state.error());
      snapshot_ms.push_back(ms_since(began));
    }));

    start = Steady::now();
    // Steps through the rows without reading a column, so the gap to mail_state_snapshot holds the
    // service's own work on top of SQLite's.
    for (sqlite3_stmt* statement : bare_snapshot) bare.run(statement);
    bare_snapshot_ms.push_back(ms_since(start));
  }
  std::printf("store of %d messages, %d runs of %zu lookups, medians:\n", messages, runs, sample.size());
  std::printf("  find_message_by_message_id %9.3f ms a lookup\n", median(find_ms));
  std::printf("  bare lookup                %9.3f ms a lookup\n", median(bare_find_ms));
  std::printf("  mail_state_snapshot        %9.2f ms\n", median(snapshot_ms));
  std::printf("  bare, its statements       %9.2f ms\n", median(bare_snapshot_ms));
  // This is the median of the longest waits, one per run, and not the longest wait of all runs.
  std::printf("  longest wait for the account errors during a snapshot %.3f ms\n", median(errors_wait_ms));
  print_load();
}

}  // namespace
}  // namespace pelgo

int main(int argc, char** argv) {
  const int runs = pelgo::setting("PELGO_BENCH_RUNS", 7);
  const int lookups = pelgo::setting("PELGO_BENCH_LOOKUPS", 20);
  // Runs once, whatever sizes are given, as it fills a small store of its own. The stores below
  // are built one after another, each inside its own call.
  pelgo::bench_flags(runs);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  for (int messages : sizes) pelgo::bench_store(messages, runs, lookups);
  return 0;
}
