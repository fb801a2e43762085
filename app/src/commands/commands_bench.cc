// How long invoke_dispatch holds the window's thread for a call with an
// empty argument object and for one carrying 25 MB (a draft with a large
// attachment). Only the dispatch is timed; each call is answered before the
// next one starts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <string>

#include "commands/commands.h"

namespace pelgo {
namespace {

class BenchHost : public CommandHost {
 public:
  std::shared_ptr<Service> service() override { return nullptr; }
  PendingSignIn& pending_sign_in() override { return pending_; }

 private:
  PendingSignIn pending_;
};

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
  for (auto _ : state) {
    std::string copy = args;
    std::promise<void> answered;
    Responder responder([&](bool, std::string) { answered.set_value(); });
    CommandCall call{name, std::move(copy), std::move(responder), window, host};
    const auto start = std::chrono::steady_clock::now();
    const bool handled = invoke_dispatch(call);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(handled);
    answered.get_future().wait();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

void BM_DispatchAsync(benchmark::State& state) { dispatch(state, "await_sign_in"); }
void BM_DispatchSync(benchmark::State& state) { dispatch(state, "cancel_sign_in"); }

BENCHMARK(BM_DispatchAsync)->Arg(0)->Arg(25'000'000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DispatchSync)->Arg(0)->Arg(25'000'000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pelgo

BENCHMARK_MAIN();
