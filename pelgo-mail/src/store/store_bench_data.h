// store/store_bench_data.h: the store the benchmarks measure: 100,000
// messages (or as many as asked for) in 50 folders of 3 accounts, with some
// queued moves and snoozes, built in a temporary folder, once per process
// for bench_store(). For benchmarks only.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"

namespace pelgo::bench_data {

inline constexpr int message_count = 100000;
inline const char* const accounts[] = {"a1", "a2", "a3"};

inline std::string words(std::mt19937& rng, std::size_t length) {
  static const char* const pool[] = {"meeting", "re:", "invoice", "the", "quarterly", "report",
                                     "lunch", "über", "release", "notes", "draft", "of", "plan"};
  std::string out;
  while (out.size() < length) {
    if (!out.empty()) out += ' ';
    out += pool[rng() % std::size(pool)];
  }
  return out;
}

// A failed step leaves no store worth measuring.
inline void must(const Status& done, const char* step) {
  if (done) return;
  std::fprintf(stderr, "%s: %s\n", step, done.error().c_str());
  std::exit(1);
}

struct BenchStore {
  explicit BenchStore(int messages = message_count) {
    char pattern[] = "/tmp/pelgo-store-bench-XXXXXX";
    dir = mkdtemp(pattern);
    auto s = store_open(dir / "mail.sqlite3");
    if (!s) {
      std::fprintf(stderr, "store_open: %s\n", s.error().c_str());
      std::exit(1);
    }
    store.emplace(std::move(*s));
    fill(messages);
  }
  ~BenchStore() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void fill(int messages) {
    std::mt19937 rng(42);
    static const char* const roles[] = {"inbox", "sent", "drafts", "archive", "trash", "junk"};
    std::vector<std::pair<std::string, std::int64_t>> folders;
    for (int i = 0; i < 50; ++i) {
      const std::string account = accounts[i % 3];
      const int n = i / 3;
      const std::string path = n < 6 ? (n == 0 ? "INBOX" : roles[n]) : "Projects/" + std::to_string(n);
      auto id = store_upsert_folder(*store, account, path, path,
                                    n < 6 ? std::optional<std::string>(roles[n]) : std::nullopt);
      folders.emplace_back(account, *id);
    }
    struct Item {
      std::size_t folder;
      MessageSummary m;
    };
    std::vector<Item> items;
    items.reserve(static_cast<std::size_t>(messages));
    const std::int64_t now = 1'760'000'000'000;
    for (int i = 0; i < messages; ++i) {
      // Half of the mail in the inboxes, the rest spread over the folders.
      const std::size_t folder = rng() % 2 ? rng() % 3 : rng() % folders.size();
      MessageSummary m;
      m.account = folders[folder].first;
      if (rng() % 20) m.message_id = "<" + std::to_string(i) + ".bench@example.org>";
      m.from = {words(rng, 12), "sender" + std::to_string(rng() % 500) + "@example.org"};
      for (unsigned k = 0, n = 1 + rng() % 3; k < n; ++k)
        m.to.push_back({words(rng, 10), "to" + std::to_string(rng() % 300) + "@example.org"});
      if (rng() % 4 == 0) m.cc.push_back({"", "cc" + std::to_string(rng() % 100) + "@example.org"});
      m.subject = words(rng, 30 + rng() % 40);
      m.preview = words(rng, 200);
      m.date = now - static_cast<std::int64_t>(rng() % (3ull * 365 * 86400)) * 1000;
      m.seen = rng() % 5 != 0;
      m.flagged = rng() % 30 == 0;
      m.list = rng() % 4 == 0;
      m.attachments = rng() % 10 == 0 ? 1 : 0;
      if (rng() % 10 == 0) m.labels = {"$label1"};
      items.push_back({folder, std::move(m)});
    }
    // Mail is stored as it arrives, so rows lie roughly in date order. With
    // PELGO_BENCH_SHUFFLED set they lie in random order instead: the worst
    // case for every query that reads rows by an index.
    if (!getenv("PELGO_BENCH_SHUFFLED"))
      std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.m.date < b.m.date; });

    sqlite3* db = store->db().get();
    auto tx = sql::Transaction::begin(db);
    std::vector<std::uint32_t> next_uid(folders.size(), 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& [account, folder] = folders[items[i].folder];
      const MessageSummary& m = items[i].m;
      const std::uint32_t uid = next_uid[items[i].folder]++;
      must(store_insert_message(*store, folder, uid, m, 4000 + rng() % 50000), "store_insert_message");
      if (i % 100 == 0)
        must(sql::run(db, "INSERT INTO pending_move (folder, uid, account, dest) VALUES (?1, ?2, ?3, ?4)", folder,
                      uid, account, i % 300 == 0 ? "archive" : "Projects/7"),
             "pending_move");
      if (i % 200 == 0 && m.message_id)
        must(sql::run(db, "INSERT INTO snooze VALUES (?1, ?2, ?3)", account, *m.message_id, now + 86400000),
             "snooze");
    }
    must(tx->commit(), "commit");
  }

  std::filesystem::path dir;
  std::optional<Store> store;
};

inline BenchStore& bench_store() {
  static BenchStore s;
  return s;
}

}  // namespace pelgo::bench_data
