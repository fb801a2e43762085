// The message list and the folder counts over a store of 100,000 messages
// in 50 folders of 3 accounts, with some queued moves and snoozes.
#include <benchmark/benchmark.h>

#include "store/sqlite.h"
#include "store/store.h"
#include "store/store_bench_data.h"

namespace pelgo {
namespace {

using namespace bench_data;

// The store is filled on the first call of bench_store(), which comes before the timed loop, so
// building it is never measured. The "rows" counter holds the row count of the last pass and tells
// how much work a time stands for: 5000 at most, the list's limit.
void list(benchmark::State& state, const Scope& scope) {
  Store& store = *bench_store().store;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto l = store_list_messages(store, scope, message_list_limit);
    if (!l) state.SkipWithError(l.error().c_str());
    rows = l->size();
    benchmark::DoNotOptimize(l);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ListAllAccounts(benchmark::State& state) { list(state, {}); }
void BM_ListAllAccountsNamed(benchmark::State& state) {
  list(state, {.accounts = std::vector<std::string>{"a1", "a2", "a3"}});
}
void BM_ListInboxes(benchmark::State& state) { list(state, {.role = "inbox"}); }
// a2's Projects/7 is folder 22 of the data (22 % 3 = 1, 22 / 3 = 7). It is also the destination of
// two in three queued moves, so its list joins rows lying there with rows on their way to it.
void BM_ListOneFolder(benchmark::State& state) {
  list(state, {.folder = "Projects/7", .accounts = std::vector<std::string>{"a2"}});
}

// The window's state asks for every account's counts.
void BM_FolderCountsAllAccounts(benchmark::State& state) {
  Store& store = *bench_store().store;
  for (auto _ : state)
    for (const char* a : accounts) {
      auto c = store_folder_counts(store, a);
      if (!c) state.SkipWithError(c.error().c_str());
      benchmark::DoNotOptimize(c);
    }
}

// a1 owns 17 of the 50 folders, those whose number divides by 3.
void BM_FolderCountsOneAccount(benchmark::State& state) {
  Store& store = *bench_store().store;
  for (auto _ : state) {
    auto c = store_folder_counts(store, "a1");
    benchmark::DoNotOptimize(c);
  }
}

// For comparison: one COUNT per folder, each a scan of every message.
void BM_FolderCountsOneQueryPerFolder(benchmark::State& state) {
  Store& store = *bench_store().store;
  sqlite3* db = store.db().get();
  const auto folders = *store_folders(store, "a1");
  for (auto _ : state)
    for (const Folder& f : folders) {
      // A message with a queued move counts under its destination, and under no folder when that
      // path is not stored, as d.id is then null. The CASE spans two joined tables, so no index on
      // message.folder can narrow the scan.
      auto s = sql::query(db,
                          "SELECT COUNT(*), COALESCE(SUM(1 - m.seen), 0) FROM message m "
                          "LEFT JOIN pending_move pm ON pm.folder = m.folder AND pm.uid = m.uid "
                          "LEFT JOIN folder d ON d.account = pm.account AND d.path = pm.dest "
                          "WHERE (CASE WHEN pm.dest IS NULL THEN m.folder ELSE d.id END) = ?1",
                          f.id);
      if (auto row = s->step(); !row || !*row) return state.SkipWithError("The count query gave no row.");
      benchmark::DoNotOptimize(s->integer(0));
    }
}

// The library runs each benchmark this many times and reports mean, median and deviation over the
// runs.
constexpr int repetitions = 15;
BENCHMARK(BM_ListAllAccounts)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ListAllAccountsNamed)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ListInboxes)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ListOneFolder)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_FolderCountsAllAccounts)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_FolderCountsOneAccount)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
// One pass here scans the 100,000 messages 17 times, once for each folder of a1, hence fewer
// repetitions.
BENCHMARK(BM_FolderCountsOneQueryPerFolder)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace
}  // namespace pelgo

BENCHMARK_MAIN();
