// A line-script TCP server on loopback, plain or TLS, for what a real
// server will not do on demand: a drop at an exact point, an odd answer,
// silence. Protocol-neutral: IMAP, SMTP and others script it alike.
//
//   ScriptedServer s({say("* OK ready"), expect("a1 LOGIN"), drop()});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/test_ca.h"

namespace pelgo::testing {

struct ScriptStep {
  enum class Kind { say, say_raw, expect, read_line, read_bytes, drop, silence, start_tls, wait };
  Kind kind;
  std::string text;
  std::size_t count = 0;
  std::chrono::milliseconds delay{0};
};

ScriptStep say(std::string line);        // sends the line and CR LF
ScriptStep say_raw(std::string bytes);   // sends the bytes as they are
ScriptStep expect(std::string prefix);   // reads a line; it must begin with prefix
ScriptStep read_line();                  // reads a line, whatever it holds
ScriptStep read_bytes(std::size_t n);    // reads exactly n bytes (a literal)
ScriptStep drop();                       // closes the connection at once
ScriptStep silence();                    // reads nothing, answers nothing, until the client leaves
ScriptStep start_tls();                  // a TLS handshake as the server, then TLS from here on
ScriptStep wait(std::chrono::milliseconds delay);  // pauses before the next step

struct ScriptedServerOptions {
  bool implicit_tls = false;  // a TLS handshake right after accepting
  ServerCert cert;            // for TLS; empty: one for localhost/127.0.0.1 from shared_test_ca()
  int tls_max_version = 0;    // e.g. TLS1_2_VERSION; 0: the library's highest
  int connections = 1;        // each accepted connection runs the whole script
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<ScriptStep> script, ScriptedServerOptions options = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const;
  // Every line (without CR LF) and byte run the server read, in order.
  std::vector<std::string> received() const;
  // Script mismatches so far (an expect that met another line, a failed
  // handshake); each is also reported to the running test.
  std::vector<std::string> failures() const;
  // Waits until the given number of connections ran their script to the end.
  bool wait_done(int connections = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelgo::testing
