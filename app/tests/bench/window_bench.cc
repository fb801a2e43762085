// The mail window's costs in the real program: from a mail://changed to
// the list redrawn with 5,000 messages in the inbox, and the resident
// memory of the program and its WebKit processes, idle, with three
// accounts and 10,000 stored messages; with "start", the start to the
// first rows painted, each step's share beside it, with the cache folder
// kept between starts ("first-start": each with an empty one, as after
// installing); with "search", a word typed in the search box with 100,000
// stored, to the list drawn from the whole mailbox; with "turns", the
// redraw of two builds side by side, by turns; with "close", the window
// closed as a window manager closes it to the process's end, with one
// live account idle in IDLE and, by turns, with none (the bare side) and,
// when PELGO_BENCH_OTHER names another build's program, with one account
// in that one; with "memory", the idle memory beside the bare engine's
// (app_bare_engine) on a blank page, by turns, with 10,000 and 100,000
// stored. Prints medians; a
// benchmark, not a test. PELGO_BENCH_PROGRAM names another build's
// program, so that two builds can be run by turns.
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
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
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
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "util/result.h"

namespace pelgo::testing {
namespace {

constexpr int inbox_rows = 5000;
constexpr int stored_messages = 10000;
constexpr int redraw_runs = 7;
constexpr int part_runs = 3;
constexpr int memory_samples = 5;
constexpr int memory_turns = 5;
constexpr int start_runs = 7;
constexpr int first_start_runs = 5;
constexpr int search_stored = 100000;
constexpr int search_runs = 7;
constexpr int turn_runs = 15;
constexpr int close_runs = 7;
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
void fill_app_folder(const std::filesystem::path& folder, const BenchAccounts& a, int stored = stored_messages) {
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
  const int per_live = (stored - inbox_rows) / 2;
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
  long rss_kib = 0, pss_kib = 0, private_kib = 0;
};

std::vector<ProcessMemory> tree_memory(pid_t root) {
  std::vector<ProcessMemory> out;
  for (pid_t pid : process_tree(root)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    ProcessMemory m;
    m.name = read_all(dir + "/comm");
    while (!m.name.empty() && m.name.back() == '\n') m.name.pop_back();
    m.rss_kib = status_kib(read_all(dir + "/status"), "VmRSS:");
    const std::string rollup = read_all(dir + "/smaps_rollup");
    m.pss_kib = status_kib(rollup, "Pss:");
    m.private_kib = status_kib(rollup, "Private_Clean:") + status_kib(rollup, "Private_Dirty:");
    if (m.rss_kib > 0) out.push_back(m);
  }
  return out;
}

Result<Json> wait_inbox(MailWindow& w, std::size_t rows) {
  return w.wait_for("the inbox listing " + std::to_string(rows) + " rows",
                    "return document.querySelectorAll('#message-list .row').length >= args.n;", {{"n", rows}},
                    std::chrono::minutes(3));
}

// The live accounts' first passes read and write the store and tell the
// page of each change: a figure taken meanwhile measures them as well.
Result<Json> wait_first_passes(MailWindow& w, const BenchAccounts& accounts) {
  return w.wait_for("the live accounts' first passes",
                    "const l = await shell.core.invoke('mail_list', {scope: {role: 'inbox', accounts: args.ids}});"
                    "return l.length >= 2;",
                    {{"ids", {accounts.live_ids[0], accounts.live_ids[1]}}}, std::chrono::minutes(2));
}

std::string program_file() {
  const char* other = std::getenv("PELGO_BENCH_PROGRAM");
  return other && *other ? other : PELGOMAIL;
}

BenchAccounts bench_accounts() {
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
  return accounts;
}

// Steps as ms after the program was started: the shell's (wall clock) and
// the page's marks (its time origin plus the mark).
std::vector<std::pair<std::string, double>> start_steps(MailWindow& w) {
  std::vector<std::pair<std::string, double>> out;
  const double t0 =
      std::chrono::duration<double, std::milli>(w.program().started_at().time_since_epoch()).count();
  auto native = w.program().client().call("timeline");
  if (native && native->is_array()) {
    std::set<std::string> seen;
    for (const auto& s : *native) {
      const std::string step = s["step"].get<std::string>();
      if (seen.insert(step).second) out.emplace_back(step, s["at"].get<double>() - t0);
    }
  }
  auto page = w.eval(R"(
    return performance.getEntriesByType("mark").filter((m) => m.name.startsWith("start:"))
      .map((m) => [m.name.slice(6), performance.timeOrigin + m.startTime]);)");
  // A step the page takes again (a reload for news) counts the first time.
  if (page && page->is_array()) {
    std::set<std::string> seen;
    for (const auto& m : *page)
      if (seen.insert(m[0].get<std::string>()).second)
        out.emplace_back("page: " + m[0].get<std::string>(), m[1].get<double>() - t0);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

// The engine alone (app_bare_engine) in a display of its own, as the
// program has one: the bare side of the start and of the memory.
class BareEngine {
 public:
  explicit BareEngine(const char* page) {
    const std::map<std::string, std::string> env = {{"DISPLAY", xvfb_.display()},
                                                    {"HOME", home_.path().string()},
                                                    {"XDG_DATA_HOME", (home_ / "data").string()},
                                                    {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                                    {"XDG_CACHE_HOME", (home_ / "cache").string()},
                                                    {"XDG_RUNTIME_DIR", home_.path().string()},
                                                    {"TZ", "Europe/London"},
                                                    {"LANG", "en_GB.UTF-8"},
                                                    {"GDK_BACKEND", "x11"},
                                                    {"WAYLAND_DISPLAY", ""},
                                                    {"NO_AT_BRIDGE", "1"}};
    window_manager_ = Process({.argv = {"openbox"}, .env = env, .log = home_ / "openbox.log"});
    started_at_ = std::chrono::system_clock::now();
    engine_ = Process({.argv = {BARE_ENGINE, page}, .env = env, .log = home_ / "engine.log"});
  }
  // The wall clock (ms since the epoch) of the first frame painted.
  Result<double> painted() {
    double at = 0;
    const bool seen = wait_until(
        [&] {
          const std::string log = read_all(home_ / "engine.log");
          const auto p = log.find("painted ");
          if (p == std::string::npos) return !engine_.running();
          at = std::stod(log.substr(p + 8));
          return true;
        },
        std::chrono::minutes(2));
    if (!seen || at == 0) return fail("the bare engine painted nothing: " + read_all(home_ / "engine.log"));
    return at;
  }
  std::chrono::system_clock::time_point started_at() const { return started_at_; }
  Process& process() { return engine_; }

 private:
  TempDir home_;
  Xvfb xvfb_;
  Process window_manager_;
  Process engine_;
  std::chrono::system_clock::time_point started_at_;
};

// Starts the program `runs` times on one data folder, each time to the
// first rows painted, then closes it; the bare engine's first paint of a
// one-line page by turns beside it. A kept cache folder is warmed by a
// start of its own first.
int bench_start(bool keep_cache) {
  const BenchAccounts accounts = bench_accounts();
  TempDir kept;
  const auto app_folder = kept / "data" / "com.pelgoworks.mail";
  std::filesystem::create_directories(app_folder);
  ::chmod(app_folder.c_str(), 0700);
  fill_app_folder(app_folder, accounts);
  const int runs = keep_cache ? start_runs : first_start_runs;
  std::vector<double> painted;
  std::map<std::string, std::vector<double>> by_step;
  std::vector<std::string> order;
  std::vector<double> bare, ratio;
  for (int run = keep_cache ? -1 : 0; run < runs; ++run) {
    // The bare engine's first paint of a one-line page, before or after
    // the program's by turns.
    const auto bare_start = [&]() -> Result<double> {
      BareEngine engine("one-line");
      auto at = engine.painted();
      if (!at) return fail(at.error());
      return *at - std::chrono::duration<double, std::milli>(engine.started_at().time_since_epoch()).count();
    };
    std::optional<double> bare_ms;
    if (run >= 0 && run % 2 == 0) {
      auto b = bare_start();
      if (!b) return std::fprintf(stderr, "%s\n", b.error().c_str()), 1;
      bare_ms = *b;
    }
    const std::string cache = keep_cache ? "cache" : "cache-" + std::to_string(run);
    WindowProgramOptions options;
    options.env = {{"XDG_DATA_HOME", (kept / "data").string()}, {"XDG_CACHE_HOME", (kept / cache).string()}};
    MailWindow w(program_file(), std::move(options));
    auto shown = w.wait_for("the first rows painted",
                            "return performance.getEntriesByName('start:painted').length > 0;", {},
                            std::chrono::minutes(2));
    if (!shown) return std::fprintf(stderr, "%s\n", shown.error().c_str()), 1;
    const auto steps = start_steps(w);
    std::string line;
    for (const auto& [step, ms] : steps) {
      char part[160];
      std::snprintf(part, sizeof part, "%s%s %.0f", line.empty() ? "" : ", ", step.c_str(), ms);
      line += part;
      if (run < 0) continue;
      if (!by_step.contains(step)) order.push_back(step);
      by_step[step].push_back(ms);
      if (step == "page: painted") painted.push_back(ms);
    }
    std::fprintf(stderr, "start %d: %s\n", run, line.c_str());
    (void)w.program().client().call("quit");
    w.program().process().wait();
    if (run < 0) continue;
    if (!bare_ms) {
      auto b = bare_start();
      if (!b) return std::fprintf(stderr, "%s\n", b.error().c_str()), 1;
      bare_ms = *b;
    }
    bare.push_back(*bare_ms);
    if (!painted.empty()) ratio.push_back(painted.back() / *bare_ms);
    std::fprintf(stderr, "  the bare engine's one-line page painted at %.0f ms (load %s)\n", *bare_ms,
                 read_all("/proc/loadavg").c_str());
  }
  const Spread p = spread(painted);
  std::printf("start to the first rows painted, %d stored, %s: median %.0f ms (min %.0f, max %.0f) of %zu starts\n",
              stored_messages, keep_cache ? "cache folder kept" : "empty cache folder", p.median, p.min, p.max,
              painted.size());
  const Spread b = spread(bare), r = spread(ratio);
  std::printf("  the bare engine's first paint of a one-line page, by turns: median %.0f ms (min %.0f, max %.0f); "
              "ratio median %.2f (min %.2f, max %.2f)\n",
              b.median, b.min, b.max, r.median, r.min, r.max);
  std::printf("  median ms after the start of each step:\n");
  for (const auto& step : order) std::printf("    %-28s %6.0f\n", step.c_str(), spread(by_step[step]).median);
  return 0;
}

// A word typed into the search box a key at a time, quicker than the
// box's 120 ms wait, with 100,000 stored: from the wait's end (the last
// key plus 120 ms) to the last change of the list, drawn from the whole
// mailbox; then the whole-mailbox read through the shell alone.
int bench_search() {
  const BenchAccounts accounts = bench_accounts();
  WindowProgramOptions options;
  options.prepare = [&](const std::filesystem::path& folder) { fill_app_folder(folder, accounts, search_stored); };
  MailWindow w(program_file(), std::move(options));
  if (auto shown = wait_inbox(w, inbox_rows); !shown) return std::fprintf(stderr, "%s\n", shown.error().c_str()), 1;
  if (auto synced = wait_first_passes(w, accounts); !synced)
    return std::fprintf(stderr, "%s\n", synced.error().c_str()), 1;
  const char* const words[] = {"sender 4", "number 12", "plans"};
  std::vector<double> after_wait, first_change;
  for (int run = 0; run <= search_runs; ++run) {
    const std::string word = words[run % 3];
    auto typed = w.eval(R"(
      const box = document.getElementById("search");
      const list = document.getElementById("message-list");
      const S = PelgoMailTest.state;
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      box.value = "";
      box.dispatchEvent(new Event("input", {bubbles: true}));
      while (S.query !== "" || S.everything !== null) await frame();
      await frame(); await frame();
      const b = {first: 0, last: 0, key: 0, changes: 0, read: 0};
      const observer = new MutationObserver(() => {
        b.last = performance.now();
        if (!b.first) b.first = b.last;
        b.changes++;
      });
      observer.observe(list, {childList: true, subtree: true, attributes: true, characterData: true});
      for (let i = 1; i <= args.word.length; i++) {
        box.value = args.word.slice(0, i);
        box.dispatchEvent(new Event("input", {bubbles: true}));
        b.key = performance.now();
        await new Promise((r) => setTimeout(r, 40));
      }
      // The whole mailbox's answer is stored, and the list drawn from it, in
      // one task: polled, it says when the answer came.
      while (S.query !== args.word || S.everything === null) await new Promise((r) => setTimeout(r, 1));
      b.read = performance.now();
      list.lastElementChild && list.lastElementChild.getBoundingClientRect();
      await frame(); await frame();
      observer.disconnect();
      const wait = b.key + 120;
      return {ms: b.last - wait, first: b.first - wait, drawn: b.read - wait, changes: b.changes,
              shown: S.shown.length};)",
                        {{"word", word}});
    if (!typed) return std::fprintf(stderr, "%s\n", typed.error().c_str()), 1;
    std::fprintf(stderr, "search %d \"%s\": %s\n", run, word.c_str(), typed->dump().c_str());
    if (run > 0) after_wait.push_back((*typed)["ms"].get<double>());
    if (run > 0) first_change.push_back((*typed)["first"].get<double>());
  }
  std::vector<double> read, draw;
  for (int i = 0; i < part_runs; ++i) {
    auto t = w.eval(R"(
      let t = performance.now();
      const rows = await shell.core.invoke("mail_list", {scope: {role: null, folder: null, accounts: null}});
      const read = performance.now() - t;
      t = performance.now();
      PelgoMailTest.list.renderList(false);
      document.getElementById("message-list").lastElementChild.getBoundingClientRect();
      return {read, draw: performance.now() - t, rows: rows.length};)");
    if (!t) return std::fprintf(stderr, "%s\n", t.error().c_str()), 1;
    std::fprintf(stderr, "parts %d: %s\n", i, t->dump().c_str());
    read.push_back((*t)["read"].get<double>());
    draw.push_back((*t)["draw"].get<double>());
  }
  const Spread a = spread(after_wait), f = spread(first_change), r = spread(read), d = spread(draw);
  std::printf("search typed, %d stored: the list's last change %.0f ms after the wait (min %.0f, max %.0f) of %zu "
              "runs, its first (from the lists in hand) %.0f ms; the whole mailbox's read alone %.0f ms (min %.0f, "
              "max %.0f); the results drawn alone %.0f ms (min %.0f, max %.0f)\n",
              search_stored, a.median, a.min, a.max, after_wait.size(), f.median, r.median, r.min, r.max, d.median,
              d.min, d.max);
  return 0;
}

// One run: a message delivered to a live account; the time runs inside
// the page from its mail://changed to the new list laid out.
Result<double> redraw_once(MailWindow& w, const BenchAccounts& accounts, int run) {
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
      // A day's rows sit in its group: news lands inside one.
      observer.observe(list, {childList: true, subtree: true});
    });
    return true;)",
                      {{"account", accounts.live_ids[0]}});
  if (!armed) return fail(armed.error());
  shared_mail_servers().dovecot.deliver(accounts.live[0].address, "INBOX",
                                        dated_message("Fresh " + std::to_string(run), rfc5322_now()));
  auto done = w.wait_for("the redraw after mail://changed", "return window.__bench.end > 0 && window.__bench;", {},
                         std::chrono::minutes(2));
  if (!done) return fail(done.error());
  const double ms = (*done)["end"].get<double>() - (*done)["start"].get<double>();
  auto rows = w.eval("return document.querySelectorAll('#message-list .row').length;");
  std::fprintf(stderr, "redraw %d: %.1f ms; %s rows\n", run, ms, rows ? rows->dump().c_str() : "?");
  return ms;
}

