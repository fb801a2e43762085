// How long invoke_dispatch holds the window's thread for a call with an
// empty argument object and for one carrying 25 MB (a draft with a large
// attachment). Only the dispatch is timed; each call is answered before the
// next one starts. Each run is a fixed number of calls: copying the
// 25 MB text for every call costs far more than the call itself.
//
// And mail_list of the store benchmark's data (5,000 rows of 100,000)
// through invoke_dispatch, from the call to the answer's text, beside the
// bare store query on the same store.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "commands/commands.h"
#include "commands/result_records.h"
#include "secrets/secrets.h"
#include "service/reading.h"
#include "service/service.h"
#include "store/store_bench_data.h"
#include "util/allocator.h"

namespace pelgo {
namespace {

// As the program and the harness do, before anything is allocated.
const bool allocator_set = (keep_freed_memory_for_reuse(), true);

// One worker: a gate task holds it while a call is dispatched, so the
// timing is the dispatch alone and not the call's task running beside it
// (whose freeing of 25 MB interrupts every core of the process), and a
// marker task queued after the call runs only once that task is gone.
class BenchHost : public CommandHost {
 public:
  std::shared_ptr<Service> service() override { return nullptr; }
  PendingSignIn& pending_sign_in() override { return pending_; }
  CommandRuntime& runtime() override { return runtime_; }

 private:
  PendingSignIn pending_;
  CommandRuntime runtime_{{.workers = 1}};
};

// Waits until the runtime's worker has finished everything queued so far.
void settle(CommandRuntime& runtime) {
  std::promise<void> idle;
  runtime.spawn([&](std::uint64_t, bool) { idle.set_value(); });
  idle.get_future().wait();
}

// Holds the worker until the returned promise is set.
std::promise<void> hold(CommandRuntime& runtime) {
  std::promise<void> gate;
  std::promise<void> held;
  runtime.spawn([open = gate.get_future().share(), &held](std::uint64_t, bool) {
    held.set_value();
    open.wait();
  });
  held.get_future().wait();
  return gate;
}

class BenchWindow : public CommandWindow {};

std::string arguments(std::size_t bytes) {
  if (bytes == 0) return "{}";
  const std::string head = R"({"draft":{"account":"a1","files":[{"name":"big.bin","data":")";
  const std::string tail = R"("}]}})";
  return head + std::string(bytes - head.size() - tail.size(), 'A') + tail;
}

void dispatch(benchmark::State& state, const char* name) {
  BenchHost host;
  BenchWindow window;
  const std::string args = arguments(static_cast<std::size_t>(state.range(0)));
  // Copying 25 MB leaves every cache cold; both cases copy as much, so that
  // they differ only in what the dispatch does with the text.
  const std::string flush(25'000'000 - args.size() + 1, 'x');
  for (auto _ : state) {
    std::string copy = args;
    std::string cold = flush;
    benchmark::DoNotOptimize(cold.data());
    std::promise<void> answered;
    Responder responder([&](bool, std::string) { answered.set_value(); });
    CommandCall call{name, std::move(copy), std::move(responder), window, host};
    std::promise<void> gate = hold(host.runtime());
    const auto start = std::chrono::steady_clock::now();
    const bool handled = invoke_dispatch(call);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(handled);
    gate.set_value();
    answered.get_future().wait();
    settle(host.runtime());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

void BM_DispatchAsync(benchmark::State& state) { dispatch(state, "await_sign_in"); }
void BM_DispatchSync(benchmark::State& state) { dispatch(state, "cancel_sign_in"); }

// CPU time of every thread of the process: the call's work is spread over
// the runtime's threads, so the calling thread's own time says nothing.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

class ListHost : public CommandHost {
 public:
  explicit ListHost(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  std::shared_ptr<Service> service() override { return service_; }
  PendingSignIn& pending_sign_in() override { return pending_; }
  CommandRuntime& runtime() override { return runtime_; }

 private:
  std::shared_ptr<Service> service_;
  PendingSignIn pending_;
  CommandRuntime runtime_;  // last: stopped before the service goes
};

// The service over the benchmark's store; it has no accounts, so no
// workers run beside the measurement.
std::shared_ptr<Service> bench_service() {
  static const std::shared_ptr<Service> service = [] {
    auto& data = bench_data::bench_store();
    ServiceOptions options;
    options.secrets = secret_store_build(data.dir, nullptr);
    auto opened = service_open(data.dir, [](const Json&) {}, std::move(options));
    if (!opened) {
      std::fprintf(stderr, "service_open: %s\n", opened.error().c_str());
      std::exit(1);
    }
    return *opened;
  }();
  return service;
}

// One host for the whole run, as the window has one runtime for its life:
// a runtime made per repetition starts cold threads whose first calls
// would be measured.
ListHost& list_host() {
  static ListHost host(bench_service());
  return host;
}

void BM_MailListDispatch(benchmark::State& state) {
  ListHost& host = list_host();
  BenchWindow window;
  std::size_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    std::promise<std::string> answered;
    auto text = answered.get_future();
    Responder responder([&](bool ok, std::string json) { answered.set_value(ok ? std::move(json) : std::string()); });
    CommandCall call{"mail_list", R"({"scope":{}})", std::move(responder), window, host};
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    invoke_dispatch(call);
    const std::string json = text.get();
    const auto end = std::chrono::steady_clock::now();
    cpu += process_cpu_seconds() - cpu_start;
    if (json.empty()) state.SkipWithError("mail_list failed");
    bytes = json.size();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["process_cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
}

void BM_MailListStoreAlone(benchmark::State& state) {
  const std::shared_ptr<Service> service = bench_service();
  std::size_t rows = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu_seconds();
    {
      auto db = service->store->lock();
      auto list = store_list_messages(*db, {}, message_list_limit);
      if (!list) state.SkipWithError(list.error().c_str());
      else rows = list->size();
      benchmark::DoNotOptimize(list);
    }
    cpu += process_cpu_seconds() - cpu_start;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["process_cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
}

// The operation and the answer's writer on the calling thread: what the
// command costs without the runtime's threads.
void BM_MailListOnOneThread(benchmark::State& state) {
  const std::shared_ptr<Service> service = bench_service();
  for (auto _ : state) {
    auto list = list_messages(*service, {});
    std::string json = record_json(*list);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_MailListOnOneThread)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly();
BENCHMARK(BM_MailListStoreAlone)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly();
BENCHMARK(BM_MailListDispatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly();
BENCHMARK(BM_DispatchAsync)->Arg(0)->Arg(25'000'000)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DispatchSync)->Arg(0)->Arg(25'000'000)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pelgo

BENCHMARK_MAIN();
