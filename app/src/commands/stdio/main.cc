// pelgo-command-stdio: the window's commands without a window. Reads one
// JSON line per call, {"id":…,"cmd":"…","args":{…}}, and writes one line
// per answer, {"id":…,"ok":value} or {"id":…,"err":"sentence"}, and per
// change event, {"event":"mail://changed","payload":{…}}. Lines go out in
// the order the answers come, not the order of the calls. At the end of
// its input it waits for every call to be answered, then exits 0.
//
// It opens the mail service in the usual data folder; when that fails it
// writes the sentence on standard error and exits 101.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "account/pending_sign_in.h"
#include "commands/commands.h"
#include "service/service.h"
#include "util/app_folder.h"
#include "util/json.h"

namespace pelgo {
namespace {

// One writer for stdout; each line whole.
class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

// Counts the calls not yet answered.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class StdioHost : public CommandHost {
 public:
  explicit StdioHost(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  std::shared_ptr<Service> service() override { return service_; }
  PendingSignIn& pending_sign_in() override { return pending_; }

 private:
  std::shared_ptr<Service> service_;
  PendingSignIn pending_;
};

constexpr int start_failed = 101;

class StdioWindow : public CommandWindow {};

struct Request {
  std::string id = "null";  // JSON text, echoed as given
  std::string cmd;
  std::string args;
  std::string refused;  // why the line is no call
};

Request read_request(const std::string& line) {
  Request request;
  Json value;
  try {
    value = Json::parse(line);
  } catch (const std::exception& e) {
    request.refused = std::string("The line is not JSON: ") + e.what();
    return request;
  }
  if (!value.is_object()) {
    request.refused = "The line is not a JSON object.";
    return request;
  }
  if (value.contains("id")) request.id = json_compact(value["id"]);
  if (!value.contains("cmd") || !value["cmd"].is_string()) {
    request.refused = "The line has no command name in \"cmd\".";
    return request;
  }
  request.cmd = value["cmd"].get<std::string>();
  request.args = value.contains("args") ? json_compact(value["args"]) : "{}";
  return request;
}

int run() {
  static Output out;  // outlives the service's threads, which may still notify
  Outstanding outstanding;
  auto folder = app_data_folder_path();
  if (!folder) {
    std::fprintf(stderr, "%s\n", folder.error().c_str());
    return start_failed;
  }
  auto service = service_open(*folder, [](const Json& change) {
    out.line("{\"event\":\"mail://changed\",\"payload\":" + json_compact(change) + "}");
  });
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().c_str());
    return start_failed;
  }
  StdioHost host(std::move(*service));
  StdioWindow window;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Request request = read_request(line);
    if (!request.refused.empty()) {
      out.line("{\"id\":" + request.id + ",\"err\":" + json_quote(request.refused) + "}");
      continue;
    }
    outstanding.add();
    Responder responder([&outstanding, id = request.id](bool ok, std::string json) {
      out.line("{\"id\":" + id + (ok ? ",\"ok\":" : ",\"err\":") + json + "}");
      outstanding.done();
    });
    CommandCall call{std::move(request.cmd), std::move(request.args), std::move(responder), window, host};
    if (!invoke_dispatch(call)) call.responder.reject(command_not_found(call.name));
  }
  outstanding.wait_all();
  host.runtime().shutdown(std::chrono::milliseconds(0));
  return 0;
}

}  // namespace
}  // namespace pelgo

int main() { return pelgo::run(); }
