/*
 * Runs SQL on a SQLite connection and turns SQLite's return codes into results that carry an error
 * text. A call prepares a statement, afresh or from the connection's StatementCache, binds its
 * parameters, steps it and reads columns of the current row; when the Statement goes, ReleaseStmt
 * puts it back in its slot or finalizes it. Cache and statements share those slots by pointer, so
 * a cached Statement has to go before the Store::Db it came from. Transaction groups such calls
 * and rolls back unless its commit succeeded.
 */
#include "store/sqlite.h"

#include <utility>

#include "util/utf8.h"

namespace pelgo::sql {

// The text belongs to the connection's latest call, so read it before another call on that
// connection replaces it; the returned string is a copy.
std::string error_of(sqlite3* db) {
  if (!db) return "out of memory";
  return sqlite3_errmsg(db);
}

// sqlite3_exec stops at the first statement that fails, and those before it stay done unless a
// transaction surrounds them.
Status exec(sqlite3* db, const char* statements) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, statements, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // SQLite can leave message null, so the general text for the code is the fallback. The copy is
  // made before sqlite3_free releases the original.
  std::string error = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(std::move(error));
}

StatementCache::~StatementCache() {
  for (auto& [text, stmt] : idle_) sqlite3_finalize(stmt);
}

// A new text gets an empty slot while fewer than 256 exist, and slots are not dropped, so the
// 257th distinct text gets two nulls. Taking leaves null in the slot: a second take of the same
// text meanwhile gets no statement but the same slot, and its caller prepares another.
std::pair<sqlite3_stmt*, sqlite3_stmt**> StatementCache::take(std::string_view text) {
  auto found = idle_.find(text);
  if (found == idle_.end()) {
    if (idle_.size() >= slots) return {nullptr, nullptr};
    found = idle_.emplace(std::string(text), nullptr).first;
  }
  return {std::exchange(found->second, nullptr), &found->second};
}

void ReleaseStmt::operator()(sqlite3_stmt* s) const {
  // Two statements of one text can hold the same slot. The first one released fills it; the second
  // finds it full and is finalized, so the kept one is not overwritten and leaked.
  if (!slot || *slot) {
    sqlite3_finalize(s);
    return;
  }
  // Without the reset an idle statement could hold its read transaction open, and old bindings
  // would carry over into the next use.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  *slot = s;
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view text) {
  sqlite3_stmt* stmt = nullptr;
  // The null tail pointer means that only the first statement in the text is compiled and the rest
  // goes unreported.
  const int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
  Statement s(db, stmt);
  if (rc != SQLITE_OK) return fail(error_of(db));
  return s;
}

Result<Statement> Statement::prepare(Store::Db& db, std::string_view text) {
  auto [idle, slot] = db.statements.take(text);
  if (idle) return Statement(db.get(), idle, slot);
  sqlite3_stmt* stmt = nullptr;
  // The flag tells SQLite that the statement will be kept for long, which holds only when there is
  // a slot to return it to.
  const int rc = sqlite3_prepare_v3(db.get(), text.data(), static_cast<int>(text.size()),
                                    slot ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_of(db.get()));
  }
  return Statement(db.get(), stmt, slot);
}

Status Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return fail(error_of(db_));
}

