/*
 * Stores each account's mail folders and the UID values last seen for them. Lookups share one
 * column list and one row reader, so a query's columns and the reader's indexes must change
 * together. Folders are added or updated one at a time and pruned against a list of ids to keep.
 * Pruning and a UIDVALIDITY reset also delete the messages, queued changes and invitations that
 * hang on a folder, inside a transaction.
 */
#include <algorithm>

#include "store/sqlite.h"
#include "store/store.h"
#include "store/try.h"

namespace pelgo {

namespace {

// read_folder_row reads these by index from 0 to 6, so a column added or moved here needs the same
// change there.
constexpr std::string_view folder_columns =
    "SELECT id, account, path, name, role, uidvalidity, uidnext FROM folder";

std::optional<std::uint32_t> as_u32(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// One row of the seven folder columns, in their order.
Result<Folder> read_folder_row(const sql::Statement& row) {
  Folder f;
  PELGO_TRY(f.id, row.integer(0));
  PELGO_TRY(f.account, row.key(1));
  PELGO_TRY(f.path, row.key(2));
  PELGO_TRY(f.name, row.text(3));
  PELGO_TRY(f.role, row.optional_text(4));
  std::optional<std::int64_t> v;
  PELGO_TRY(v, row.optional_integer(5));
  f.uidvalidity = as_u32(v);
  PELGO_TRY(v, row.optional_integer(6));
  f.uidnext = as_u32(v);
  return f;
}

// Runs the shared SELECT with the given condition and returns the first row. No match is an empty
// optional, not an error. The condition becomes part of the SQL text, so callers pass fixed text
// there and give values through args, which are bound.
template <class... Args>
Result<std::optional<Folder>> one_folder(Store& store, std::string_view where, const Args&... args) {
  PELGO_LET(s, sql::query(store.db(), std::string(folder_columns) + " " + std::string(where),
                          args...));
  PELGO_LET(found, s.step());
  if (!found) return std::optional<Folder>();
  PELGO_LET(f, read_folder_row(s));
  return std::optional<Folder>(std::move(f));
}

constexpr std::string_view no_rows = "Query returned no rows";

}  // namespace

Result<std::int64_t> store_upsert_folder(Store& store, std::string_view account, std::string_view path,
                                         std::string_view name, const std::optional<std::string>& role) {
  Store::Db& db = store.db();
  // IS NOT also compares NULL, which a folder without a role has: with <> a change between a role
  // and none would give NULL, and the row would not be updated.
  PELGO_CHECK(sql::run(db,
                       "INSERT INTO folder (account, path, name, role) VALUES (?1, ?2, ?3, ?4) "
                       "ON CONFLICT(account, path) DO UPDATE SET name = excluded.name, role = excluded.role "
                       // An unchanged row is not written: every pass upserts each folder,
                       // and each write costs a commit's wait for the disk.
                       "WHERE name IS NOT excluded.name OR role IS NOT excluded.role",
                       account, path, name, role));
  // The id is looked up by its key because the upsert may have updated a row or written none, and
  // then SQLite's last insert id would not belong to this folder.
  PELGO_LET(s, sql::query(db, "SELECT id FROM folder WHERE account = ?1 AND path = ?2", account, path));
  PELGO_LET(found, s.step());
  if (!found) return fail(std::string(no_rows));
  return s.integer(0);
}

// Removes the account's folders whose ids are not in keep; an empty keep removes them all. The
// candidates come from this account alone, so an id of another account in keep has no effect.
Status store_prune_folders(Store& store, std::string_view account, std::span<const std::int64_t> keep) {
  PELGO_LET(folders, store_folders(store, account));
  Store::Db& db = store.db();
  // One transaction, so that a stop half-way never leaves a folder without
  // its messages but with its row, or moves into a folder that is gone.
  PELGO_LET(tx, sql::Transaction::begin(db));
  for (const Folder& f : folders) {
    if (std::find(keep.begin(), keep.end(), f.id) != keep.end()) continue;
    // Moves out of the folder are found by its id, moves into it by path, since dest holds a path.
    // Two accounts can both have a folder "Old", so the path counts only together with the
    // account.
    PELGO_CHECK(sql::run(db, "DELETE FROM pending_move WHERE folder = ?1 OR (account = ?2 AND dest = ?3)",
                         f.id, account, f.path));
    PELGO_CHECK(sql::run(db, "DELETE FROM message WHERE folder = ?1", f.id));
    PELGO_CHECK(sql::run(db, "DELETE FROM pending_flags WHERE folder = ?1", f.id));
    PELGO_CHECK(sql::run(db, "DELETE FROM invite WHERE folder = ?1", f.id));
    PELGO_CHECK(sql::run(db, "DELETE FROM folder WHERE id = ?1", f.id));
  }
  return tx.commit();
}

Result<std::optional<Folder>> store_folder_by_id(Store& store, std::int64_t id) {
  return one_folder(store, "WHERE id = ?1", id);
}

Result<std::optional<Folder>> store_folder_by_path(Store& store, std::string_view account,
                                                   std::string_view path) {
  return one_folder(store, "WHERE account = ?1 AND path = ?2", account, path);
}

Result<std::optional<Folder>> store_folder_by_role(Store& store, std::string_view account,
                                                   std::string_view role) {
  // Stops at the first match and sets no order, so callers cannot rely on which folder they get if
  // several share a role.
  return one_folder(store, "WHERE account = ?1 AND role = ?2 LIMIT 1", account, role);
}

Result<std::vector<Folder>> store_folders(Store& store, std::string_view account) {
  PELGO_LET(s, sql::query(store.db(), std::string(folder_columns) + " WHERE account = ?1 ORDER BY path",
                          account));
  std::vector<Folder> out;
  for (;;) {
    PELGO_LET(more, s.step());
    if (!more) return out;
    PELGO_LET(f, read_folder_row(s));
    out.push_back(std::move(f));
  }
}

// An unreadable uidvalidity is an error, because the decision to reset depends on it. An
// unreadable uidnext is only flagged, which makes unchanged() false and so leads to a new write.
Result<FolderUidState> store_folder_uid_state(Store& store, std::int64_t folder) {
  PELGO_LET(s, sql::query(store.db(), "SELECT uidvalidity, uidnext FROM folder WHERE id = ?1", folder));
  PELGO_LET(found, s.step());
  if (!found) return fail(std::string(no_rows));
  FolderUidState ids;
  PELGO_TRY(ids.uidvalidity, s.optional_integer(0));
  // A value of another type is only written over.
  if (auto next = s.optional_integer(1)) ids.uidnext = *next;
  else ids.uidnext_readable = false;
  return ids;
}

bool FolderUidState::unchanged(std::optional<std::uint32_t> server_uidvalidity,
                          std::optional<std::uint32_t> server_uidnext) const {
  // Two missing values count as the same, one missing value as a change. The values are
  // dereferenced only when both are present.
  const auto same = [](std::optional<std::int64_t> was, std::optional<std::uint32_t> now) {
    return was.has_value() == now.has_value() && (!now || *was == *now);
  };
  // Equal UIDVALIDITY values leave nothing to reset.
  return uidnext_readable && same(uidvalidity, server_uidvalidity) && same(uidnext, server_uidnext);
}

// Returns true only when the folder was emptied, which takes a stored and a server value that
// differ: stored 10 and server 11 resets. With nothing stored yet, server 10 is just recorded. If
// either side is missing no rows are deleted, but the folder still takes the server's values.
Result<bool> store_check_uidvalidity(Store& store, std::int64_t folder,
                                     std::optional<std::uint32_t> uidvalidity,
                                     std::optional<std::uint32_t> uidnext) {
  Store::Db& db = store.db();
  PELGO_LET(ids, store_folder_uid_state(store, folder));
  const auto stored = as_u32(ids.uidvalidity);
  const bool reset = uidvalidity && stored && *uidvalidity != *stored;
  // The reset and the new values go together: a stop in between would
  // otherwise keep the old UIDVALIDITY over a half-emptied folder.
  std::optional<sql::Transaction> tx;
  // Only the reset needs a transaction of its own, since it runs several statements; the single
  // UPDATE below is atomic by itself.
  if (reset) {
    PELGO_LET(begun, sql::Transaction::begin(db));
    tx.emplace(std::move(begun));
    // A UID identifies a message only under its UIDVALIDITY, so rows kept from the old one could
    // be matched to different messages.
    for (const char* text : {"DELETE FROM message WHERE folder = ?1", "DELETE FROM pending_flags WHERE folder = ?1",
                             "DELETE FROM pending_move WHERE folder = ?1", "DELETE FROM invite WHERE folder = ?1"})
      PELGO_CHECK(sql::run(db, text, folder));
  }
  // Unchanged values are not written again: on a pass with nothing new,
  // that write would be each folder's only wait for the disk.
  if (!reset && ids.unchanged(uidvalidity, uidnext)) return false;
  PELGO_CHECK(sql::run(db,
                       "UPDATE folder SET uidvalidity = ?2, uidnext = ?3 "
                       "WHERE id = ?1 AND (uidvalidity IS NOT ?2 OR uidnext IS NOT ?3)",
                       folder, uidvalidity, uidnext));
  // The deletions and the new values become lasting only here, so true must not be returned before
  // this commit succeeds.
  if (tx) PELGO_CHECK(tx->commit());
  return reset;
}

}  // namespace pelgo
