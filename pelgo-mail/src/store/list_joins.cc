/*
 * Reads the folder, pending_move and snooze tables into hash maps, then tells for one message row
 * at a time where the list shows it, with no query per row. load comes first and yields an empty
 * optional when the tables do not suit the maps; the caller then joins in SQL. place follows a
 * queued move to its folder, applies the scope and looks up the snooze. It changes none of the
 * maps, so several readers can share one object, each with its own Place and scratch.
 */
#include "store/list_joins.h"

#include <charconv>

#include "store/try.h"

namespace pelgo {

namespace {

// Two texts as one key, the second appended after: the first's length
// keeps them apart.
void start_key(std::string& out, std::string_view first) {
  out.clear();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, first.size()).ptr;
  out.append(digits, end);
  out += ':';
  out += first;
}

// Without the length, ("ab", "c") and ("a", "bc") would both give "abc"; with it they are "2:abc"
// and "1:abc".
void pair_key(std::string& out, std::string_view first, std::string_view second) {
  start_key(out, first);
  out += second;
}

// The longest 64-bit number takes 20 characters with its sign, so 24 always suffice.
void append_number(std::string& out, std::int64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// The text is fetched before its length, as SQLite may convert the value first. The view lasts
// only until the statement moves on, so what is kept longer must be copied.
std::string_view text_of(sqlite3_stmt* s, int column) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return {data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(s, column))};
}

// Asked before a column's value is read: SQLite leaves the type undefined once a read has
// converted it.
bool typed(sqlite3_stmt* s, int column, int type) { return sqlite3_column_type(s, column) == type; }

// Reads at most `most` rows; false (and nothing kept) when there were more,
// or `take` refused one.
template <class Take>
Result<bool> each_row(Store::Db& db, std::string_view text, std::size_t most, const Take& take) {
  PELGO_LET(s, sql::Statement::prepare(db, text));
  for (std::size_t n = 0;; ++n) {
    PELGO_LET(more, s.step());
    if (!more) return true;
    // With `most` at 2, two rows pass, as the third step finds none; a third row arrives with n at
    // 2 and ends the read.
    if (n == most || !take(s.get())) return false;
  }
}

}  // namespace

Result<std::optional<ListJoins>> ListJoins::load(Store::Db& db, std::size_t most) {
  ListJoins j;
  std::string key;
  bool usable = false;
  PELGO_TRY(usable, each_row(db, "SELECT id, account, path, role FROM folder", most, [&](sqlite3_stmt* s) {
              if (!typed(s, 0, SQLITE_INTEGER) || !typed(s, 1, SQLITE_TEXT) || !typed(s, 2, SQLITE_TEXT) ||
                  !(typed(s, 3, SQLITE_TEXT) || typed(s, 3, SQLITE_NULL)))
                return false;
              const std::int64_t id = sqlite3_column_int64(s, 0);
              Folder f{.role = std::nullopt, .path = std::string(text_of(s, 2))};
              if (typed(s, 3, SQLITE_TEXT)) f.role = std::string(text_of(s, 3));
              pair_key(key, text_of(s, 1), f.path);
              // emplace reports a key already present, and load then gives up: a map would keep
              // one row where a join yields both. The key is built before f is moved away.
              return j.folder_by_path_.emplace(key, id).second && j.folders_.emplace(id, std::move(f)).second;
            }));
  // Not an error: the empty optional sends the caller to the engine's join.
  if (!usable) return std::optional<ListJoins>();
  PELGO_TRY(usable, each_row(db, "SELECT folder, uid, account, dest FROM pending_move", most, [&](sqlite3_stmt* s) {
              if (!typed(s, 0, SQLITE_INTEGER) || !typed(s, 1, SQLITE_INTEGER) || !typed(s, 2, SQLITE_TEXT) ||
                  !typed(s, 3, SQLITE_TEXT))
                return false;
              return j.moves_
                  .emplace(std::pair(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)),
                           Move{std::string(text_of(s, 2)), std::string(text_of(s, 3))})
                  .second;
            }));
  if (!usable) return std::optional<ListJoins>();
  PELGO_TRY(usable, each_row(db, "SELECT account, key, until FROM snooze", most, [&](sqlite3_stmt* s) {
              if (!typed(s, 0, SQLITE_TEXT) || !typed(s, 1, SQLITE_TEXT) || !typed(s, 2, SQLITE_INTEGER)) return false;
              pair_key(key, text_of(s, 0), text_of(s, 1));
              return j.snoozes_.emplace(key, sqlite3_column_int64(s, 2)).second;
            }));
  if (!usable) return std::optional<ListJoins>();
  return std::optional<ListJoins>(std::move(j));
}

ListJoins::Found ListJoins::place(const sql::Statement& row, const Scope& scope, Place& out,
                                  std::string& scratch) const {
  sqlite3_stmt* s = row.get();
  if (!typed(s, 0, SQLITE_INTEGER) || !typed(s, 1, SQLITE_INTEGER) || !typed(s, 2, SQLITE_TEXT) ||
      !(typed(s, 3, SQLITE_TEXT) || typed(s, 3, SQLITE_NULL)))
    return Found::unsure;
  const std::int64_t folder = sqlite3_column_int64(s, 0);
  const std::int64_t uid = sqlite3_column_int64(s, 1);
  const std::string_view account = text_of(s, 2);
  // A message queued to move shows in the folder it goes to, and not at
  // all while that folder is unknown.
  std::int64_t shown = folder;
  if (const auto move = moves_.find(std::pair(folder, uid)); move != moves_.end()) {
    pair_key(scratch, move->second.account, move->second.dest);
    const auto dest = folder_by_path_.find(scratch);
    if (dest == folder_by_path_.end()) return Found::hidden;
    shown = dest->second;
  }
  // A message whose folder row is missing is left out, as an inner join would do.
  const auto f = folders_.find(shown);
  if (f == folders_.end()) return Found::hidden;
  // A folder without a role never matches a scope that names one, just as NULL equals nothing in
  // SQL.
  if (scope.role && f->second.role != scope.role) return Found::hidden;
  if (scope.folder && f->second.path != *scope.folder) return Found::hidden;
  // Snoozed by its Message-ID, or without one by its key in the store.
  start_key(scratch, account);
  if (typed(s, 3, SQLITE_TEXT)) {
    scratch += text_of(s, 3);
  } else {
    // Must spell the same key as make_message_key, with the folder the message lies in and not the
    // one it is shown in. Account a1, folder 3, UID 7 gives "2:a1a1:3:7", which is pair_key of
    // "a1" and "a1:3:7".
    scratch += account;
    scratch += ':';
    append_number(scratch, folder);
    scratch += ':';
    append_number(scratch, uid);
  }
  const auto snooze = snoozes_.find(scratch);
  // Role and path are views into folders_, so `out` must not outlive this object.
  out.role = f->second.role ? std::optional<std::string_view>(*f->second.role) : std::nullopt;
  out.path = f->second.path;
  out.snoozed_until = snooze == snoozes_.end() ? std::nullopt : std::optional<std::int64_t>(snooze->second);
  return Found::shown;
}

}  // namespace pelgo
