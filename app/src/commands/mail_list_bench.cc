// mail_list of 5,000 rows out of the store benchmark's 100,000 through
// pelgo-command-stdio, from writing the call to having read the whole
// answer line, beside the bare statements on the same file: the store's
// per-account queries, prepared, run and merged newest first, every column
// of every row taken read with SQLite's C interface and nothing made of
// them. The two sides alternate, call by call, in one run.
//
//   mail_list_bench [rounds] [--harness PATH] [--compare OTHER_HARNESS]
//                   [--versus OTHER_HARNESS]...
//
// --compare asks both programs a table of scopes on the same file and
// says whether every answer is the same, byte for byte. Each --versus
// times another program in the same rounds, beside the first and the bare
// side; the programs take turns at going first.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/stdio_harness.h"
#include "store/store_bench_data.h"
#include "util/app_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One mail_list call, and its whole answer line.
std::string list_call(pelgo::testing::Harness& harness, const std::string& args) {
  harness.call(1, "mail_list", args);
  std::optional<std::string> answer = harness.next_line(std::chrono::minutes(5));
  if (!answer) die("the harness stopped");
  if (!answer->starts_with(R"({"id":1,"ok":[)")) die("answer: " + answer->substr(0, 200));
  return std::move(*answer);
}

// The harness as a child on two pipes, its data folder that of the store.
pelgo::testing::Harness start_harness(const std::string& program, const std::string& data_home) {
  return pelgo::testing::Harness({{"XDG_DATA_HOME", data_home}, {"PELGO_MAIL_SECRET_STORE", "file"}}, {}, program);
}

// The store's statements, bare: the distinct accounts, one query per
// account, merged newest first by date, each taken row's columns read.
class Bare {
 public:
  explicit Bare(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      die("open " + file);
  }
  ~Bare() { sqlite3_close_v2(db_); }

