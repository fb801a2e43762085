/*
 * Opens the SQLite file behind a Store and brings it into a usable state: connection settings
 * first, then the tables, then repairs of rows left by an earlier run. The Store owns the
 * resulting Store::Db, and the other functions work on that one connection. They group writes into
 * a transaction, report a version that tells whether the data may have changed, and lower the sync
 * level for a while. The sync level and the transaction interact: SQLite refuses to change the
 * level while a transaction is open.
 */
#include "store/store.h"

#include "store/sqlite.h"
#include "store/try.h"

namespace pelgo {

// These are defined here because destroying the unique_ptr needs the complete Store::Db, which
// store/sqlite.h supplies.
Store::Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

namespace {

// Every statement stands alone, without a transaction around the batch: an
// existing file keeps its tables exactly as they are.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS account (
  id TEXT PRIMARY KEY,
  config TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS folder (
  id INTEGER PRIMARY KEY,
  account TEXT NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  role TEXT,
  uidvalidity INTEGER,
  uidnext INTEGER,
  UNIQUE(account, path)
);
CREATE TABLE IF NOT EXISTS message (
  folder INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  account TEXT NOT NULL,
  message_id TEXT,
  from_json TEXT NOT NULL,
  to_json TEXT NOT NULL,
  cc_json TEXT NOT NULL,
  subject TEXT NOT NULL,
  preview TEXT NOT NULL,
  date INTEGER NOT NULL,
  seen INTEGER NOT NULL,
  flagged INTEGER NOT NULL,
  answered INTEGER NOT NULL,
  draft INTEGER NOT NULL,
  list INTEGER NOT NULL,
  attachments INTEGER NOT NULL,
  labels TEXT NOT NULL,
  size INTEGER NOT NULL,
  raw BLOB,
  PRIMARY KEY(folder, uid)
);
CREATE INDEX IF NOT EXISTS message_by_date ON message(account, date);
-- Lets the folder counts read seen flags without visiting every row.
CREATE INDEX IF NOT EXISTS message_by_folder ON message(folder, seen);
-- Finding a moved message again by its Message-ID reads its few copies,
-- not every message of the account.
CREATE INDEX IF NOT EXISTS message_by_message_id ON message(account, message_id);
CREATE TABLE IF NOT EXISTS setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS view (
  id TEXT PRIMARY KEY,
  body TEXT NOT NULL,
  position INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_flags (
  folder INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  account TEXT NOT NULL,
  before TEXT NOT NULL,
  after TEXT NOT NULL,
  PRIMARY KEY(folder, uid)
);
CREATE TABLE IF NOT EXISTS pending_move (
  folder INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  account TEXT NOT NULL,
  dest TEXT NOT NULL,
  sending INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(folder, uid)
);
CREATE TABLE IF NOT EXISTS invite (
  folder INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  account TEXT NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY(folder, uid)
);
CREATE TABLE IF NOT EXISTS pending_sent (
  id INTEGER PRIMARY KEY,
  account TEXT NOT NULL,
  path TEXT NOT NULL,
  bytes BLOB NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0,
  failures INTEGER NOT NULL DEFAULT 0,
  parked INTEGER NOT NULL DEFAULT 0,
  error TEXT
);
CREATE TABLE IF NOT EXISTS snooze (
  account TEXT NOT NULL,
  key TEXT NOT NULL,
  until INTEGER NOT NULL,
  PRIMARY KEY(account, key)
);
)sql";

// Run at each open, after the schema so that the tables exist. Once applied, a fixup's WHERE no
// longer matches the rows it changed, so opening again is harmless. Parked rows become eligible
// again with failures at 0, while their tries and error stay.
constexpr const char* fixups[] = {
    // A move cut off mid-send counts as sent but unconfirmed; the next push
    // settles it.
    "UPDATE pending_move SET sending = 2 WHERE sending = 1",
    "UPDATE pending_sent SET parked = 0, failures = 0 WHERE parked = 1",
    "DELETE FROM pending_sent WHERE account NOT IN (SELECT id FROM account)",
};

}  // namespace

Result<Store> store_open(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout) {
  const std::string path = file.string();
  // c_str() would end at the first NUL, and SQLite would open a file of a shorter name.
  if (path.find('\0') != std::string::npos)
    return fail("nul byte found in provided data at position: " + std::to_string(path.find('\0')));

  sqlite3* raw = nullptr;
  // With NOMUTEX the connection does no locking of its own, so two threads must not use it at
  // once. URI lets a path that starts with "file:" carry open options.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  auto db = std::make_unique<Store::Db>();
  // A failed open usually still yields a handle, which has to be closed and holds the error text.
  // The Db therefore adopts it before rc is checked; raw is null only when SQLite could not
  // allocate one.
  db->handle.reset(raw);
  if (rc != SQLITE_OK) return fail(raw ? sql::error_of(raw) : sqlite3_errstr(rc));
  sqlite3* h = db->get();

  // Set before the statements below, which may meet another connection's lock: with 5000 they can
  // wait about five seconds instead of failing at once. Zero or less turns the waiting off.
  if (sqlite3_busy_timeout(h, static_cast<int>(busy_timeout.count())) != SQLITE_OK)
    return fail(sql::error_of(h));
  if (auto s = sql::exec(h, "PRAGMA journal_mode = WAL"); !s) return fail(s.error());
  // This setting belongs to the connection and not to the file, unlike WAL mode, so each open has
  // to make it again.
  if (auto s = sql::exec(h, "PRAGMA foreign_keys = ON"); !s) return fail(s.error());
  if (auto s = sql::exec(h, schema); !s) return fail(s.error());
  for (const char* fixup : fixups)
    if (auto s = sql::exec(h, fixup); !s) return fail(s.error());
  return Store(std::move(db));
}

// If body fails, tx goes out of scope uncommitted and its destructor rolls back what body wrote
// through this store. Body must not begin a transaction itself, as SQLite does not nest BEGIN.
Status store_in_transaction(Store& store, const std::function<Status()>& body) {
  PELGO_LET(tx, sql::Transaction::begin(store.db()));
  PELGO_CHECK(body());
  return tx.commit();
}

Result<StoreVersion> store_version(Store& store) {
  Store::Db& h = store.db();
  PELGO_LET(s, sql::Statement::prepare(h, "PRAGMA data_version"));
  PELGO_LET(row, s.step());
  if (!row) return fail("PRAGMA data_version gave no row");
  PELGO_LET(others, s.integer(0));
  // Both numbers are needed: data_version moves when another connection commits but not for this
  // one's own writes, which the change count covers. Updating 3 rows here takes own_changes from
  // 10 to 13 and leaves others_commits alone. Compare versions only when they come from the same
  // connection.
  return StoreVersion{.own_changes = sqlite3_total_changes64(h), .others_commits = others};
}

// Lowers the level to NORMAL for this object's lifetime. In WAL mode commits then skip their sync,
// so a power cut can lose the latest ones. Failures are silent: the writes go on at the old level
// and restore_ stays empty. At FULL (2), restore_ becomes 2 and the destructor sets 2 again; at 0
// or 1 nothing changes.
RefetchableWrites::RefetchableWrites(Store& store) : store_(store) {
  Store::Db& h = store_.db();
  Result<std::int64_t> level = fail("");
  {
    // The block ends the reading statement, still standing on its row, before the level is
    // changed.
    auto s = sql::Statement::prepare(h, "PRAGMA synchronous");
    if (!s) return;
    auto row = s->step();
    if (!row || !*row) return;
    level = s->integer(0);
  }
  // NORMAL (1) still syncs at each checkpoint, so the file is never torn.
  if (!level || *level <= 1) return;
  // Kept statements, not sql::exec: that would parse the text on each of
  // the pass's many folders.
  if (sql::run(h, "PRAGMA synchronous = NORMAL")) restore_ = *level;
}

RefetchableWrites::~RefetchableWrites() {
  // Empty when the constructor changed nothing, so a level that was already low is not touched.
  if (!restore_) return;
  // Setting the level only records it on the connection; it cannot fail
  // outside a transaction.
  (void)sql::run(store_.db(), "PRAGMA synchronous = " + std::to_string(*restore_));
}

}  // namespace pelgo
