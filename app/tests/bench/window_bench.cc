// The mail window's costs in the real program: from a mail://changed to
// the list redrawn with 5,000 messages in the inbox, and the resident
// memory of the program and its WebKit processes, idle, with three
// accounts and 10,000 stored messages. The mail is imported into the
// harness's Dovecot in bulk and reaches the store by the program's own
// sync. Prints medians; a benchmark, not a test.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/mail_window.h"
#include "support/process_tree.h"

namespace pelgo::testing {
namespace {

constexpr int inbox_rows = 5000;
constexpr int stored_messages = 10000;
constexpr int redraw_runs = 11;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `count` messages into `user`'s INBOX at once, through an mbox that
// doveadm imports: one doveadm run instead of one per message.
void import_messages(const Dovecot& dovecot, const std::string& user, int count, const std::string& stem) {
  const auto dir = dovecot.base_dir() / ("import-" + stem);
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "inbox", std::ios::binary);
    for (int i = 0; i < count; ++i) {
      const int minute = i % 60, hour = (i / 60) % 24, day = 1 + (i / 1440) % 28;
      char date[64];
      std::snprintf(date, sizeof date, "%d Nov 2026 %02d:%02d:00 +0000", day, hour, minute);
      out << "From sender" << i % 97 << "@example.org Sun Nov  1 00:00:00 2026\n"
          << "From: Sender " << i % 97 << " <sender" << i % 97 << "@example.org>\n"
          << "To: Reader <reader@example.org>\n"
          << "Subject: " << stem << " subject line number " << i << " about the plans\n"
          << "Date: Sun, " << date << "\n"
          << "Message-ID: <" << stem << i << "@example.org>\n"
          << "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n"
          << "A preview of message " << i << ", long enough to be cut off at the end of the row in the window.\n\n";
    }
  }
  // doveadm works as the mail user, and writes its index beside the mbox.
  namespace fs = std::filesystem;
  fs::permissions(dir, fs::perms::all);
  fs::permissions(dir / "inbox", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  std::string output;
  const int status = dovecot.doveadm({"import", "-u", user, "mbox:" + dir.string() + ":INBOX=" + (dir / "inbox").string(),
                                      "", "all"},
                                     &output);
  fs::remove_all(dir);
  // doveadm import can fail and still exit 0: the count is what tells.
  const auto stored = dovecot.uids(user, "INBOX").size();
  if (status != 0 || stored < static_cast<std::size_t>(count))
    throw std::runtime_error("doveadm import stored " + std::to_string(stored) + " of " + std::to_string(count) +
                             ": " + output);
  std::fprintf(stderr, "imported %d messages for %s\n", count, user.c_str());
}

Status wait_rows(MailWindow& w, std::size_t rows) {
  auto shown = w.wait_for("the inbox listing " + std::to_string(rows) + " rows",
                          "return document.querySelectorAll('#message-list .row').length >= args.n;", {{"n", rows}},
                          std::chrono::minutes(10));
  if (!shown) return std::unexpected(shown.error());
  return {};
}

int run() {
  MailWindow w(PELGOMAIL);
  Dovecot& dovecot = w.dovecot();
  std::vector<MailUser> users = {new_mail_user("bench-a"), new_mail_user("bench-b"), new_mail_user("bench-c")};
  import_messages(dovecot, users[0].address, inbox_rows, "a");
  const int rest = (stored_messages - inbox_rows) / 2;
  import_messages(dovecot, users[1].address, rest, "b");
  import_messages(dovecot, users[2].address, stored_messages - inbox_rows - rest, "c");

  auto first = w.add_account(users[0]);
  if (!first) return std::fprintf(stderr, "%s\n", first.error().c_str()), 1;
  if (auto shown = wait_rows(w, inbox_rows); !shown) return std::fprintf(stderr, "%s\n", shown.error().c_str()), 1;
  std::fprintf(stderr, "the inbox lists %d rows\n", inbox_rows);

  // Each run: a message delivered to the server; the page hears
  // mail://changed once the sync has stored it, and the time runs from
  // there to the new list laid out.
  std::vector<double> redraw;
  for (int run = 0; run <= redraw_runs; ++run) {
    auto armed = w.eval(R"(
      window.__bench = {start: 0, end: 0};
      const list = document.getElementById("message-list");
      const off = await shell.event.listen("mail://changed", () => {
        if (window.__bench.start) return;
        window.__bench.start = performance.now();
        const observer = new MutationObserver((records) => {
          if (!records.some((r) => r.addedNodes.length > 0)) return;
          observer.disconnect();
          list.lastElementChild.getBoundingClientRect();
          window.__bench.end = performance.now();
          off();
        });
        observer.observe(list, {childList: true});
      });
      return true;)");
    if (!armed) return std::fprintf(stderr, "%s\n", armed.error().c_str()), 1;
    dovecot.deliver(users[0].address, "INBOX",
                    dated_message("Fresh " + std::to_string(run), "Mon, 30 Nov 2026 23:59:00 +0000"));
    auto done = w.wait_for("the redraw after mail://changed", "return window.__bench.end > 0 && window.__bench;", {},
                           std::chrono::minutes(2));
    if (!done) return std::fprintf(stderr, "%s\n", done.error().c_str()), 1;
    if (run > 0) redraw.push_back((*done)["end"].get<double>() - (*done)["start"].get<double>());
    std::fprintf(stderr, "redraw %d: %.1f ms\n", run, (*done)["end"].get<double>() - (*done)["start"].get<double>());
  }

  // Memory: all three accounts synced, then the window left alone.
  const int expected[] = {0, (stored_messages - inbox_rows) / 2, stored_messages - inbox_rows - (stored_messages - inbox_rows) / 2};
  for (std::size_t i = 1; i < users.size(); ++i) {
    auto added = w.add_account(users[i]);
    if (!added) return std::fprintf(stderr, "%s\n", added.error().c_str()), 1;
    auto stored = w.wait_for("the messages of " + users[i].address + " stored",
                             "const l = await shell.core.invoke('mail_list', {scope: {accounts: [args.id], role: 'inbox'}});"
                             "return l.length >= args.n && l.length;",
                             {{"id", *added}, {"n", expected[i]}}, std::chrono::minutes(10));
    if (!stored) return std::fprintf(stderr, "%s\n", stored.error().c_str()), 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::vector<double> resident;
  for (int i = 0; i < 5; ++i) {
    resident.push_back(static_cast<double>(w.program().resident_kib()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::printf("redraw after mail://changed, %d inbox rows, real window: median %.1f ms of %zu runs\n", inbox_rows,
              median(redraw), redraw.size());
  std::printf("resident memory, idle, 3 accounts, %d messages: median %.0f MiB (program and WebKit processes)\n",
              stored_messages, median(resident) / 1024);
  return 0;
}

}  // namespace
}  // namespace pelgo::testing

int main() {
  try {
    return pelgo::testing::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the bench failed: %s\n", e.what());
    return 1;
  }
}
