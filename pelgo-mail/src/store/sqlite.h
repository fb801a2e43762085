// store/sqlite.h: the thin wrapper over SQLite's C interface that the store's
// operations share. Private to the store.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/store.h"
#include "util/result.h"

namespace pelgo {

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteClose>;

namespace sql {

// The connection's prepared statements, kept idle between calls: preparing
// costs more than running most of the store's statements. One slot per
// statement text; a statement whose slot is taken (the same text twice at
// once) or past the last slot is prepared anew and finalized after use.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // The idle statement of this text, taken out of its slot, or null; and
  // the slot it goes back to, null when it has none.
  std::pair<sqlite3_stmt*, sqlite3_stmt**> take(std::string_view text);

 private:
  static constexpr std::size_t slots = 256;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Nodes stay where they are until the cache goes: statements hold
  // pointers to their slots.
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> idle_;
};

}  // namespace sql

struct Store::Db {
  SqliteHandle handle;
  sql::StatementCache statements;  // finalized before the handle closes
  // Folders' flags as store_folder_flags last read them, good while the
  // file's version is the one they were read at.
  struct FolderFlags {
    // An account's role folders fit many times over; a long run of other
    // folders starts the set again.
    static constexpr std::size_t most = 64;
    StoreVersion version;
    std::unordered_map<std::int64_t, std::map<std::uint32_t, RemoteFlags>> folders;
  } folder_flags;
  // Read-only connections to the same file, for reading the list's
  // accounts side by side; opened when first needed, each used by one
  // thread at a time.
  std::vector<std::unique_ptr<Db>> readers;
  // The processors the list may use, when set; else those the process may
  // run on. Side by side, each account's reader needs one, and the merge
  // one more: with fewer the threads would only take turns.
  unsigned processors = 0;
  // The list's last few times per row (ns) read each way: it reads side by
  // side only while that is the faster, at this load.
  struct ListPace {
    static constexpr std::size_t kept = 3;  // of each way; their median counts
    // One list in this many is read the other way.
    static constexpr unsigned retry = 8;
    // Short lists say little of the pace.
    static constexpr std::uint32_t fewest_rows = 256;
    struct Way {
      std::array<double, kept> times{};
      std::size_t count = 0;
      bool known() const { return count >= kept; }
      double median() const {
        auto t = times;
        std::sort(t.begin(), t.end());
        return t[kept / 2];
      }
    };
    Way side_by_side, in_turn;
    unsigned lists = 0;
    void took(Way& way, std::uint32_t rows, std::chrono::steady_clock::time_point start) {
      if (rows < fewest_rows) return;
      way.times[way.count++ % kept] =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rows;
    }
  } list_pace;
  sqlite3* get() const { return handle.get(); }
  // The store's helpers that take the bare connection take this one too.
  operator sqlite3*() const { return handle.get(); }
};

namespace sql {

// The engine's words for the connection's last failure.
std::string error_of(sqlite3* db);

// Runs statements that return no rows we need, one after another.
Status exec(sqlite3* db, const char* statements);

// A parameter bound as a blob rather than as text.
struct Blob {
  std::string_view bytes;
};

// Finalizes a statement, or puts it back in its empty slot reset and with
// its bindings cleared.
struct ReleaseStmt {
  sqlite3_stmt** slot = nullptr;
  void operator()(sqlite3_stmt* s) const;
};

// One prepared statement, released when it goes out of scope. Parameters are
// positional (?1, ?2, ...); column readers refuse a value of another type.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view text);
  // The same, kept in the connection's cache for the next call.
  static Result<Statement> prepare(Store::Db& db, std::string_view text);

  Status bind(int index, std::int64_t value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind_blob(int index, std::string_view bytes);
  Status bind_null(int index);
  Status bind(int index, const std::optional<std::string>& text);
  Status bind(int index, std::optional<std::int64_t> value);
  Status bind(int index, std::optional<std::uint32_t> value);
  Status bind(int index, Blob blob) { return bind_blob(index, blob.bytes); }

  // Binds ?1, ?2, ... in argument order.
  template <class... Args>
  Status bind_all(const Args&... args) {
    Status status;
    int index = 0;
    ((status ? (void)(status = bind(++index, args)) : void()), ...);
    return status;
  }

  // Back to the start, bindings cleared, ready to be bound and run again.
  void reset();

  // True while a row is ready; false once the statement is done.
  Result<bool> step();
  // Steps to the end, for statements without rows.
  Status run();

  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;
  // Invalid UTF-8 is replaced with U+FFFD so a stored text never breaks a read.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  // A text that names a row (an account, a path, a Message-ID): the stored
  // bytes as they are, so that binding them again finds the same row.
  Result<std::string> key(int column) const;
  Result<std::optional<std::string>> optional_key(int column) const;
  // The same bytes in place, valid until the statement steps again.
  Result<std::string_view> bytes(int column) const;
  Result<std::optional<std::string_view>> optional_bytes(int column) const;
  Result<std::optional<std::string>> optional_blob(int column) const;

  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt, sqlite3_stmt** slot = nullptr)
      : db_(db), stmt_(stmt, ReleaseStmt{slot}) {}
  Status check_bind(int rc);
  std::unexpected<std::string> wrong_type(int column, const char* wanted) const;
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, ReleaseStmt> stmt_;
};

// One statement prepared and bound from fixed text and positional values.
template <class Db, class... Args>
Result<Statement> query(Db&& db, std::string_view text, const Args&... args) {
  auto s = Statement::prepare(db, text);
  if (!s) return s;
  if (auto b = s->bind_all(args...); !b) return fail(b.error());
  return s;
}

// The same, for a statement without rows: runs it to the end.
template <class Db, class... Args>
Status run(Db&& db, std::string_view text, const Args&... args) {
  auto s = query(db, text, args...);
  if (!s) return fail(s.error());
  return s->run();
}

// "BEGIN DEFERRED" ... "COMMIT"; leaving the scope without commit() rolls
// back.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;  // null once committed or moved from
};

}  // namespace sql
}  // namespace pelgo