  // Bytes read, so that nothing is left out.
  std::size_t list(int limit) {
    static const char* const accounts_text =
        "WITH RECURSIVE a(id) AS (SELECT (SELECT MIN(account) FROM message) "
        "UNION ALL SELECT (SELECT MIN(account) FROM message WHERE account > a.id) "
        "FROM a WHERE a.id IS NOT NULL) SELECT id FROM a WHERE id IS NOT NULL";
    const std::string text =
        "SELECT m.folder, m.uid, m.account, m.message_id, m.from_json, m.to_json, m.cc_json, m.subject, "
        "m.preview, m.date, m.seen, m.flagged, m.answered, m.draft, m.list, m.attachments, m.labels, "
        "f.role, f.path, s.until FROM message m "
        "LEFT JOIN pending_move pm ON pm.folder = m.folder AND pm.uid = m.uid "
        "LEFT JOIN folder d ON d.account = pm.account AND d.path = pm.dest "
        "JOIN folder f ON f.id = (CASE WHEN pm.dest IS NULL THEN m.folder ELSE d.id END) "
        "LEFT JOIN snooze s ON s.account = m.account AND "
        "s.key = COALESCE(m.message_id, m.account || ':' || m.folder || ':' || m.uid) "
        "WHERE m.account = ?1 ORDER BY m.date DESC LIMIT " + std::to_string(limit);
    sqlite3_stmt* a = nullptr;
    sqlite3_prepare_v2(db_, accounts_text, -1, &a, nullptr);
    std::vector<sqlite3_stmt*> streams;
    while (sqlite3_step(a) == SQLITE_ROW) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &s, nullptr);
      sqlite3_bind_text(s, 1, reinterpret_cast<const char*>(sqlite3_column_text(a, 0)), sqlite3_column_bytes(a, 0),
                        SQLITE_TRANSIENT);
      streams.push_back(s);
    }
    sqlite3_finalize(a);
    std::vector<bool> live(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i) live[i] = sqlite3_step(streams[i]) == SQLITE_ROW;
    std::size_t bytes = 0;
    for (int taken = 0; taken < limit; ++taken) {
      int newest = -1;
      for (std::size_t i = 0; i < streams.size(); ++i)
        if (live[i] && (newest < 0 || sqlite3_column_int64(streams[i], 9) > sqlite3_column_int64(streams[newest], 9)))
          newest = static_cast<int>(i);
      if (newest < 0) break;
      sqlite3_stmt* row = streams[newest];
      for (int c = 0; c < 20; ++c) {
        if (sqlite3_column_type(row, c) == SQLITE_TEXT) {
          const unsigned char* text = sqlite3_column_text(row, c);
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(row, c)) + (text && *text == '"');
        } else {
          bytes += static_cast<std::size_t>(sqlite3_column_int64(row, c) & 1);
        }
      }
      live[newest] = sqlite3_step(row) == SQLITE_ROW;
    }
    for (sqlite3_stmt* s : streams) sqlite3_finalize(s);
    return bytes;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  std::string harness_program = PELGO_COMMAND_STDIO;
  std::string compare;
  std::vector<std::string> versus;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--harness") == 0 && i + 1 < argc) harness_program = argv[++i];
    else if (std::strcmp(argv[i], "--compare") == 0 && i + 1 < argc) compare = argv[++i];
    else if (std::strcmp(argv[i], "--versus") == 0 && i + 1 < argc) versus.emplace_back(argv[++i]);
    else rounds = std::atoi(argv[i]);
  }
  std::printf("load at start: %s\n", load().c_str());
  auto& data = pelgo::bench_data::bench_store();
  // The harness finds the store in its data folder under XDG_DATA_HOME.
  const std::filesystem::path home = data.dir / "home";
  std::filesystem::create_directories(home);
  std::filesystem::create_directory_symlink(data.dir, home / pelgo::app_identifier);
  const std::string file = (data.dir / "mail.sqlite3").string();

  if (!compare.empty()) {
    const char* const scopes[] = {
        R"({"scope":{}})",
        R"({"scope":{"role":"inbox"}})",
        R"({"scope":{"folder":"Projects/7"}})",
        R"({"scope":{"role":"archive","accounts":["a3"]}})",
        R"({"scope":{"accounts":["a2","a1"]}})",
        R"({"scope":{"accounts":[]}})",
        R"({"scope":{"folder":"INBOX","accounts":["a1","a1"]}})",
    };
    auto mine = start_harness(harness_program, home.string());
    auto other = start_harness(compare, home.string());
    bool same = true;
    for (const char* scope : scopes) {
      const std::string a = list_call(mine, scope), b = list_call(other, scope);
      std::printf("%-58s %9zu bytes  %s\n", scope, a.size(), a == b ? "same" : "DIFFERENT");
      same = same && a == b;
    }
    std::printf("%s\n", same ? "every answer the same, byte for byte" : "the answers differ");
    return same ? 0 : 1;
  }

  // The program under test first, then each --versus.
  // Each in its place: a harness is not moved once started.
  std::deque<pelgo::testing::Harness> programs;
  const auto start_program = [&](const std::string& program) {
    programs.emplace_back(std::map<std::string, std::string>{{"XDG_DATA_HOME", home.string()},
                                                             {"PELGO_MAIL_SECRET_STORE", "file"}},
                          std::vector<std::string>{}, program);
  };
  start_program(harness_program);
  for (const std::string& v : versus) start_program(v);
  Bare bare(file);
  const std::string args = R"({"scope":{}})";
  std::size_t answer_bytes = 0, bare_bytes = 0;
  for (int i = 0; i < 3; ++i) {
    for (auto& p : programs) answer_bytes = list_call(p, args).size();
    bare_bytes = bare.list(pelgo::message_list_limit);
  }
  std::vector<std::vector<double>> times(programs.size());
  std::vector<double> alone;
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
      const std::size_t p = (k + static_cast<std::size_t>(i)) % programs.size();
      const auto start = Clock::now();
      answer_bytes = list_call(programs[p], args).size();
      times[p].push_back(ms_since(start));
    }
    const auto start = Clock::now();
    bare_bytes = bare.list(pelgo::message_list_limit);
    alone.push_back(ms_since(start));
  }
  std::string each;
  for (int i = 0; i < rounds; ++i) {
    each += i ? " " : "";
    char figure[32];
    for (const auto& t : times) {
      std::snprintf(figure, sizeof figure, "%.1f/", t[static_cast<std::size_t>(i)]);
      each += figure;
    }
    std::snprintf(figure, sizeof figure, "%.1f", alone[static_cast<std::size_t>(i)]);
    each += figure;
  }
  const double b = median(alone);
  std::printf("%d rounds, alternated; each (harness%s/bare, ms): %s\n", rounds, versus.empty() ? "" : "/versus...",
              each.c_str());
  std::printf("mail_list 5,000 of 100,000 through the harness: %.1f ms median (%zu bytes)\n", median(times[0]),
              answer_bytes);
  for (std::size_t k = 0; k < versus.size(); ++k)
    std::printf("the same through %s: %.1f ms median\n", versus[k].c_str(), median(times[k + 1]));
  std::printf("the bare statements in C:                        %.1f ms median (%zu bytes read)\n", b, bare_bytes);
  std::printf("ratio: %.2f\n", median(times[0]) / b);
  for (std::size_t k = 0; k < versus.size(); ++k)
    std::printf("ratio of %s: %.2f\n", versus[k].c_str(), median(times[k + 1]) / b);
  std::printf("load at end: %s\n", load().c_str());
  return 0;
}
