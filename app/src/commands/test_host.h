// Test helpers: an application with a runtime of its own, and calls made
// through invoke_dispatch as the shell makes them.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "commands/commands.h"
#include "support/process.h"
#include "util/json.h"

namespace pelgo::testing {

struct Answer {
  bool ok = false;
  std::string json;  // the value, or the error value (a JSON string)
};

class TestHost : public CommandHost {
 public:
  explicit TestHost(CommandRuntime::Options options = {}) : runtime_(options) {}
  std::shared_ptr<Service> service() override { return service_; }
  PendingSignIn& pending_sign_in() override { return pending_; }
  CommandRuntime& runtime() override { return runtime_; }

  std::shared_ptr<Service> service_;
  PendingSignIn pending_;
  CommandRuntime runtime_;  // last: stopped before the rest goes
};

class TestWindow : public CommandWindow {};

// A responder that fills a future.
inline std::pair<Responder, std::future<Answer>> answer_slot() {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Responder responder([promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); });
  return {std::move(responder), std::move(future)};
}

// Calls as the shell does, answering an unhandled name itself.
inline std::future<Answer> call(CommandHost& host, const std::string& name, std::string args = "{}") {
  static TestWindow window;
  auto [responder, future] = answer_slot();
  CommandCall c{name, std::move(args), std::move(responder), window, host};
  if (!invoke_dispatch(c)) c.responder.reject(command_not_found(c.name));
  return std::move(future);
}

// The answer, or a failed one saying that none came in time.
inline Answer wait(std::future<Answer>& future, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if (future.wait_for(limit) != std::future_status::ready) return {false, "\"no answer in time\""};
  return future.get();
}

// The JSON string of an error sentence.
inline std::string quoted(const std::string& sentence) { return json_quote(sentence); }

}  // namespace pelgo::testing
