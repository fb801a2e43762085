// The header synchronisation of a 10,000-message folder over TLS on a
// loopback Dovecot: a first pass (nothing stored) and a second with
// nothing new, each with the commands it sent, against a bare client that
// sends the same commands and only frames the answers (lines and
// literals, no parsing, no records). The ratio is what matters: how much
// the synchronisation adds to what the server and TLS cost anyway.
//
//   sync_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "remote/bench_support.h"
#include "remote/ops_testing.h"
#include "remote/sync.h"
#include "support/test_ca.h"

namespace {

using namespace pelgo;
namespace o = pelgo::ops_testing;
namespace t = pelgo::testing;
using namespace pelgo::bench_support;

// Also serves as the window of the whole-folder passes, so there every message is looked at.
constexpr int folder_size = 10000;

// The remainder of `n` by 20 picks the shape, so the mix is even throughout the folder: in any 20
// messages in a row 3 are alternatives, 2 carry a pdf, one each is long, HTML only or an
// invitation, and 12 are plain. A window of 500 thus meets 25 of each remainder, among them 25
// long texts and 25 calendar parts.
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
      // Grown to at least 30,000 bytes, past preview_part_limit (16384), so that the mix holds
      // parts of which only the beginning is fetched.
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

// One row of the table. `stored` is what the synchronisation is told the store has: an empty map
// makes every message of the window new, a full one leaves only the window's flags to read.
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
  const auto fill_start = BenchClock::now();
  // Timed on its own and printed apart; no pass below includes the filling.
  o::fill_mailbox(server.imap_port(), "bench", "INBOX", messages);
  std::printf("folder of %d messages filled in %.0f ms\n", folder_size, ms_since(fill_start));

  ImapSession s = tls_session(server, "bench", "pw-bench");
  // Warm the server's own caches once, so every run meets the same server.
  auto warm = sync_folder_headers(s, "INBOX", {}, folder_size, "bench");
  if (!warm) {
    std::fprintf(stderr, "sync: %s\n", warm.error().c_str());
    return 1;
  }
  // The warming pass had a window as large as the folder, so its flags name every UID. Given as
  // `stored`, they leave nothing new to fetch.
  std::map<std::uint32_t, RemoteFlags> all;
  for (const auto& [uid, flags] : warm->window_flags) all[uid] = flags;

  const Pass passes[] = {{"first pass, window 500", {}, sync_window},
                         {"second pass, window 500, nothing new", all, sync_window},
                         {"first pass, whole folder (window 10000)", {}, folder_size},
                         {"second pass, whole folder, nothing new", all, folder_size}};
  std::printf("%d runs each, medians; TLS on loopback\n\n", runs);
  std::printf("%-42s %10s %9s %10s %7s\n", "pass", "sync ms", "commands", "bare ms", "ratio");
  for (const Pass& p : passes) {
    // One untimed pass records the commands, and the bare client later sends that same list. Both
    // sides of the ratio therefore ask the server for the same data.
    const auto commands = commands_of(s, [&] {
      // A failure here is only printed; the timed runs below are the ones that end the program on
      // an error.
      if (auto r = sync_folder_headers(s, "INBOX", p.stored, p.window, "bench"); !r)
        std::fprintf(stderr, "sync: %s\n", r.error().c_str());
    });
    std::vector<double> sync_ms, bare_ms;
    std::size_t new_messages = 0;
    for (int i = 0; i < runs; ++i) {
      const auto start = BenchClock::now();
      // `made_later` is left out, so the call returns with its messages finished and the time
      // includes making them.
      auto r = sync_folder_headers(s, "INBOX", p.stored, p.window, "bench");
      sync_ms.push_back(ms_since(start));
      if (!r) {
        std::fprintf(stderr, "sync: %s\n", r.error().c_str());
        return 1;
      }
      new_messages = r->new_messages.size();
    }
    // Built outside the timed loop, so that connecting and signing in do not count in the bare
    // time. Each pass gets a client of its own.
    BareClient bare(server, "bench", "pw-bench");
    for (int i = 0; i < runs; ++i) {
      const auto start = BenchClock::now();
      bare.run_all(commands);
      bare_ms.push_back(ms_since(start));
    }
    // Medians keep one slow run from moving the result. A synchronisation of 30 ms against 20 ms
    // bare is printed as a ratio of 1.50.
    const double a = median(sync_ms), b = median(bare_ms);
    std::printf("%-42s %10.1f %9zu %10.1f %7.2f   (%zu new)\n", p.what, a, commands.size(), b, a / b, new_messages);
  }
  imap_logout(std::move(s));
  return 0;
}
