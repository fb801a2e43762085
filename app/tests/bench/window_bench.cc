// The mail window's costs in the real program: from a mail://changed to
// the list redrawn with 5,000 messages in the inbox, and the resident
// memory of the program and its WebKit processes, idle, with three
// accounts and 10,000 stored messages. Prints medians; a benchmark, not a
// test.
//
// The store is filled before the program starts rather than by the
// program's sync, which keeps only a folder's newest 500 messages: no
// single account can sync 5,000 into an inbox. So the 5,000 lie in the
// inbox of an account whose server is out of reach (a laptop offline from
// one of its accounts), which nothing trims. The other two accounts are
// live on the harness's Dovecot with 2,500 stored messages each in folders
// of their own; each timed redraw starts with a message delivered to one
// of them, which its IDLE watcher sees and whose sync announces with
// mail://changed, as any new mail is announced.
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "secrets/secrets.h"
#include "service/service.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/mail_window.h"
#include "support/process_tree.h"

namespace pelgo::testing {
namespace {

constexpr int inbox_rows = 5000;
constexpr int stored_messages = 10000;
constexpr int redraw_runs = 7;
constexpr int part_runs = 3;
constexpr int memory_samples = 5;
const char* const live_folders[] = {"Projects/Alpha", "Projects/Beta", "Projects/Gamma", "Projects/Delta",
                                    "Projects/Epsilon"};

struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string rfc5322_now() {
  const time_t t = time(nullptr);
  struct tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return text;
}

void must(const Status& s, const std::string& what) {
  if (!s) throw std::runtime_error(what + ": " + s.error());
}

AccountConfig config_of(const std::string& email, const std::string& label, const std::string& color,
                        std::uint16_t imap_port) {
  const auto& servers = shared_mail_servers();
  AccountConfig c;
  c.email = email;
  c.name = label + " Reader";
  c.label = label;
  c.color = color;
  c.backend = "imap";
  c.user = email;
  c.imap = {"127.0.0.1", imap_port, "tls"};
  c.smtp = {"127.0.0.1", servers.postfix.submission_port(), "starttls"};
  return c;
}

// The texts of the page's own list benchmark in Chromium, so that the two
// figures compare: one message every ten minutes back from now.
MessageSummary bench_message(const std::string& account, const std::string& to, int i, std::int64_t newest) {
  MessageSummary m;
  m.account = account;
  m.from = {"Sender " + std::to_string(i % 97), "sender" + std::to_string(i % 97) + "@example.org"};
  m.to = {{"", to}};
  m.subject = "Subject line number " + std::to_string(i) + " about the plans";
  m.preview = "A preview of message " + std::to_string(i) + ", long enough to be cut off at the end of the row in the window.";
  m.date = newest - static_cast<std::int64_t>(i) * 600000;
  m.seen = i % 3 != 0;
  m.flagged = i % 11 == 0;
  m.answered = i % 7 == 0;
  m.attachments = i % 5 == 0 ? 1 : 0;
  m.message_id = "<" + account + "." + std::to_string(i) + "@example.org>";
  return m;
}

struct BenchAccounts {
  std::string offline_id, live_ids[2];
  MailUser live[2];
};

// The app folder as three accounts leave it: the offline one's inbox of
// 5,000 and the live ones' 2,500 each in folders their servers also list,
// so that a full pass keeps them. Passwords go to the file store the
// harness's program reads.
void fill_app_folder(const std::filesystem::path& folder, const BenchAccounts& a) {
  auto opened = store_open(folder / store_file_name);
  if (!opened) throw std::runtime_error("store_open: " + opened.error());
  Store& store = *opened;
  const SecretStore secrets = secret_store_build(folder, nullptr);
  // Port 1: nothing listens there, so the offline account's connection is
  // refused at once, every time.
  must(store_save_account(store, a.offline_id, config_of("reader@offline.test", "Offline", "#3b8beb", 1)),
       "saving the offline account");
  must(secret_set(secrets, a.offline_id, "unused", false), "its password");
  const char* const colours[] = {"#e0663d", "#4caf50"};
  for (int k = 0; k < 2; ++k) {
    must(store_save_account(store, a.live_ids[k],
                            config_of(a.live[k].address, k == 0 ? "Work" : "Club", colours[k],
                                      shared_mail_servers().dovecot.imaps_port())),
         "saving a live account");
    must(secret_set(secrets, a.live_ids[k], a.live[k].password, false), "its password");
  }

  sqlite3* db = store.db().get();
  auto tx = sql::Transaction::begin(db);
  if (!tx) throw std::runtime_error("begin: " + tx.error());
  const std::int64_t newest = now_ms() - 60000;
  auto inbox = store_upsert_folder(store, a.offline_id, "INBOX", "INBOX", std::string("inbox"));
  if (!inbox) throw std::runtime_error("folder: " + inbox.error());
  for (int i = 0; i < inbox_rows; ++i)
    must(store_insert_message(store, *inbox, static_cast<std::uint32_t>(i + 1),
                              bench_message(a.offline_id, "reader@offline.test", i, newest), 4000),
         "storing a message");
  const int per_live = (stored_messages - inbox_rows) / 2;
  for (int k = 0; k < 2; ++k) {
    std::vector<std::int64_t> ids;
    for (const char* path : live_folders) {
      auto id = store_upsert_folder(store, a.live_ids[k], path, path, std::nullopt);
      if (!id) throw std::runtime_error("folder: " + id.error());
      ids.push_back(*id);
    }
    for (int i = 0; i < per_live; ++i) {
      const std::size_t f = static_cast<std::size_t>(i) % ids.size();
      // Older than the offline inbox, so that it stays the newest 5,000.
      must(store_insert_message(store, ids[f], static_cast<std::uint32_t>(i / ids.size() + 1),
                                bench_message(a.live_ids[k], a.live[k].address, inbox_rows + i, newest), 4000),
           "storing a message");
    }
  }
  must(tx->commit(), "commit");
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

long status_kib(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return 0;
}

// RSS counts the libraries every WebKit process maps once per process;
// PSS shares them out, so its sum is what the tree really holds.
struct ProcessMemory {
  std::string name;
  long rss_kib = 0, pss_kib = 0;
};

std::vector<ProcessMemory> tree_memory(pid_t root) {
  std::vector<ProcessMemory> out;
  for (pid_t pid : process_tree(root)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    ProcessMemory m;
    m.name = read_all(dir + "/comm");
    while (!m.name.empty() && m.name.back() == '\n') m.name.pop_back();
    m.rss_kib = status_kib(read_all(dir + "/status"), "VmRSS:");
    m.pss_kib = status_kib(read_all(dir + "/smaps_rollup"), "Pss:");
    if (m.rss_kib > 0) out.push_back(m);
  }
  return out;
}

Result<Json> wait_inbox(MailWindow& w, std::size_t rows) {
  return w.wait_for("the inbox listing " + std::to_string(rows) + " rows",
                    "return document.querySelectorAll('#message-list .row').length >= args.n;", {{"n", rows}},
                    std::chrono::minutes(3));
}

int run() {
  BenchAccounts accounts;
  accounts.offline_id = new_account_id();
  for (int k = 0; k < 2; ++k) {
    accounts.live[k] = new_mail_user(k == 0 ? "bench-b" : "bench-c");
    accounts.live_ids[k] = new_account_id();
    Dovecot& dovecot = shared_mail_servers().dovecot;
    for (const char* path : live_folders) dovecot.create_mailbox(accounts.live[k].address, path);
    // One message each, so that its arrival in the store shows the first
    // pass done and the watcher about to wait.
    dovecot.deliver(accounts.live[k].address, "INBOX", dated_message("Welcome " + std::to_string(k), rfc5322_now()));
  }

  WindowProgramOptions options;
  options.prepare = [&](const std::filesystem::path& folder) { fill_app_folder(folder, accounts); };
  const auto started = std::chrono::steady_clock::now();
  MailWindow w(PELGOMAIL, std::move(options));
  if (auto shown = wait_inbox(w, inbox_rows); !shown) return std::fprintf(stderr, "%s\n", shown.error().c_str()), 1;
  std::fprintf(stderr, "the inbox lists %d rows, %.1f s after the start\n", inbox_rows,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  auto synced = w.wait_for("the live accounts' first passes",
                           "const l = await shell.core.invoke('mail_list', {scope: {role: 'inbox', accounts: args.ids}});"
                           "return l.length >= 2;",
                           {{"ids", {accounts.live_ids[0], accounts.live_ids[1]}}}, std::chrono::minutes(2));
  if (!synced) return std::fprintf(stderr, "%s\n", synced.error().c_str()), 1;

  // Memory: the window left alone with everything shown.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  std::vector<double> rss, pss;
  std::vector<ProcessMemory> last;
  for (int i = 0; i < memory_samples; ++i) {
    last = tree_memory(w.program().process().pid());
    long r = 0, p = 0;
    for (const auto& m : last) r += m.rss_kib, p += m.pss_kib;
    rss.push_back(static_cast<double>(r) / 1024);
    pss.push_back(static_cast<double>(p) / 1024);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  const Spread m = spread(rss), p = spread(pss);
  std::printf("resident memory, idle, 3 accounts, %d stored messages: RSS median %.0f MiB (min %.0f, max %.0f), "
              "PSS median %.0f MiB (min %.0f, max %.0f), of %d samples\n",
              stored_messages, m.median, m.min, m.max, p.median, p.min, p.max, memory_samples);
  for (const auto& each : last)
    std::printf("  %-20s RSS %6.1f MiB  PSS %6.1f MiB\n", each.name.c_str(), static_cast<double>(each.rss_kib) / 1024,
                static_cast<double>(each.pss_kib) / 1024);
  std::fflush(stdout);

  // Each run: a message delivered to a live account; the time runs inside
  // the page from its mail://changed to the new list laid out.
  std::vector<double> redraw;
  for (int run = 0; run <= redraw_runs; ++run) {
    auto armed = w.eval(R"(
      const b = window.__bench = {start: 0, end: 0};
      const list = document.getElementById("message-list");
      const off = await shell.event.listen("mail://changed", (e) => {
        if (b.start || !e.payload || e.payload.account !== args.account) return;
        b.start = performance.now();
        const observer = new MutationObserver((records) => {
          if (!records.some((r) => r.addedNodes.length > 0)) return;
          observer.disconnect();
          list.lastElementChild.getBoundingClientRect();
          b.end = performance.now();
          off();
        });
        observer.observe(list, {childList: true});
      });
      return true;)",
                        {{"account", accounts.live_ids[0]}});
    if (!armed) return std::fprintf(stderr, "%s\n", armed.error().c_str()), 1;
    shared_mail_servers().dovecot.deliver(accounts.live[0].address, "INBOX",
                                          dated_message("Fresh " + std::to_string(run), rfc5322_now()));
    auto done = w.wait_for("the redraw after mail://changed", "return window.__bench.end > 0 && window.__bench;", {},
                           std::chrono::minutes(2));
    if (!done) return std::fprintf(stderr, "%s\n", done.error().c_str()), 1;
    const double ms = (*done)["end"].get<double>() - (*done)["start"].get<double>();
    auto rows = w.eval("return document.querySelectorAll('#message-list .row').length;");
    std::fprintf(stderr, "redraw %d: %.1f ms; %s rows\n", run, ms, rows ? rows->dump().c_str() : "?");
    if (run > 0) redraw.push_back(ms);
  }

  const Spread r = spread(redraw);
  std::printf("redraw after mail://changed, %d inbox rows, real window: median %.1f ms (min %.1f, max %.1f) of %zu runs\n",
              inbox_rows, r.median, r.min, r.max, redraw.size());
  std::fflush(stdout);

  // The redraw's two halves apart: the inbox read through the shell, and
  // the page's drawing of the list it holds, laid out.
  std::vector<double> read, draw;
  for (int i = 0; i < part_runs; ++i) {
    auto t = w.eval(R"(
      let t = performance.now();
      const rows = await shell.core.invoke("mail_list", {scope: {role: "inbox", accounts: null}});
      const read = performance.now() - t;
      t = performance.now();
      PelgoMailTest.list.renderList(true);
      document.getElementById("message-list").lastElementChild.getBoundingClientRect();
      return {read, draw: performance.now() - t, rows: rows.length};)");
    if (!t) return std::fprintf(stderr, "%s\n", t.error().c_str()), 1;
    read.push_back((*t)["read"].get<double>());
    draw.push_back((*t)["draw"].get<double>());
    std::fprintf(stderr, "parts %d: %s\n", i, t->dump().c_str());
  }
  const Spread rd = spread(read), dr = spread(draw);
  std::printf("  of which mail_list of the inbox alone: median %.1f ms (min %.1f, max %.1f); the list drawn and laid "
              "out alone: median %.1f ms (min %.1f, max %.1f), of %d runs\n",
              rd.median, rd.min, rd.max, dr.median, dr.min, dr.max, part_runs);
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
