/*
 * Keeps three queues of work for the mail server in SQLite tables: flag changes in pending_flags,
 * moves in pending_move and outgoing messages in pending_sent. A change is queued as a row, read
 * back in a fixed order for sending, and then deleted once settled or left for another attempt.
 * Flag and move rows have one entry per folder and UID, so a later change folds into the waiting
 * one, while outbox rows are addressed by id. Moves also carry a sending state: 0 is waiting, 1 is
 * handed out, 2 is possibly carried out but not confirmed. The functions share no state but the
 * database.
 */
#include "store/sqlite.h"
#include "store/store.h"
#include "store/try.h"

namespace pelgo {

namespace {

// A stored flags text that does not read counts as all flags off.
RemoteFlags flags_or_none(const std::string& text) {
  auto f = remote_flags_from_json(text);
  return f ? std::move(*f) : RemoteFlags{};
}

// Steps the statement to its end. An error from a step or from read ends the call, so the caller
// gets the full list or the error, not a partial list. No rows gives an empty vector.
template <class Row, class Read>
Result<std::vector<Row>> all_rows(sql::Statement& s, Read read) {
  std::vector<Row> out;
  for (;;) {
    PELGO_LET(more, s.step());
    if (!more) return out;
    PELGO_LET(row, read(s));
    out.push_back(std::move(row));
  }
}

}  // namespace

// ---- Flag changes ------------------------------------------------------

Status store_queue_flags(Store& store, std::string_view account, std::int64_t folder, std::uint32_t uid,
                         const RemoteFlags& before, const RemoteFlags& after) {
  // On a conflict only after is replaced; the before passed in is ignored. Unread to read, then
  // read to read and flagged, leaves one row from unread to read and flagged, which is the whole
  // difference from the server's state.
  return sql::run(store.db(),
                  "INSERT INTO pending_flags (folder, uid, account, before, after) VALUES (?1, ?2, ?3, ?4, ?5) "
                  "ON CONFLICT(folder, uid) DO UPDATE SET after = excluded.after",
                  folder, uid, account, remote_flags_json(before), remote_flags_json(after));
}

Result<std::vector<PendingFlagChange>> store_flags_to_send(Store& store, std::string_view account) {
  // The join leaves out rows whose folder no longer exists; they stay in the table.
  PELGO_LET(s, sql::query(store.db(),
                          "SELECT p.folder, f.path, p.uid, p.before, p.after FROM pending_flags p "
                          "JOIN folder f ON f.id = p.folder WHERE p.account = ?1 ORDER BY p.folder, p.uid",
                          account));
  return all_rows<PendingFlagChange>(s, [](const sql::Statement& row) -> Result<PendingFlagChange> {
    PendingFlagChange c;
    std::int64_t uid = 0;
    std::string before, after;
    PELGO_TRY(c.folder, row.integer(0));
    PELGO_TRY(c.path, row.key(1));
    PELGO_TRY(uid, row.integer(2));
    PELGO_TRY(before, row.text(3));
    PELGO_TRY(after, row.text(4));
    c.uid = static_cast<std::uint32_t>(uid);
    c.before = flags_or_none(before);
    c.after = flags_or_none(after);
    return c;
  });
}

Status store_drop_sent_flags(Store& store, std::int64_t folder, std::uint32_t uid, const RemoteFlags& after) {
  // The match below is on JSON text, so the same labels in another order count as a different
  // change.
  const std::string pushed = remote_flags_json(after);
  Store::Db& db = store.db();
  // Deletes the row only if nothing newer was queued. If read was pushed while the row goes from
  // unread to read and flagged, this misses and the update below makes it start from read.
  PELGO_CHECK(sql::run(db, "DELETE FROM pending_flags WHERE folder = ?1 AND uid = ?2 AND after = ?3", folder, uid,
                       pushed));
  // A row left holds a change made while the push was on the server: the
  // server now has the pushed flags, so the next push starts from them.
  return sql::run(db, "UPDATE pending_flags SET before = ?3 WHERE folder = ?1 AND uid = ?2", folder, uid, pushed);
}

// Does not compare after, unlike store_drop_sent_flags, so a change queued in the meantime goes
// too.
Status store_drop_flags(Store& store, std::int64_t folder, std::uint32_t uid) {
  return sql::run(store.db(), "DELETE FROM pending_flags WHERE folder = ?1 AND uid = ?2", folder, uid);
}

// Not limited to one account, and includes entries that store_flags_to_send leaves out because the
// folder is gone.
Result<std::set<std::uint32_t>> store_pending_flag_uids(Store& store, std::int64_t folder) {
  PELGO_LET(s, sql::query(store.db(), "SELECT uid FROM pending_flags WHERE folder = ?1", folder));
  std::set<std::uint32_t> out;
  for (;;) {
    PELGO_LET(more, s.step());
    if (!more) return out;
    PELGO_LET(uid, s.integer(0));
    out.insert(static_cast<std::uint32_t>(uid));
  }
}

// ---- Moves -------------------------------------------------------------

Result<bool> store_queue_move(Store& store, std::string_view account, std::int64_t folder, std::uint32_t uid,
                              std::string_view origin, std::string_view dest) {
  Store::Db& db = store.db();
  {
    PELGO_LET(s, sql::query(db, "SELECT sending FROM pending_move WHERE folder = ?1 AND uid = ?2", folder, uid));
    PELGO_LET(found, s.step());
    if (found) {
      PELGO_LET(sending, s.integer(0));
      if (sending == 1) return false;  // on its way to the server right now
    }
  }
  // A move back to the origin cancels the entry. With no entry the delete matches nothing and the
  // result is still true.
  if (dest == origin) {
    PELGO_CHECK(sql::run(db, "DELETE FROM pending_move WHERE folder = ?1 AND uid = ?2", folder, uid));
  } else {
    // On a conflict sending keeps its value: an entry at 2 gets the new destination but is still
    // reported as sent in the next batch.
    PELGO_CHECK(sql::run(db,
                         "INSERT INTO pending_move (folder, uid, account, dest) VALUES (?1, ?2, ?3, ?4) "
                         "ON CONFLICT(folder, uid) DO UPDATE SET dest = excluded.dest",
                         folder, uid, account, dest));
  }
  return true;
}

Result<std::vector<PendingMove>> store_moves_to_send(Store& store, std::string_view account) {
  Store::Db& db = store.db();
  std::vector<PendingMove> moves;
  {
    // This must run before the update below, which overwrites the 2 that sent is derived from.
    PELGO_LET(s, sql::query(db,
                            "SELECT p.folder, f.path, p.uid, p.dest, p.sending = 2 FROM pending_move p "
                            "JOIN folder f ON f.id = p.folder WHERE p.account = ?1 "
                            "ORDER BY p.folder, p.dest, p.uid",
                            account));
    PELGO_TRY(moves, all_rows<PendingMove>(s, [](const sql::Statement& row) -> Result<PendingMove> {
                PendingMove m;
                std::int64_t uid = 0, sent = 0;
                PELGO_TRY(m.folder, row.integer(0));
                PELGO_TRY(m.path, row.key(1));
                PELGO_TRY(uid, row.integer(2));
                PELGO_TRY(m.dest, row.key(3));
                PELGO_TRY(sent, row.integer(4));
                m.uid = static_cast<std::uint32_t>(uid);
                m.sent = sent != 0;
                return m;
              }));
  }
  // Marks every entry of the account, even those the join left out. Until an entry leaves state 1,
  // store_queue_move refuses it, and another call here would list it with sent false, so settle
  // one batch before fetching the next.
  PELGO_CHECK(sql::run(db, "UPDATE pending_move SET sending = 1 WHERE account = ?1", account));
  return moves;
}

Status store_moves_sent(Store& store, std::string_view account) {
  // Moves queued after the batch was fetched are still at 0 and stay there, so they are not taken
  // for sent.
  return sql::run(store.db(), "UPDATE pending_move SET sending = 2 WHERE account = ?1 AND sending = 1",
                  account);
}

Result<std::optional<std::string>> store_move_dest(Store& store, std::int64_t folder, std::uint32_t uid) {
  PELGO_LET(s, sql::query(store.db(), "SELECT dest FROM pending_move WHERE folder = ?1 AND uid = ?2",
                          folder, uid));
  PELGO_LET(found, s.step());
  if (!found) return std::optional<std::string>();
  return s.optional_key(0);
}

Status store_drop_move(Store& store, std::int64_t folder, std::uint32_t uid) {
  return sql::run(store.db(), "DELETE FROM pending_move WHERE folder = ?1 AND uid = ?2", folder, uid);
}

Status store_move_put_off(Store& store, std::int64_t folder, std::uint32_t uid) {
  // Takes one entry out of state 1: it can be queued anew, and the next batch lists it with sent
  // true.
  return sql::run(store.db(), "UPDATE pending_move SET sending = 2 WHERE folder = ?1 AND uid = ?2", folder,
                  uid);
}

// ---- Outbox ------------------------------------------------------------

Result<std::int64_t> store_outbox_add(Store& store, std::string_view account, std::string_view path,
                                      std::string_view bytes) {
  Store::Db& db = store.db();
  // Bound as a blob because a message may hold NUL bytes. An empty path marks the message as
  // undecided, and store_outbox holds it back until store_outbox_place fills it in.
  PELGO_CHECK(sql::run(db, "INSERT INTO pending_sent (account, path, bytes) VALUES (?1, ?2, ?3)", account, path,
                       sql::Blob{bytes}));
  // SQLite keeps this value per connection, so it must be read before another insert on it.
  return sqlite3_last_insert_rowid(db);
}

Result<std::vector<OutboxItem>> store_outbox(Store& store, std::string_view account) {
  // The first sort key is only 0 or 1, so failed messages wait behind the others but keep id order
  // among themselves, whatever their count. If id 1 has failed and id 2 has not, the order is 2,
  // 1.
  PELGO_LET(s, sql::query(store.db(),
                          "SELECT id, path, bytes, tries, failures FROM pending_sent "
                          "WHERE account = ?1 AND parked = 0 AND path <> '' ORDER BY failures > 0, id",
                          account));
  return all_rows<OutboxItem>(s, [](const sql::Statement& row) -> Result<OutboxItem> {
    OutboxItem o;
    std::optional<std::string> bytes;
    PELGO_TRY(o.id, row.integer(0));
    PELGO_TRY(o.path, row.key(1));
    PELGO_TRY(bytes, row.optional_blob(2));
    PELGO_TRY(o.tries, row.integer(3));
    PELGO_TRY(o.failures, row.integer(4));
    o.bytes = bytes.value_or(std::string());
    return o;
  });
}

Result<bool> store_outbox_undecided(Store& store, std::string_view account) {
  PELGO_LET(s, sql::query(store.db(), "SELECT 1 FROM pending_sent WHERE account = ?1 AND path = '' LIMIT 1",
                          account));
  return s.step();
}

Status store_outbox_place(Store& store, std::string_view account, const std::optional<std::string>& path) {
  // No path discards all undecided messages of the account; a path releases them all to
  // store_outbox.
  if (!path) return sql::run(store.db(), "DELETE FROM pending_sent WHERE account = ?1 AND path = ''", account);
  return sql::run(store.db(), "UPDATE pending_sent SET path = ?2 WHERE account = ?1 AND path = ''", account,
                  *path);
}

Result<std::optional<OutboxFailure>> store_outbox_failure(Store& store, std::string_view account) {
  // A parked message comes before one still being retried, then the lowest id wins. A NULL error
  // reads as empty text.
  PELGO_LET(s, sql::query(store.db(),
                          "SELECT path, COALESCE(error, ''), failures, parked FROM pending_sent "
                          "WHERE account = ?1 AND failures > 0 ORDER BY parked DESC, id LIMIT 1",
                          account));
  PELGO_LET(found, s.step());
  if (!found) return std::optional<OutboxFailure>();
  OutboxFailure f;
  std::int64_t parked = 0;
  PELGO_TRY(f.path, s.key(0));
  PELGO_TRY(f.error, s.text(1));
  PELGO_TRY(f.failures, s.integer(2));
  PELGO_TRY(parked, s.integer(3));
  f.parked = parked != 0;
  return std::optional<OutboxFailure>(std::move(f));
}

// Counts attempts apart from failures; store_outbox_failed does not raise tries, so a caller
// records both.
Status store_outbox_tried(Store& store, std::int64_t id) {
  return sql::run(store.db(), "UPDATE pending_sent SET tries = tries + 1 WHERE id = ?1", id);
}

Status store_outbox_failed(Store& store, std::int64_t id, std::string_view error, bool park) {
  // Overwrites parked each time, so passing false puts a parked message back on offer.
  return sql::run(store.db(),
                  "UPDATE pending_sent SET failures = failures + 1, error = ?2, parked = ?3 WHERE id = ?1", id,
                  error, park);
}

Status store_outbox_done(Store& store, std::int64_t id) {
  return sql::run(store.db(), "DELETE FROM pending_sent WHERE id = ?1", id);
}

}  // namespace pelgo