// The inbox read through the shell, and the page's drawing of the list it
// holds, laid out: the redraw's two halves apart.
Result<Json> redraw_parts(MailWindow& w) {
  return w.eval(R"(
    let t = performance.now();
    const rows = await shell.core.invoke("mail_list", {scope: {role: "inbox", accounts: null}});
    const read = performance.now() - t;
    t = performance.now();
    PelgoMailTest.list.renderList(true);
    document.getElementById("message-list").lastElementChild.getBoundingClientRect();
    return {read, draw: performance.now() - t, rows: rows.length};)");
}

int bench_redraw() {
  const BenchAccounts accounts = bench_accounts();

  WindowProgramOptions options;
  options.prepare = [&](const std::filesystem::path& folder) { fill_app_folder(folder, accounts); };
  const auto started = std::chrono::steady_clock::now();
  MailWindow w(program_file(), std::move(options));
  if (auto shown = wait_inbox(w, inbox_rows); !shown) return std::fprintf(stderr, "%s\n", shown.error().c_str()), 1;
  std::fprintf(stderr, "the inbox lists %d rows, %.1f s after the start\n", inbox_rows,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (auto synced = wait_first_passes(w, accounts); !synced)
    return std::fprintf(stderr, "%s\n", synced.error().c_str()), 1;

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

  std::vector<double> redraw;
  for (int run = 0; run <= redraw_runs; ++run) {
    auto ms = redraw_once(w, accounts, run);
    if (!ms) return std::fprintf(stderr, "%s\n", ms.error().c_str()), 1;
    if (run > 0) redraw.push_back(*ms);
  }

  const Spread r = spread(redraw);
  std::printf("redraw after mail://changed, %d inbox rows, real window: median %.1f ms (min %.1f, max %.1f) of %zu runs\n",
              inbox_rows, r.median, r.min, r.max, redraw.size());
  std::fflush(stdout);

  std::vector<double> read, draw;
  for (int i = 0; i < part_runs; ++i) {
    auto t = redraw_parts(w);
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


// Two builds by turns under the same load: both programs open side by
// side, each on accounts of its own, and each timed run goes to one then
// the other (who goes first changes every round). PELGO_BENCH_OTHER names
// the second program.
int bench_turns() {
  const char* other = std::getenv("PELGO_BENCH_OTHER");
  if (!other || !*other) return std::fprintf(stderr, "PELGO_BENCH_OTHER names the second program\n"), 1;
  const std::string programs[2] = {program_file(), other};
  const BenchAccounts accounts[2] = {bench_accounts(), bench_accounts()};
  std::unique_ptr<MailWindow> windows[2];
  for (int k = 0; k < 2; ++k) {
    WindowProgramOptions options;
    options.prepare = [&, k](const std::filesystem::path& folder) { fill_app_folder(folder, accounts[k]); };
    windows[k] = std::make_unique<MailWindow>(programs[k], std::move(options));
  }
  for (int k = 0; k < 2; ++k) {
    if (auto shown = wait_inbox(*windows[k], inbox_rows); !shown)
      return std::fprintf(stderr, "%s\n", shown.error().c_str()), 1;
    if (auto synced = wait_first_passes(*windows[k], accounts[k]); !synced)
      return std::fprintf(stderr, "%s\n", synced.error().c_str()), 1;
  }
  std::vector<double> redraw[2], read[2], draw[2];
  for (int run = 0; run <= turn_runs; ++run) {
    for (int i = 0; i < 2; ++i) {
      const int k = (run + i) % 2;
      std::fprintf(stderr, "%s: ", programs[k].c_str());
      auto ms = redraw_once(*windows[k], accounts[k], run);
      if (!ms) return std::fprintf(stderr, "%s\n", ms.error().c_str()), 1;
      if (run > 0) redraw[k].push_back(*ms);
    }
  }
  for (int run = 0; run < turn_runs; ++run) {
    for (int i = 0; i < 2; ++i) {
      const int k = (run + i) % 2;
      auto t = redraw_parts(*windows[k]);
      if (!t) return std::fprintf(stderr, "%s\n", t.error().c_str()), 1;
      std::fprintf(stderr, "%s: parts %d: %s\n", programs[k].c_str(), run, t->dump().c_str());
      read[k].push_back((*t)["read"].get<double>());
      draw[k].push_back((*t)["draw"].get<double>());
    }
  }
  for (int k = 0; k < 2; ++k) {
    const Spread r = spread(redraw[k]), rd = spread(read[k]), dr = spread(draw[k]);
    std::printf("%s: redraw after mail://changed, %d inbox rows: median %.1f ms (min %.1f, max %.1f) of %zu runs; "
                "mail_list of the inbox alone %.1f ms (min %.1f, max %.1f); the list drawn alone %.1f ms (min %.1f, "
                "max %.1f), of %zu runs\n",
                programs[k].c_str(), inbox_rows, r.median, r.min, r.max, redraw[k].size(), rd.median, rd.min, rd.max,
                dr.median, dr.min, dr.max, read[k].size());
  }
  return 0;
}

// One close, in ms: with an account, once its worker and its watcher have
// signed in (the watcher then waits in IDLE).
Result<double> close_once(const std::string& program, bool with_account) {
  MailWindow w(program);
  if (with_account) {
    const MailUser user = new_mail_user("closing");
    auto id = w.add_account(user);
    if (!id) return std::unexpected(id.error());
    // The check's own sign-in, the worker's and the watcher's.
    if (auto up = wait_on_server("the watcher's sign-in", [&] { return log_ins(w.dovecot(), user.address) >= 3; }); !up)
      return std::unexpected(up.error());
  }
  if (auto closed = w.program().close_window(); !closed) return std::unexpected(closed.error());
  const auto at = std::chrono::steady_clock::now();
  const int status = w.program().process().wait();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count();
  if (status != 0) return std::unexpected("the program ended with " + std::to_string(status));
  return ms;
}

int bench_close() {
  struct Side {
    std::string name, program;
    bool account;
    std::vector<double> ms;
  };
  std::vector<Side> sides = {{"one account idle in IDLE", program_file(), true, {}},
                             {"no account", program_file(), false, {}}};
  if (const char* other = std::getenv("PELGO_BENCH_OTHER"); other && *other)
    sides.push_back({std::string("one account idle in IDLE, ") + other, other, true, {}});
  for (int run = 0; run < close_runs; ++run) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
      Side& side = sides[(run + i) % sides.size()];
      auto ms = close_once(side.program, side.account);
      if (!ms) return std::fprintf(stderr, "%s\n", ms.error().c_str()), 1;
      std::fprintf(stderr, "%s: %.1f ms\n", side.name.c_str(), *ms);
      side.ms.push_back(*ms);
    }
  }
  for (const Side& side : sides) {
    const Spread s = spread(side.ms);
    std::printf("close to exit, %s: median %.1f ms (min %.1f, max %.1f) of %zu runs\n", side.name.c_str(), s.median,
                s.min, s.max, side.ms.size());
  }
  return 0;
}

// The tree's memory once left alone: medians over a few samples.
struct TreeMemory {
  double rss = 0, pss = 0;
  std::vector<ProcessMemory> last;
};

TreeMemory idle_memory(pid_t root) {
  std::this_thread::sleep_for(std::chrono::seconds(15));
  std::vector<double> rss, pss;
  TreeMemory out;
  for (int i = 0; i < memory_samples; ++i) {
    out.last = tree_memory(root);
    long r = 0, p = 0;
    for (const auto& m : out.last) r += m.rss_kib, p += m.pss_kib;
    rss.push_back(static_cast<double>(r) / 1024);
    pss.push_back(static_cast<double>(p) / 1024);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  out.rss = spread(rss).median;
  out.pss = spread(pss).median;
  return out;
}

std::string each_process(const TreeMemory& m) {
  std::string out;
  for (const auto& p : m.last) {
    char line[160];
    std::snprintf(line, sizeof line, "    %-18s RSS %6.1f  PSS %6.1f  private %6.1f MiB\n", p.name.c_str(),
                  static_cast<double>(p.rss_kib) / 1024, static_cast<double>(p.pss_kib) / 1024,
                  static_cast<double>(p.private_kib) / 1024);
    out += line;
  }
  return out;
}

// Idle memory of the whole tree, the program's (its inbox of 5,000 shown,
// the live accounts' first passes done) beside the bare engine's on a
// blank page, by turns, with 10,000 and with 100,000 stored.
int bench_memory() {
  const BenchAccounts accounts = bench_accounts();
  for (const int stored : {stored_messages, search_stored}) {
    std::vector<double> ours, bare, ratio, ours_pss, bare_pss;
    TreeMemory last_ours, last_bare;
    for (int run = 0; run < memory_turns; ++run) {
      for (int side = 0; side < 2; ++side) {
        if ((run + side) % 2 == 0) {
          BareEngine engine("blank");
          if (auto p = engine.painted(); !p) return std::fprintf(stderr, "%s\n", p.error().c_str()), 1;
          last_bare = idle_memory(engine.process().pid());
          bare.push_back(last_bare.rss);
          bare_pss.push_back(last_bare.pss);
        } else {
          WindowProgramOptions options;
          options.prepare = [&](const std::filesystem::path& folder) { fill_app_folder(folder, accounts, stored); };
          MailWindow w(program_file(), std::move(options));
          if (auto shown = wait_inbox(w, inbox_rows); !shown)
            return std::fprintf(stderr, "%s\n", shown.error().c_str()), 1;
          if (auto synced = wait_first_passes(w, accounts); !synced)
            return std::fprintf(stderr, "%s\n", synced.error().c_str()), 1;
          last_ours = idle_memory(w.program().process().pid());
          ours.push_back(last_ours.rss);
          ours_pss.push_back(last_ours.pss);
          (void)w.program().client().call("quit");
          w.program().process().wait();
        }
      }
      ratio.push_back(ours.back() / bare.back());
      std::fprintf(stderr, "memory %d, %d stored: %.0f against %.0f MiB (load %s)\n", run, stored, ours.back(),
                   bare.back(), read_all("/proc/loadavg").c_str());
    }
    const Spread o = spread(ours), b = spread(bare), r = spread(ratio);
    std::printf("idle memory of the whole tree, %d stored (5,000 listed): RSS median %.0f MiB (min %.0f, max %.0f), "
                "PSS %.0f; the bare engine on a blank page %.0f MiB (min %.0f, max %.0f), PSS %.0f; ratio median "
                "%.2f (min %.2f, max %.2f) of %d turns\n",
                stored, o.median, o.min, o.max, spread(ours_pss).median, b.median, b.min, b.max,
                spread(bare_pss).median, r.median, r.min, r.max, memory_turns);
    std::printf("  the program's, last turn:\n%s  the bare engine's, last turn:\n%s", each_process(last_ours).c_str(),
                each_process(last_bare).c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace pelgo::testing

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "redraw";
  try {
    if (mode == "start") return pelgo::testing::bench_start(true);
    if (mode == "first-start") return pelgo::testing::bench_start(false);
    if (mode == "search") return pelgo::testing::bench_search();
    if (mode == "turns") return pelgo::testing::bench_turns();
    if (mode == "close") return pelgo::testing::bench_close();
    if (mode == "memory") return pelgo::testing::bench_memory();
    return pelgo::testing::bench_redraw();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the bench failed: %s\n", e.what());
    return 1;
  }
}
