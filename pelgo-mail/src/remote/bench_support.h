// remote/bench_support.h: for the benchmarks of the synchronisation: TLS
// sessions on a loopback Dovecot, the commands a piece of work sent, and a
// bare client that sends the same commands and only frames the answers
// (lines and literals, no parsing, no records), which is what the server
// and TLS cost anyway.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "net/net.h"
#include "remote/remote.h"
#include "support/dovecot.h"

namespace pelgo::bench_support {

using BenchClock = std::chrono::steady_clock;

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline double ms_since(BenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

inline ImapSession tls_session(const testing::Dovecot& server, const std::string& user, const std::string& password) {
  auto s = imap_connect({.host = "localhost", .port = server.imaps_port(), .security = "tls"}, user,
                        Password{password});
  if (!s) {
    std::fprintf(stderr, "connect: %s\n", s.error().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

// The command lines (tags off) that `work` sends on the session, read from
// the protocol trace with standard error sent to a file for the while.
inline std::vector<std::string> commands_of(ImapSession& s, const std::function<void()>& work) {
  char name[] = "/tmp/bench-trace-XXXXXX";
  const int fd = mkstemp(name);
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(fd, 2);
  s.client.set_trace(true);
  work();
  s.client.set_trace(false);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(name);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("C: ") || line.size() < 4 || line[3] == '(') continue;
    out.push_back(line.substr(line.find(' ', 3) + 1));
  }
  unlink(name);
  return out;
}

// Sends commands on a TLS connection of its own and reads each answer
// through its tagged line, literals skipped by their counts.
struct BareClient {
  BareClient(const testing::Dovecot& server, const std::string& user, const std::string& password) {
    auto stream = net::Stream::connect("localhost", server.imaps_port(), {});
    if (!stream || !stream->start_tls("localhost")) {
      std::fprintf(stderr, "bare connect failed\n");
      std::exit(1);
    }
    io = net::BufferedStream(std::move(*stream), 8192);
    (void)io.read_line();
    run("LOGIN " + user + " " + password);
  }
  void run(const std::string& command) {
    const std::string tag = "b" + std::to_string(++tags);
    (void)io.write(tag + " " + command + "\r\n");
    (void)io.flush();
    for (;;) {
      auto line = io.read_line(1 << 24);
      if (!line) {
        std::fprintf(stderr, "bare read failed: %s\n", line.error().text.c_str());
        std::exit(1);
      }
      const std::string& l = *line;
      if (l.starts_with(tag + " ")) return;
      const auto open = l.rfind('{');
      if (open != std::string::npos && l.ends_with("}\r\n")) {
        const auto n = std::strtoull(l.c_str() + open + 1, nullptr, 10);
        std::string skip;
        (void)io.read_exact_into(skip, n);
      }
    }
  }
  void run_all(const std::vector<std::string>& commands) {
    for (const auto& c : commands) run(c);
  }
  net::BufferedStream io;
  int tags = 0;
};

}  // namespace pelgo::bench_support
