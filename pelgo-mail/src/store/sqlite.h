// store/sqlite.h: the thin wrapper over SQLite's C interface that the store's
// operations share. Private to the store.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/store.h"
#include "util/result.h"

namespace pelgo {

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteClose>;

struct Store::Db {
  SqliteHandle handle;
  sqlite3* get() const { return handle.get(); }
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

struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// One prepared statement, released when it goes out of scope. Parameters are
// positional (?1, ?2, ...); column readers refuse a value of another type.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view text);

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
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check_bind(int rc);
  std::unexpected<std::string> wrong_type(int column, const char* wanted) const;
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, FinalizeStmt> stmt_;
};

// One statement prepared and bound from fixed text and positional values.
template <class... Args>
Result<Statement> query(sqlite3* db, std::string_view text, const Args&... args) {
  auto s = Statement::prepare(db, text);
  if (!s) return s;
  if (auto b = s->bind_all(args...); !b) return fail(b.error());
  return s;
}

// The same, for a statement without rows: runs it to the end.
template <class... Args>
Status run(sqlite3* db, std::string_view text, const Args&... args) {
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
