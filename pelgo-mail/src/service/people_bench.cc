// Address suggestions over 20,000 stored messages with realistic people,
// against the bare read of the same address columns: while the store is
// unchanged (typing), and the first call after a change.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "service/people.h"

namespace pelgo {
namespace {

constexpr int message_count = 20000;

Person someone(std::mt19937& rng) {
  static const char* const first[] = {"Anna", "Zoë", "José", "Jürgen", "Łukasz", "Renée", "Mark", "Søren",
                                      "Fatima", "Chen", "Olga", "Björn", "Amélie", "Tomás", "Priya", "Ibrahim"};
  static const char* const last[] = {"Müller", "García", "Smith", "Nowak", "Dubois", "Weiß", "Lindqvist",
                                     "O'Brien", "Kowalczyk", "Rossi", "Yılmaz", "Novák", "Jensen", "Silva"};
  const unsigned f = rng() % std::size(first), l = rng() % std::size(last), n = rng() % 4;
  // About 900 people; some written without a name, some in capitals.
  const std::string address = "p" + std::to_string(f * 100 + l * 4 + n) + "@" +
                              (n % 2 ? "example.org" : "mail.example.com");
  std::string name = rng() % 6 == 0 ? "" : std::string(first[f]) + " " + last[l];
  // A capital "P" in about one address of ten makes count_person's lower-casing merge two
  // spellings.
  return Person{.name = std::move(name), .address = rng() % 10 == 0 ? "P" + address.substr(1) : address};
}

struct BenchService {
  BenchService() {
    // mkdtemp writes the directory's name over the X letters, so this must be a writable array.
    char pattern[] = "/tmp/pelgo-people-bench-XXXXXX";
    dir = mkdtemp(pattern);
    ServiceOptions options;
    options.secrets = secret_store_build(dir, nullptr);
    auto opened = service_open(dir / "data", [](const Json&) {}, std::move(options));
    if (!opened) {
      std::fprintf(stderr, "service_open: %s\n", opened.error().c_str());
      std::exit(1);
    }
    service = *opened;
    fill();
  }
  ~BenchService() {
    // The service is let go before its files are removed, and the error_code form keeps a failed
    // removal from throwing out of the destructor.
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void fill() {
    // A fixed seed makes the same mail on each run, so timings can be compared.
    std::mt19937 rng(7);
    auto db = service->store->lock();
    AccountConfig me;
    me.email = "me@example.org";
    me.backend = "imap";
    (void)store_save_account(*db, "a1", me);
    const auto inbox = *store_upsert_folder(*db, "a1", "INBOX", "INBOX", "inbox");
    const std::int64_t now = 1'760'000'000'000;
    // One transaction: a commit per message would make the set-up take minutes.
    FolderChanges changes;
    for (int i = 0; i < message_count; ++i) {
      MessageSummary m;
      m.account = "a1";
      // Messages 0, 3, 6 and so on come from the account's own address, which people_suggestions
      // has to filter out, while their recipients are still counted.
      m.from = i % 3 == 0 ? Person{"Me", "me@example.org"} : someone(rng);
      for (unsigned k = 0, n = 1 + rng() % 3; k < n; ++k) m.to.push_back(someone(rng));
      if (rng() % 4 == 0) m.cc.push_back(someone(rng));
      m.subject = "Message " + std::to_string(i);
      // Up to 63,071,999 seconds before now, in milliseconds, so the date stays well above zero;
      // the order by date is unrelated to the uid order.
      m.date = now - static_cast<std::int64_t>(rng() % (2ull * 365 * 86400)) * 1000;
      changes.added.push_back({.uid = static_cast<std::uint32_t>(i + 1), .message = std::move(m), .size = 1000});
    }
    if (auto added = store_apply_folder_changes(*db, "a1", inbox, changes); !added) {
      std::fprintf(stderr, "store_apply_folder_changes: %s\n", added.error().c_str());
      std::exit(1);
    }
  }

  std::filesystem::path dir;
  std::shared_ptr<Service> service;
};

BenchService& bench() {
  // Built on the first call. suggest and the other benchmarks make that call before their loop, so
  // filling the store is not timed.
  static BenchService b;
  return b;
}

// No iteration writes to the store, so at most the first has to count the rows and the others
// reuse the cached count.
void suggest(benchmark::State& state, std::string_view query) {
  Service& service = *bench().service;
  std::size_t found = 0;
  for (auto _ : state) {
    auto people = people_suggestions(service, query, 8);
    if (!people) state.SkipWithError(people.error().c_str());
    found = people->size();
    benchmark::DoNotOptimize(people);
  }
  state.counters["found"] = static_cast<double>(found);
}

void BM_SuggestEmptyQuery(benchmark::State& state) { suggest(state, ""); }
void BM_SuggestTwoLetters(benchmark::State& state) { suggest(state, "jo"); }
// Folding turns "Müller" into "muller", which is found as the second word of a name.
void BM_SuggestAccentedWord(benchmark::State& state) { suggest(state, "muller"); }

// The first call after the store changed reads and counts everything again.
void BM_SuggestAfterAChange(benchmark::State& state) {
  Service& service = *bench().service;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The lock is a temporary that is released before people_suggestions takes the same one. The
    // number goes up so that each iteration writes a new value, outside the timing.
    if (auto set = store_set_setting(*service.store->lock(), "bench", Json(++n)); !set)
      state.SkipWithError(set.error().c_str());
    state.ResumeTiming();
    auto people = people_suggestions(service, "jo", 8);
    if (!people) state.SkipWithError(people.error().c_str());
    benchmark::DoNotOptimize(people);
  }
}

// The baseline: the store's read alone of the rows the suggestions use.
void BM_RecentAddressesRead(benchmark::State& state) {
  Service& service = *bench().service;
  for (auto _ : state) {
    // Taking the lock is inside the timing, as it is in people_suggestions.
    auto db = service.store->lock();
    auto rows = store_recent_addresses(*db, suggestion_messages);
    if (!rows) state.SkipWithError(rows.error().c_str());
    benchmark::DoNotOptimize(rows);
  }
}

BENCHMARK(BM_SuggestEmptyQuery)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_SuggestTwoLetters)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_SuggestAccentedWord)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_SuggestAfterAChange)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_RecentAddressesRead)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
}  // namespace pelgo

BENCHMARK_MAIN();
