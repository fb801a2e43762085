// The header synchronisation of a 10,000-message folder over TLS on a
// loopback Dovecot: a first pass (nothing stored) and a second with
// nothing new, each with the commands it sent, against a bare client that
// sends the same commands and only frames the answers (lines and
// literals, no parsing, no records). The ratio is what matters: how much
// the synchronisation adds to what the server and TLS cost anyway.
//
//   sync_bench [runs]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "remote/ops_testing.h"
#include "remote/sync.h"
#include "support/test_ca.h"

namespace {

using namespace pelgo;
namespace o = pelgo::ops_testing;
namespace t = pelgo::testing;
using Clock = std::chrono::steady_clock;

constexpr int folder_size = 10000;

std::string message(int n) {
  const std::string head = "From: \"Sender " + std::to_string(n % 97) + "\" <s" + std::to_string(n % 97) +
                           "@example.org>\r\nTo: me@example.org, Other <o@example.org>\r\nSubject: Message number " +
                           std::to_string(n) + "\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" +
                           std::to_string(n) + "@bench>\r\nMIME-Version: 1.0\r\n";
  const std::string text = "Hello,\r\n\r\nThis is message " + std::to_string(n) +
                           ", with a line or two of text to preview.\r\n\r\n-- \r\nSender\r\n";
  switch (n % 20) {
    case 0: case 1: case 2:
      return head + "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n" +
             text + "--b\r\nContent-Type: text/html\r\n\r\n<p>" + text + "</p>\r\n--b--\r\n";
    case 3: case 4:
      return head + "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\n" + text +
             "--m\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             std::string(4000, 'A') + "\r\n--m--\r\n";
    case 5: {
      std::string body;
      while (body.size() < 30000) body += text;
      return head + "Content-Type: text/plain\r\n\r\n" + body;
    }
    case 6: return head + "Content-Type: text/html\r\n\r\n<html><body><p>" + text + "</p></body></html>\r\n";
    case 7:
      return head + "Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\nContent-Type: text/plain\r\n\r\n" + text +
             "--c\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\nBEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" +
             std::to_string(n) + "\r\nSUMMARY:Meeting\r\nDTSTART:20270105T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--c--\r\n";
    default: return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

ImapSession tls_session(const t::Dovecot& server) {
  auto s = imap_connect({.host = "localhost", .port = server.imaps_port(), .security = "tls"}, "bench",
                        Password{"pw-bench"});
  if (!s) {
    std::fprintf(stderr, "connect: %s\n", s.error().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

// The command lines (tags off) one pass sends, read from the protocol
// trace with standard error sent to a file for the while.
std::vector<std::string> commands_of(ImapSession& s, const std::map<std::uint32_t, RemoteFlags>& stored,
                                     std::uint32_t window) {
  char name[] = "/tmp/sync-bench-trace-XXXXXX";
  const int fd = mkstemp(name);
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(fd, 2);
  s.client.set_trace(true);
  auto r = sync_folder_headers(s, "INBOX", stored, window, "bench");
  s.client.set_trace(false);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  if (!r) std::fprintf(stderr, "sync: %s\n", r.error().c_str());
  std::ifstream in(name);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("C: ") || line.size() < 4 || line[3] == '(') continue;
    out.push_back(line.substr(line.find(' ', 3) + 1));
  }
  unlink(name);
  return out;
}

// Sends the same commands on a TLS connection of its own and reads each
// answer through its tagged line, literals skipped by their counts.
struct BareClient {
  explicit BareClient(const t::Dovecot& server) {
    auto stream = net::Stream::connect("localhost", server.imaps_port(), {});
    if (!stream || !stream->start_tls("localhost")) {
      std::fprintf(stderr, "bare connect failed\n");
      std::exit(1);
    }
    io = net::BufferedStream(std::move(*stream), 8192);
    (void)io.read_line();
    run("LOGIN bench pw-bench");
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
  net::BufferedStream io;
  int tags = 0;
};

struct Pass {
  const char* what;
  std::map<std::uint32_t, RemoteFlags> stored;
  std::uint32_t window;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  t::shared_test_ca().trust();
  t::Dovecot& server = o::bulk_dovecot();
  server.add_user("bench", "pw-bench");
  std::vector<std::string> messages;
  for (int n = 1; n <= folder_size; ++n) messages.push_back(message(n));
  const auto fill_start = Clock::now();
  o::fill_mailbox(server.imap_port(), "bench", "INBOX", messages);
  std::printf("folder of %d messages filled in %.0f ms\n", folder_size, ms_since(fill_start));

  ImapSession s = tls_session(server);
  // Warm the server's own caches once, so every run meets the same server.
  auto warm = sync_folder_headers(s, "INBOX", {}, folder_size, "bench");
  if (!warm) {
    std::fprintf(stderr, "sync: %s\n", warm.error().c_str());
    return 1;
  }
  std::map<std::uint32_t, RemoteFlags> all;
  for (const auto& [uid, flags] : warm->window_flags) all[uid] = flags;

  const Pass passes[] = {{"first pass, window 500", {}, sync_window},
                         {"second pass, window 500, nothing new", all, sync_window},
                         {"first pass, whole folder (window 10000)", {}, folder_size},
                         {"second pass, whole folder, nothing new", all, folder_size}};
  std::printf("%d runs each, medians; TLS on loopback\n\n", runs);
  std::printf("%-42s %10s %9s %10s %7s\n", "pass", "sync ms", "commands", "bare ms", "ratio");
  for (const Pass& p : passes) {
    const auto commands = commands_of(s, p.stored, p.window);
    std::vector<double> sync_ms, bare_ms;
    std::size_t new_messages = 0;
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      auto r = sync_folder_headers(s, "INBOX", p.stored, p.window, "bench");
      sync_ms.push_back(ms_since(start));
      if (!r) {
        std::fprintf(stderr, "sync: %s\n", r.error().c_str());
        return 1;
      }
      new_messages = r->new_messages.size();
    }
    BareClient bare(server);
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      for (const auto& c : commands) bare.run(c);
      bare_ms.push_back(ms_since(start));
    }
    const double a = median(sync_ms), b = median(bare_ms);
    std::printf("%-42s %10.1f %9zu %10.1f %7.2f   (%zu new)\n", p.what, a, commands.size(), b, a / b, new_messages);
  }
  imap_logout(std::move(s));
  return 0;
}