Status Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(get(), index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so their owner may go before the
// statement runs; bind_blob relies on the same.
Status Statement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::string_view bytes) {
  return check_bind(sqlite3_bind_blob64(get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(get(), index)); }

Status Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Status Statement::bind(int index, std::optional<std::int64_t> value) {
  return value ? bind(index, *value) : bind_null(index);
}

Status Statement::bind(int index, std::optional<std::uint32_t> value) {
  // Widening to 64 bits keeps the value positive: 4294967295 is stored as that number, not as -1.
  return value ? bind(index, std::int64_t{*value}) : bind_null(index);
}

void Statement::reset() {
  sqlite3_reset(get());
  sqlite3_clear_bindings(get());
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // A lock that outlasts the busy timeout ends here too, as a failure and not as the end of the
  // rows.
  return fail(error_of(db_));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

std::unexpected<std::string> Statement::wrong_type(int column, const char* wanted) const {
  // Indexed by SQLite's type codes, 1 to 5. Text (3) found in column 2, named subject, where an
  // integer was wanted gives "Invalid column type Text at index: 2, name: subject (expected
  // Integer)".
  static constexpr const char* names[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  const int type = sqlite3_column_type(get(), column);
  const char* name = sqlite3_column_name(get(), column);
  return fail(std::string("Invalid column type ") + (type >= 1 && type <= 5 ? names[type] : "?") +
              " at index: " + std::to_string(column) + ", name: " + (name ? name : "?") +
              " (expected " + wanted + ")");
}

// Each reader takes the column's value once and asks it everything: each
// column call of the engine's finds the value and checks for failure again.
namespace {

// The text is asked for before its size, since fetching it may convert the value and change the
// byte count. Taking the size from SQLite also keeps any NUL bytes inside the text.
std::string_view text_of(sqlite3_value* v) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(v));
  const int size = sqlite3_value_bytes(v);
  return data ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

}  // namespace

Result<std::int64_t> Statement::integer(int column) const {
  sqlite3_value* v = sqlite3_column_value(get(), column);
  // The stored type is checked first because SQLite would otherwise convert: a text "12" would
  // read as 12, and "abc" as 0.
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return wrong_type(column, "Integer");
  return sqlite3_value_int64(v);
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  sqlite3_value* v = sqlite3_column_value(get(), column);
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return wrong_type(column, "Integer");
  return std::optional<std::int64_t>(sqlite3_value_int64(v));
}

Result<std::string_view> Statement::bytes(int column) const {
  sqlite3_value* v = sqlite3_column_value(get(), column);
  if (sqlite3_value_type(v) != SQLITE_TEXT) return wrong_type(column, "Text");
  return text_of(v);
}

Result<std::optional<std::string_view>> Statement::optional_bytes(int column) const {
  sqlite3_value* v = sqlite3_column_value(get(), column);
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return std::optional<std::string_view>();
  if (type != SQLITE_TEXT) return wrong_type(column, "Text");
  return std::optional<std::string_view>(text_of(v));
}

Result<std::string> Statement::key(int column) const {
  auto v = bytes(column);
  if (!v) return fail(v.error());
  return std::string(*v);
}

Result<std::string> Statement::text(int column) const {
  auto bytes = key(column);
  if (!bytes || utf8_valid(*bytes)) return bytes;
  return utf8_repair(*bytes);
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  // NULL has to be caught here, since text() refuses it as a wrong type.
  if (sqlite3_column_type(get(), column) == SQLITE_NULL) return std::optional<std::string>();
  auto v = text(column);
  if (!v) return fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

Result<std::optional<std::string>> Statement::optional_key(int column) const {
  if (sqlite3_column_type(get(), column) == SQLITE_NULL) return std::optional<std::string>();
  auto v = key(column);
  if (!v) return fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

Result<std::optional<std::string>> Statement::optional_blob(int column) const {
  const int type = sqlite3_column_type(get(), column);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_BLOB && type != SQLITE_TEXT) return wrong_type(column, "Blob");
  const auto* data = static_cast<const char*>(sqlite3_column_blob(get(), column));
  const int size = sqlite3_column_bytes(get(), column);
  // SQLite returns a null pointer for an empty blob. It becomes an empty string, which stays
  // distinct from the nullopt of a NULL column.
  return std::optional<std::string>(std::string(data ? data : "", static_cast<std::size_t>(size)));
}

Result<Transaction> Transaction::begin(sqlite3* db) {
  // DEFERRED takes no lock yet; the first read or write does, so a busy file shows up there and
  // not here.
  if (auto s = exec(db, "BEGIN DEFERRED"); !s) return fail(s.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  // The result is ignored because SQLite may already have rolled back by itself after an error,
  // and then ROLLBACK only reports that no transaction is open.
  if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::commit() {
  auto s = exec(db_, "COMMIT");
  if (s) db_ = nullptr;  // on failure the destructor rolls back
  return s;
}

}  // namespace pelgo::sql
