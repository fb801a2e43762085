// A scripted HTTP server on loopback for what a real one will not do on
// demand: odd answers, silence, a head without its body, a redirect.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelgo::testing {

class ScriptedHttpServer {
 public:
  enum class Mode {
    answer,    // send `response` and close
    silent,    // read the request, then say nothing until stopped
    head_only  // send `response` (a head promising more), then stall
  };

  // Listens on a port of its own; each connection gets the same treatment.
  explicit ScriptedHttpServer(std::string response, Mode mode = Mode::answer);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request received so far, head and body as sent.
  std::vector<std::string> requests();

  // An HTTP/1.1 answer with a JSON body.
  static std::string json_answer(const std::string& body, int status = 200);

 private:
  void serve();

  std::string response_;
  Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace pelgo::testing
