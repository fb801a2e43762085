// store/store_testing.h: helpers for the store's own tests.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/sqlite.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace pelgo::testing {

// A second, independent connection, as another program would hold it.
struct Peer {
  explicit Peer(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    db.reset(raw);
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err);
    ASSERT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
  }
  // Every row as its columns joined by "|", NULL as "NULL".
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &s, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db.get());
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) row += "|";
        const unsigned char* t = sqlite3_column_text(s, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }
  SqliteHandle db;
};

// A fresh store in a folder of its own, with a peer connection beside it.
struct StoreFixture {
  StoreFixture() {
    auto s = store_open(file());
    EXPECT_TRUE(s) << s.error();
    store.emplace(std::move(*s));
  }
  std::filesystem::path file() const { return dir / "mail.sqlite3"; }
  Peer& peer() {
    if (!peer_) peer_.emplace(file());
    return *peer_;
  }
  Store& operator*() { return *store; }

  TempDir dir;
  std::optional<Store> store;
  std::optional<Peer> peer_;
};

inline MessageSummary sample_message(std::string account, std::string subject, std::int64_t date,
                                     std::optional<std::string> message_id = std::nullopt) {
  MessageSummary m;
  m.account = std::move(account);
  m.subject = std::move(subject);
  m.date = date;
  m.message_id = std::move(message_id);
  m.from = {"Ann", "ann@example.org"};
  m.to = {{"", "bob@example.org"}};
  m.preview = "hello";
  return m;
}

}  // namespace pelgo::testing
