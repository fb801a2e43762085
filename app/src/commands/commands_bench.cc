// How long invoke_dispatch holds the window's thread for a call with an
// empty argument object and for one carrying 25 MB (a draft with a large
// attachment). Only the dispatch is timed; each call is answered before the
// next one starts. Each run is a fixed number of calls: copying the
// 25 MB text for every call costs far more than the call itself.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <string>

#include "commands/commands.h"

namespace pelgo {
namespace {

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

BENCHMARK(BM_DispatchAsync)->Arg(0)->Arg(25'000'000)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DispatchSync)->Arg(0)->Arg(25'000'000)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pelgo

BENCHMARK_MAIN();
