#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "store/list_joins.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/try.h"
#include "util/utf8.h"

namespace pelgo {

namespace {

// The message queries are joined from these pieces. Values only ever
// reach them as positional parameters.
// The message's own columns, then where it is listed.
#define PELGO_MESSAGE_OWN_COLUMNS                                                            \
  "m.folder, m.uid, m.account, m.message_id, m.from_json, m.to_json, m.cc_json, m.subject, " \
  "m.preview, m.date, m.seen, m.flagged, m.answered, m.draft, m.list, m.attachments, m.labels"
constexpr std::string_view own_columns = PELGO_MESSAGE_OWN_COLUMNS;
constexpr std::string_view message_columns = PELGO_MESSAGE_OWN_COLUMNS ", f.role, f.path, s.until";
#undef PELGO_MESSAGE_OWN_COLUMNS
constexpr std::string_view move_joins =
    "FROM message m "
    "LEFT JOIN pending_move pm ON pm.folder = m.folder AND pm.uid = m.uid "
    "LEFT JOIN folder d ON d.account = pm.account AND d.path = pm.dest";
constexpr std::string_view shown_folder = "(CASE WHEN pm.dest IS NULL THEN m.folder ELSE d.id END)";
constexpr std::string_view snooze_join =
    "LEFT JOIN snooze s ON s.account = m.account AND "
    "s.key = COALESCE(m.message_id, m.account || ':' || m.folder || ':' || m.uid)";

std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view p : pieces) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Unreadable stored JSON never fails a row: it reads as empty.
Person person_or_empty(const std::string& text) {
  auto p = person_from_json(text);
  return p ? std::move(*p) : Person{};
}

std::vector<Person> people_or_empty(const std::string& text) {
  auto p = people_from_json(text);
  return p ? std::move(*p) : std::vector<Person>{};
}

std::vector<std::string> strings_or_empty(const std::string& text) {
  auto s = strings_from_json(text);
  return s ? std::move(*s) : std::vector<std::string>{};
}

Result<bool> flag(const sql::Statement& row, int column) {
  auto v = row.integer(column);
  if (!v) return fail(v.error());
  return *v != 0;
}

// A stored JSON text is taken as it is when it is in the written form;
// anything else (rows damaged on disk, or written otherwise) is repaired
// and read as the readers read it.
void read_listed(ListedJson<Person>& out, std::string_view stored) {
  if ((out.as_written = person_json_as_written(stored))) out.text = stored;
  else out.record = person_or_empty(utf8_repair(stored));
}

void read_listed(ListedJson<std::vector<Person>>& out, std::string_view stored) {
  if ((out.as_written = people_json_as_written(stored))) out.text = stored;
  else out.record = people_or_empty(utf8_repair(stored));
}

void read_listed(ListedJson<std::vector<std::string>>& out, std::string_view stored) {
  if ((out.as_written = strings_json_as_written(stored))) out.text = stored;
  else out.record = strings_or_empty(utf8_repair(stored));
}

// The message's own seventeen columns, in their order; a column of another
// type fails the row with the engine's words.
Status read_message_columns(const sql::Statement& row, ListedMessage& m) {
  std::int64_t folder = 0;
  std::int64_t uid = 0;
  std::string_view from, to, cc, labels;
  PELGO_TRY(folder, row.integer(0));
  PELGO_TRY(uid, row.integer(1));
  PELGO_TRY(m.account, row.bytes(2));
  PELGO_TRY(m.message_id, row.optional_bytes(3));
  PELGO_TRY(from, row.bytes(4));
  PELGO_TRY(to, row.bytes(5));
  PELGO_TRY(cc, row.bytes(6));
  PELGO_TRY(m.subject, row.bytes(7));
  PELGO_TRY(m.preview, row.bytes(8));
  PELGO_TRY(m.date, row.integer(9));
  PELGO_TRY(m.seen, flag(row, 10));
  PELGO_TRY(m.flagged, flag(row, 11));
  PELGO_TRY(m.answered, flag(row, 12));
  PELGO_TRY(m.draft, flag(row, 13));
  PELGO_TRY(m.list, flag(row, 14));
  std::int64_t attachments = 0;
  PELGO_TRY(attachments, row.integer(15));
  PELGO_TRY(labels, row.bytes(16));
  m.folder_id = folder;
  m.uid = static_cast<std::uint32_t>(uid);
  m.attachments = static_cast<std::uint32_t>(attachments);
  read_listed(m.from, from);
  read_listed(m.to, to);
  read_listed(m.cc, cc);
  read_listed(m.labels, labels);
  return {};
}

// One row of the twenty columns: the message's, then where it is listed.
Status read_listed_row(const sql::Statement& row, ListedMessage& m) {
  PELGO_CHECK(read_message_columns(row, m));
  PELGO_TRY(m.role, row.optional_bytes(17));
  PELGO_TRY(m.folder, row.bytes(18));
  PELGO_TRY(m.snoozed_until, row.optional_integer(19));
  return {};
}

template <class Record, class Read>
Record listed_record(const ListedJson<Record>& j, Read read) {
  if (!j.as_written) return j.record;
  auto r = read(j.text);
  return r ? std::move(*r) : Record{};
}

Result<MessageSummary> read_message_row(const sql::Statement& row) {
  ListedMessage listed;
  PELGO_CHECK(read_listed_row(row, listed));
  return listed_summary(listed);
}

Result<RemoteFlags> read_flags(const sql::Statement& row, int first) {
  RemoteFlags f;
  std::string_view labels;
  PELGO_TRY(f.seen, flag(row, first));
  PELGO_TRY(f.flagged, flag(row, first + 1));
  PELGO_TRY(f.answered, flag(row, first + 2));
  PELGO_TRY(f.draft, flag(row, first + 3));
  PELGO_TRY(labels, row.bytes(first + 4));
  // Most messages have none: nothing to parse.
  if (labels != "[]") f.labels = strings_or_empty(utf8_repair(labels));
  return f;
}

// Decimal digits with an optional leading "+"; from_chars itself takes a
// "-" only for signed types.
template <class Int>
std::optional<Int> decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  Int value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// One distinct stored account value, as the engine holds it: a text, or
// the bytes of a blob another program wrote there.
struct StoredAccountKey {
  std::string bytes;
  bool blob = false;
};

// The distinct accounts of the stored messages, one index seek each.
Result<std::vector<StoredAccountKey>> message_accounts(Store::Db& db) {
  PELGO_LET(s, sql::Statement::prepare(
                   db,
                   "WITH RECURSIVE a(id) AS (SELECT (SELECT MIN(account) FROM message) "
                   "UNION ALL SELECT (SELECT MIN(account) FROM message WHERE account > a.id) "
                   "FROM a WHERE a.id IS NOT NULL) SELECT id FROM a WHERE id IS NOT NULL"));
  std::vector<StoredAccountKey> out;
  for (;;) {
    PELGO_LET(more, s.step());
    if (!more) return out;
    // The stored bytes as they are, and their type: a text and a blob of
    // the same bytes are two values, each matching only its own rows.
    const bool blob = sqlite3_column_type(s.get(), 0) == SQLITE_BLOB;
    const auto* data = static_cast<const char*>(sqlite3_column_blob(s.get(), 0));
    out.push_back({std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0))), blob});
  }
}

// A date column as the engine orders it: NULL, then numbers by value, then
// texts, then blobs, each by bytes. The merge below must not fail on a row
// it does not return, so the date is read as any value here.
struct SortKey {
  int rank = 0;  // 0 NULL, 1 number, 2 text, 3 blob
  std::int64_t integer = 0;
  long double real = 0;
  bool is_real = false;
  std::string bytes;
};

SortKey sort_key(const sql::Statement& row, int column) {
  sqlite3_stmt* s = row.get();
  SortKey k;
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_NULL: break;
    case SQLITE_INTEGER:
      k.rank = 1;
      k.integer = sqlite3_column_int64(s, column);
      break;
    case SQLITE_FLOAT:
      k.rank = 1;
      k.is_real = true;
      k.real = sqlite3_column_double(s, column);
      break;
    default: {
      k.rank = sqlite3_column_type(s, column) == SQLITE_TEXT ? 2 : 3;
      const auto* data = static_cast<const char*>(sqlite3_column_blob(s, column));
      k.bytes.assign(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
    }
  }
  return k;
}

bool later(const SortKey& a, const SortKey& b) {
  if (a.rank != b.rank) return a.rank > b.rank;
  if (a.rank == 1) {
    if (!a.is_real && !b.is_real) return a.integer > b.integer;
    const long double x = a.is_real ? a.real : static_cast<long double>(a.integer);
    const long double y = b.is_real ? b.real : static_cast<long double>(b.integer);
    return x > y;
  }
  return a.bytes > b.bytes;
}

// Runs `text` (the account as ?1, the date as column `date_column`, newest
// first) once per account and hands `take` the rows of all of them, newest
// first, until `limit` were taken. One query over all accounts would build
// a sort record of every message before it keeps the newest; per account,
// the (account, date) index yields rows newest first and each query stops
// where the merge stops. Only rows taken are read, so a damaged row past
// the limit fails nothing, as with the single query. `keep` may pass over
// a row as a join would; `take` is told each row's account by its place
// in `accounts`.
struct KeepEvery {
  Result<bool> operator()(std::size_t, const sql::Statement&) const { return true; }
};

template <class Bind, class Take, class Keep = KeepEvery>
Status merge_newest_first(Store::Db& db, const std::vector<StoredAccountKey>& accounts, const std::string& text,
                          int date_column, std::uint32_t limit, const Bind& bind, const Take& take,
                          const Keep& keep = {}) {
  struct Stream {
    sql::Statement rows;
    std::size_t account = 0;
    bool live = false;
    SortKey date;
  };
  auto advance = [date_column, &keep](Stream& s) -> Status {
    for (;;) {
      PELGO_TRY(s.live, s.rows.step());
      if (!s.live) return {};
      bool kept = false;
      PELGO_TRY(kept, keep(s.account, s.rows));
      if (kept) break;
    }
    s.date = sort_key(s.rows, date_column);
    return {};
  };
  if (limit == 0) return {};
  std::vector<Stream> streams;
  streams.reserve(accounts.size());
  for (const StoredAccountKey& account : accounts) {
    PELGO_LET(rows, sql::Statement::prepare(db, text));
    PELGO_CHECK(account.blob ? rows.bind_blob(1, account.bytes) : rows.bind(1, account.bytes));
    PELGO_CHECK(bind(rows));
    streams.push_back({std::move(rows), streams.size()});
    PELGO_CHECK(advance(streams.back()));
  }
  for (std::uint32_t taken = 0; taken < limit;) {
    Stream* newest = nullptr;
    for (Stream& s : streams)
      if (s.live && (!newest || later(s.date, newest->date))) newest = &s;
    if (!newest) break;
    PELGO_CHECK(take(newest->account, newest->rows));
    if (++taken == limit) break;
    PELGO_CHECK(advance(*newest));
  }
  return {};
}

}  // namespace

std::optional<MessageKeyParts> parse_message_key(std::string_view id) {
  const auto last = id.rfind(':');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto second = id.rfind(':', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto uid = decimal<std::uint32_t>(id.substr(last + 1));
  auto folder = decimal<std::int64_t>(id.substr(second + 1, last - second - 1));
  if (!uid || !folder) return std::nullopt;
  return MessageKeyParts{std::string(id.substr(0, second)), *folder, *uid};
}

std::string make_message_key(std::string_view account, std::int64_t folder, std::uint32_t uid) {
  std::string id(account);
  id += ':';
  id += std::to_string(folder);
  id += ':';
  id += std::to_string(uid);
  return id;
}

MessageSummary listed_summary(const ListedMessage& row) {
  auto optional = [](const std::optional<std::string_view>& v, bool repair) {
    if (!v) return std::optional<std::string>();
    return std::optional<std::string>(repair ? utf8_repair(*v) : std::string(*v));
  };
  MessageSummary m;
  m.id = make_message_key(row.account, row.folder_id, row.uid);
  m.account = row.account;
  m.role = optional(row.role, true);
  m.folder = row.folder;
  m.from = listed_record(row.from, person_from_json);
  m.to = listed_record(row.to, people_from_json);
  m.cc = listed_record(row.cc, people_from_json);
  m.subject = utf8_repair(row.subject);
  m.preview = utf8_repair(row.preview);
  m.date = row.date;
  m.seen = row.seen;
  m.flagged = row.flagged;
  m.answered = row.answered;
  m.draft = row.draft;
  m.attachments = row.attachments;
  m.list = row.list;
  m.labels = listed_record(row.labels, strings_from_json);
  m.snoozed_until = row.snoozed_until;
  m.message_id = optional(row.message_id, false);  // a key: the bytes as stored
  return m;
}

namespace {

constexpr std::string_view insert_message_text =
    "INSERT INTO message (folder, uid, account, message_id, from_json, to_json, "
    "cc_json, subject, preview, date, seen, flagged, answered, draft, list, "
    "attachments, labels, size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) ON CONFLICT(folder, uid) DO UPDATE SET "
    "seen = excluded.seen, flagged = excluded.flagged, answered = excluded.answered, "
    "draft = excluded.draft, labels = excluded.labels";

constexpr std::string_view set_flags_text =
    "UPDATE message SET seen = ?3, flagged = ?4, answered = ?5, draft = ?6, labels = ?7 "
    "WHERE folder = ?1 AND uid = ?2";

// Runs a statement prepared from insert_message_text again for one message.
Status insert_message_row(sql::Statement& s, std::int64_t folder, std::uint32_t uid, const MessageSummary& m,
                          std::uint32_t size) {
  s.reset();
  PELGO_CHECK(s.bind_all(folder, uid, m.account, m.message_id, person_to_json(m.from), people_json(m.to),
                         people_json(m.cc), m.subject, m.preview, m.date, m.seen, m.flagged, m.answered, m.draft,
                         m.list, m.attachments, strings_json(m.labels), size));
  return s.run();
}

Status set_flags_row(sql::Statement& s, std::int64_t folder, std::uint32_t uid, const RemoteFlags& f) {
  s.reset();
  PELGO_CHECK(s.bind_all(folder, uid, f.seen, f.flagged, f.answered, f.draft, strings_json(f.labels)));
  return s.run();
}

}  // namespace

Status store_insert_message(Store& store, std::int64_t folder, std::uint32_t uid,
                            const MessageSummary& m, std::uint32_t size) {
  PELGO_LET(s, sql::Statement::prepare(store.db(), insert_message_text));
  return insert_message_row(s, folder, uid, m, size);
}

namespace {

// The list's statement, run once per account, and its parameters past the
// account. With the joins in memory, `own` reads the account's messages
// alone (their rowid last) and `joins` joins one of them by its rowid,
// with the same parameters past it.
struct ListQuery {
  std::vector<StoredAccountKey> accounts;
  std::string text;
  std::string own;
  std::string joins;
};

constexpr int own_rowid_column = 17;

Result<ListQuery> list_query(Store::Db& db, const Scope& scope, std::uint32_t limit) {
  ListQuery q;
  if (scope.accounts) {
    std::vector<std::string> ids = *scope.accounts;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (std::string& id : ids) q.accounts.push_back({std::move(id)});
  } else {
    PELGO_TRY(q.accounts, message_accounts(db));
  }
  std::string scoped;
  int next = 2;
  if (scope.role) scoped += " AND f.role = ?" + std::to_string(next++);
  if (scope.folder) scoped += " AND f.path = ?" + std::to_string(next++);
  q.text = joined({"SELECT", message_columns, move_joins, "JOIN folder f ON f.id =", shown_folder, snooze_join,
                   "WHERE m.account = ?1"}) +
           scoped + " ORDER BY m.date DESC LIMIT " + std::to_string(limit);
  // The same index, in the same order: ties stay in the engine's order.
  q.own = joined({"SELECT", own_columns, ", m.rowid FROM message m WHERE m.account = ?1 ORDER BY m.date DESC"});
  q.joins = joined({"SELECT f.role, f.path, s.until", move_joins, "JOIN folder f ON f.id =", shown_folder,
                    snooze_join, "WHERE m.rowid = ?1"}) +
            scoped;
  return q;
}

Status bind_scope(sql::Statement& rows, const Scope& scope) {
  int index = 2;
  if (scope.role) PELGO_CHECK(rows.bind(index++, *scope.role));
  if (scope.folder) PELGO_CHECK(rows.bind(index++, *scope.folder));
  return {};
}

constexpr int list_date_column = 9;

// One account's rows placed by the joins in memory; a row they cannot
// place is joined by the engine, its answer kept here.
struct Placing {
  ListJoins::Place place;
  std::optional<sql::Statement> ask;
  std::string role, path, scratch;

  // Whether the row is listed; `place` then says where.
  Result<bool> row(Store::Db& db, const ListQuery& q, const Scope& scope, const ListJoins& joins,
                   const sql::Statement& rows) {
    switch (joins.place(rows, scope, place, scratch)) {
      case ListJoins::Found::shown: return true;
      case ListJoins::Found::hidden: return false;
      case ListJoins::Found::unsure: break;
    }
    if (!ask) {
      PELGO_LET(s, sql::Statement::prepare(db, q.joins));
      ask.emplace(std::move(s));
    }
    ask->reset();
    PELGO_CHECK(ask->bind(1, sqlite3_column_int64(rows.get(), own_rowid_column)));
    PELGO_CHECK(bind_scope(*ask, scope));
    PELGO_LET(found, ask->step());
    if (!found) return false;
    std::optional<std::string_view> r;
    std::string_view p;
    PELGO_TRY(r, ask->optional_bytes(0));
    PELGO_TRY(p, ask->bytes(1));
    PELGO_TRY(place.snoozed_until, ask->optional_integer(2));
    role = r.value_or("");
    path = p;
    place.role = r ? std::optional<std::string_view>(role) : std::nullopt;
    place.path = path;
    ask->reset();
    return true;
  }

  void into(ListedMessage& m) const {
    m.role = place.role;
    m.folder = place.path;
    m.snoozed_until = place.snoozed_until;
  }
};

// ---- The accounts read side by side ------------------------------------
//
// Each account's statement runs on a read-only connection and a thread of
// its own, which reads its rows ahead of the merge and writes each one out
// as it comes; the merge, on the calling thread, takes them newest first
// as merge_newest_first would and only copies their texts. What a row or a
// step past it does wrong is kept with it and counts only once the merge
// reaches it, so that the outcome is the one of reading row after row.

// One thread's sleep until another's count reaches a mark, on a futex of
// its own: the waiter blocks in the kernel, and the other side makes a
// call only when the mark is reached while someone sleeps.
class Gate {
 public:
  static constexpr std::size_t none = SIZE_MAX;

  // Returns once ready() holds. Asleep, it asks to be woken once the
  // count reaches `mark`, or at wake().
  template <class Ready>
  void sleep_until(std::size_t mark, const Ready& ready) {
    for (;;) {
      const std::uint32_t seen = word_.load();
      // Both sides write their part, then read the other's, in one order
      // for both (seq_cst): one of the two always sees the other.
      want_.store(mark);
      if (ready()) {
        want_.store(none);
        return;
      }
      syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
  }
  // The count is now `count`.
  void reached(std::size_t count) {
    if (count >= want_.load()) wake();
  }
  void wake() {
    if (want_.exchange(none) == none) return;
    word_.fetch_add(1);
    syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

 private:
  std::atomic<std::uint32_t> word_{0};
  std::atomic<std::size_t> want_{none};
  static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free);
};

// One row read ahead.
struct AheadRow {
  SortKey date;
  const char* text = nullptr;  // in its reader's blocks
  std::size_t size = 0;
  std::string error;          // reading the row failed: taking it fails so
  std::exception_ptr fault;   // writing it threw: taking it throws so
};

// One account's reader. Its rows are published in order; past `published`
// nothing is the merge's to look at, and once `ended` no row follows.
struct Ahead {
  // A reader that has this many rows waiting for the merge pauses: an
  // account whose mail is older than the others' reads little past what
  // the list takes.
  static constexpr std::size_t most_ahead = 512;
  // A sleeper is woken only once this many rows can be taken (or made):
  // a row comes every few microseconds, a wake-up costs several.
  static constexpr std::size_t batch = 64;
  static constexpr std::size_t chunk = 256;
  static constexpr std::size_t block = std::size_t{256} << 10;

  Ahead(sql::Statement rows, std::uint32_t limit)
      : rows(std::move(rows)), chunks(std::make_unique<std::unique_ptr<AheadRow[]>[]>(limit / chunk + 1)) {}

  // With the joins in memory: the rows are the messages' own, placed here.
  struct Joined {
    Store::Db* db;  // the reader's connection
    const ListQuery* query;
    const Scope* scope;
    const ListJoins* joins;
    Placing placing;
  };
  std::optional<Joined> joined;

  sql::Statement rows;  // stepped to its first row before the thread starts
  std::unique_ptr<std::unique_ptr<AheadRow[]>[]> chunks;
  std::vector<std::unique_ptr<char[]>> blocks;  // the reader's own
  std::size_t block_used = block;
  std::string end_error;  // the step past the last row failed; set before `ended`
  std::thread thread;

  alignas(64) std::atomic<std::size_t> published{0};
  std::atomic<bool> ended{false};
  Gate merge_gate;  // the merge waits here for the reader's rows
  alignas(64) std::atomic<std::size_t> merged{0};  // rows the merge has moved past
  Gate reader_gate;  // the reader waits here for the merge

  AheadRow& row(std::size_t p) const { return chunks[p / chunk][p % chunk]; }

  const char* keep(std::string_view text) {
    if (text.size() > block - block_used) {
      blocks.push_back(std::make_unique_for_overwrite<char[]>(std::max(block, text.size())));
      block_used = 0;
    }
    char* at = blocks.back().get() + block_used;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    block_used += text.size();
    return at;
  }
};

class SideBySide {
 public:
  explicit SideBySide(std::vector<std::unique_ptr<Ahead>> aheads) : aheads_(std::move(aheads)) {}
  SideBySide(const SideBySide&) = delete;
  SideBySide& operator=(const SideBySide&) = delete;
  ~SideBySide() { stop(); }

  // False when a thread could not start; those started are stopped again.
  bool start(const std::function<void(const ListedMessage&, std::string&)>& write) {
    try {
      for (auto& a : aheads_)
        a->thread = std::thread([this, ahead = a.get(), &write] { read(*ahead, write); });
    } catch (const std::system_error&) {
      stop();
      return false;
    }
    return true;
  }

  // The merge: the rows newest first, each account's in its order, ties
  // to the account first in order, as merge_newest_first takes them.
  Status merge(std::uint32_t limit, std::string_view separator, std::string& text, std::uint32_t& taken) {
    struct Live {
      Ahead* ahead;
      std::size_t at = 0;
      const AheadRow* row = nullptr;
    };
    std::vector<Live> live;
    for (auto& a : aheads_) {
      Live l{a.get()};
      PELGO_CHECK(next(l.ahead, 0, l.row));
      if (l.row) live.push_back(l);
    }
    for (taken = 0; taken < limit;) {
      Live* newest = nullptr;
      for (Live& l : live)
        if (l.row && (!newest || later(l.row->date, newest->row->date))) newest = &l;
      if (!newest) break;
      if (!newest->row->error.empty()) return fail(newest->row->error);
      if (newest->row->fault) {
        stop();
        std::rethrow_exception(newest->row->fault);
      }
      if (taken) text += separator;
      text.append(newest->row->text, newest->row->size);
      if (++taken == limit) break;
      newest->ahead->merged.store(++newest->at);
      newest->ahead->reader_gate.reached(newest->at);
      PELGO_CHECK(next(newest->ahead, newest->at, newest->row));
    }
    return {};
  }

  // Stops the readers, waits for them, and leaves each statement done.
  void stop() {
    stopping_.store(true);
    for (auto& a : aheads_) a->reader_gate.wake();
    for (auto& a : aheads_)
      if (a->thread.joinable()) a->thread.join();
    for (auto& a : aheads_) a->rows.reset();
  }

 private:
  // Row `p` of the account once read, or null once its rows have ended.
  Status next(Ahead* a, std::size_t p, const AheadRow*& row) {
    if (a->published.load() <= p)
      a->merge_gate.sleep_until(p + Ahead::batch, [&] { return a->published.load() > p || a->ended.load(); });
    if (a->published.load() > p) {
      row = &a->row(p);
      return {};
    }
    row = nullptr;
    if (!a->end_error.empty()) return fail(a->end_error);
    return {};
  }

  void read(Ahead& a, const std::function<void(const ListedMessage&, std::string&)>& write) {
    pthread_setname_np(pthread_self(), "list-reader");
    std::string scratch;
    for (std::size_t p = 0;; ++p) {
      if (p >= a.merged.load() + Ahead::most_ahead)
        a.reader_gate.sleep_until(p + Ahead::batch - Ahead::most_ahead, [&] {
          return stopping_.load() || p < a.merged.load() + Ahead::most_ahead;
        });
      if (stopping_.load()) break;
      if (a.joined && !next_listed(a)) break;
      if (p % Ahead::chunk == 0) a.chunks[p / Ahead::chunk] = std::make_unique<AheadRow[]>(Ahead::chunk);
      AheadRow& r = a.row(p);
      r.date = sort_key(a.rows, list_date_column);
      ListedMessage m;
      auto read = a.joined ? read_message_columns(a.rows, m) : read_listed_row(a.rows, m);
      if (a.joined) a.joined->placing.into(m);
      if (!read) {
        r.error = std::move(read.error());
        publish(a, p + 1);
        break;
      }
      scratch.clear();
      try {
        write(m, scratch);
      } catch (...) {
        r.fault = std::current_exception();
        publish(a, p + 1);
        break;
      }
      r.text = a.keep(scratch);
      r.size = scratch.size();
      publish(a, p + 1);
      auto more = a.rows.step();
      if (!more) {
        a.end_error = std::move(more.error());
        break;
      }
      if (!*more) break;
    }
    a.ended.store(true);
    a.merge_gate.wake();
  }

  // Passes over the rows the list leaves out, to the next listed one;
  // false once there is none. A failure counts as a step's would.
  static bool next_listed(Ahead& a) {
    Ahead::Joined& j = *a.joined;
    for (;;) {
      auto listed = j.placing.row(*j.db, *j.query, *j.scope, *j.joins, a.rows);
      if (!listed) {
        a.end_error = std::move(listed.error());
        return false;
      }
      if (*listed) return true;
      auto more = a.rows.step();
      if (!more) a.end_error = std::move(more.error());
      if (!more || !*more) return false;
    }
  }

  static void publish(Ahead& a, std::size_t rows) {
    a.published.store(rows);
    a.merge_gate.reached(rows);
  }

  std::vector<std::unique_ptr<Ahead>> aheads_;
  std::atomic<bool> stopping_{false};
};

// The file's count of other connections' commits.
Result<std::int64_t> others_commits(Store::Db& db) {
  PELGO_LET(s, sql::Statement::prepare(db, "PRAGMA data_version"));
  PELGO_LET(row, s.step());
  if (!row) return fail("PRAGMA data_version gave no row");
  return s.integer(0);
}

// A read-only connection to the store's file, kept for the next list.
Store::Db* reader(Store::Db& db, std::size_t i) {
  while (db.readers.size() <= i) {
    const char* file = sqlite3_db_filename(db.get(), "main");
    if (!file || !*file) return nullptr;  // a store in memory has no file to share
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file, &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    auto r = std::make_unique<Store::Db>();
    r->handle.reset(raw);
    if (rc != SQLITE_OK || sqlite3_busy_timeout(raw, static_cast<int>(store_busy_timeout.count())) != SQLITE_OK)
      return nullptr;
    db.readers.push_back(std::move(r));
  }
  return db.readers[i].get();
}

unsigned processors(const Store::Db& db) {
  if (db.processors) return db.processors;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// Whether to read the accounts side by side. With a processor for each
// reader and the merge that pays where they are free, but on a busy
// machine the threads wait for each other's turns. So the list reads
// whichever way was the faster per row lately, and now and then the
// other way, since the load changes.
bool side_by_side_first(Store::Db& db, std::size_t accounts) {
  if (accounts < 2 || processors(db) <= accounts) return false;
  if (db.processors) return true;  // the caller's count holds
  auto& pace = db.list_pace;
  // Until each way has been timed a few times, they take turns.
  if (!pace.side_by_side.known() || !pace.in_turn.known()) return pace.side_by_side.count <= pace.in_turn.count;
  const bool faster = pace.side_by_side.median() < pace.in_turn.median();
  return ++pace.lists % Store::Db::ListPace::retry == 0 ? !faster : faster;
}

// The list read side by side; nullopt when it cannot be, and the rows are
// then to be read one after another.
std::optional<Status> write_side_by_side(Store::Db& db, const ListQuery& q, const Scope& scope, std::uint32_t limit,
                                         const std::function<void(const ListedMessage&, std::string&)>& write,
                                         std::string_view separator, std::string& text, std::uint32_t& taken) {
  // Other connections do not see what an open transaction wrote.
  if (limit == 0 || !sqlite3_get_autocommit(db.get())) return std::nullopt;
  auto before = others_commits(db);
  if (!before) return std::nullopt;
  auto joins = ListJoins::load(db, limit);
  if (!joins) return std::nullopt;
  std::vector<std::unique_ptr<Ahead>> aheads;
  bool any = false;
  for (std::size_t i = 0; i < q.accounts.size(); ++i) {
    Store::Db* r = reader(db, i);
    if (!r) return std::nullopt;
    auto rows = sql::Statement::prepare(*r, *joins ? q.own : q.text);
    if (!rows) return std::nullopt;
    const StoredAccountKey& account = q.accounts[i];
    if (auto bound = account.blob ? rows->bind_blob(1, account.bytes) : rows->bind(1, account.bytes); !bound)
      return Status(fail(bound.error()));
    if (!*joins)
      if (auto bound = bind_scope(*rows, scope); !bound) return Status(fail(bound.error()));
    // The first step takes the connection's view of the file.
    auto first = rows->step();
    if (!first) return Status(fail(first.error()));
    if (!*first) continue;
    any = true;
    aheads.push_back(std::make_unique<Ahead>(std::move(*rows), limit));
    if (*joins) aheads.back()->joined.emplace(Ahead::Joined{r, &q, &scope, &**joins, {}});
  }
  if (!any) return Status();
  // Every view is the same one only if no other connection committed while
  // they were taken.
  auto after = others_commits(db);
  if (!after || *after != *before) return std::nullopt;
  SideBySide readers(std::move(aheads));
  if (!readers.start(write)) return std::nullopt;
  Status merged = readers.merge(limit, separator, text, taken);
  readers.stop();
  return merged;
}

// The list's rows as the engine joins them, one after another.
Status each_joined_by_engine(Store::Db& db, const ListQuery& q, const Scope& scope, std::uint32_t limit,
                             const std::function<void(const ListedMessage&)>& take) {
  return merge_newest_first(
      db, q.accounts, q.text, list_date_column, limit,
      [&](sql::Statement& rows) { return bind_scope(rows, scope); },
      [&](std::size_t, sql::Statement& rows) -> Status {
        ListedMessage m;
        PELGO_CHECK(read_listed_row(rows, m));
        take(m);
        return {};
      });
}

// One read transaction for the list's statements, where none is open: the
// joins read first and the rows after see one state of the file.
class ReadTogether {
 public:
  explicit ReadTogether(Store::Db& db) : db_(db) {
    began_ = sqlite3_get_autocommit(db.get()) && sql::exec(db.get(), "BEGIN");
  }
  ReadTogether(const ReadTogether&) = delete;
  ReadTogether& operator=(const ReadTogether&) = delete;
  ~ReadTogether() {
    if (began_) (void)sql::exec(db_.get(), "COMMIT");
  }

 private:
  Store::Db& db_;
  bool began_ = false;
};

}  // namespace

Status store_each_listed_message(Store& store, const Scope& scope, std::uint32_t limit,
                                 const std::function<void(const ListedMessage&)>& take) {
  if (scope.accounts && scope.accounts->empty()) return {};
  Store::Db& db = store.db();
  PELGO_LET(q, list_query(db, scope, limit));
  return each_joined_by_engine(db, q, scope, limit, take);
}

Status store_write_listed_messages(Store& store, const Scope& scope, std::uint32_t limit,
                                   const std::function<void(const ListedMessage&, std::string&)>& write,
                                   std::string_view separator, std::string& text) {
  if (scope.accounts && scope.accounts->empty()) return {};
  Store::Db& db = store.db();
  PELGO_LET(q, list_query(db, scope, limit));
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t taken = 0;
  if (side_by_side_first(db, q.accounts.size())) {
    // Readers opened for this list start with nothing cached: not its pace.
    const bool warm = db.readers.size() >= q.accounts.size();
    if (auto done = write_side_by_side(db, q, scope, limit, write, separator, text, taken)) {
      if (*done && warm) db.list_pace.took(db.list_pace.side_by_side, taken, start);
      return std::move(*done);
    }
  }
  const auto take = [&](const ListedMessage& m) {
    if (taken++) text += separator;
    write(m, text);
  };
  {
    const ReadTogether together(db);
    PELGO_LET(joins, ListJoins::load(db, limit));
    if (joins) {
      std::vector<Placing> placing(q.accounts.size());
      PELGO_CHECK(merge_newest_first(
          db, q.accounts, q.own, list_date_column, limit, [](sql::Statement&) -> Status { return {}; },
          [&](std::size_t account, sql::Statement& rows) -> Status {
            ListedMessage m;
            PELGO_CHECK(read_message_columns(rows, m));
            placing[account].into(m);
            take(m);
            return {};
          },
          [&](std::size_t account, const sql::Statement& rows) {
            return placing[account].row(db, q, scope, *joins, rows);
          }));
    } else {
      PELGO_CHECK(each_joined_by_engine(db, q, scope, limit, take));
    }
  }
  if (q.accounts.size() >= 2) db.list_pace.took(db.list_pace.in_turn, taken, start);
  return {};
}

Result<std::vector<MessageSummary>> store_list_messages(Store& store, const Scope& scope,
                                                        std::uint32_t limit) {
  std::vector<MessageSummary> out;
  PELGO_CHECK(store_each_listed_message(store, scope, limit,
                                        [&](const ListedMessage& m) { out.push_back(listed_summary(m)); }));
  return out;
}

Result<std::optional<MessageSummary>> store_message_by_id(Store& store, std::string_view id) {
  const auto parts = parse_message_key(id);
  if (!parts) return std::optional<MessageSummary>();
  // Unlike the list, a move to a folder that is gone shows the message in
  // its own folder rather than hiding it.
  PELGO_LET(s, sql::query(store.db(),
                          joined({"SELECT", message_columns, move_joins,
                                  "JOIN folder f ON f.id = COALESCE(d.id, m.folder)", snooze_join,
                                  "WHERE m.folder = ?1 AND m.uid = ?2"}),
                          parts->folder, parts->uid));
  bool found = false;
  PELGO_TRY(found, s.step());
  if (!found) return std::optional<MessageSummary>();
  MessageSummary m;
  PELGO_TRY(m, read_message_row(s));
  return std::optional<MessageSummary>(std::move(m));
}

Result<std::optional<MessageKey>> store_find_by_message_id(Store& store, std::string_view account,
                                                           std::string_view message_id,
                                                           std::int64_t folder) {
  PELGO_LET(s, sql::query(store.db(),
                          "SELECT m.folder, m.uid FROM message m "
                          "LEFT JOIN pending_move pm ON pm.folder = m.folder AND pm.uid = m.uid "
                          "WHERE m.account = ?1 AND m.message_id = ?2 "
                          "AND ((m.folder = ?3 AND pm.dest IS NULL) "
                          "OR pm.dest = (SELECT path FROM folder WHERE id = ?3)) "
                          "ORDER BY m.folder = ?3 DESC, m.uid DESC LIMIT 1",
                          account, message_id, folder));
  bool found = false;
  PELGO_TRY(found, s.step());
  if (!found) return std::optional<MessageKey>();
  std::int64_t f = 0, uid = 0;
  PELGO_TRY(f, s.integer(0));
  PELGO_TRY(uid, s.integer(1));
  return std::optional<MessageKey>(MessageKey{f, static_cast<std::uint32_t>(uid)});
}

Result<std::vector<FolderSummary>> store_folder_counts(Store& store, std::string_view account) {
  std::vector<Folder> folders;
  PELGO_TRY(folders, store_folders(store, account));
  // Grouped counts in place of one count per folder, which would scan
  // every message once per folder (the shown folder is an expression, so no
  // index serves it): what lies in each folder, less what is queued to move
  // out of it, plus what is queued to move into it.
  PELGO_LET(s, sql::query(store.db(),
                          "SELECT shown, SUM(n), SUM(u) FROM ("
                          "SELECT m.folder AS shown, COUNT(*) AS n, SUM(1 - m.seen) AS u FROM message m "
                          "WHERE m.folder IN (SELECT id FROM folder WHERE account = ?1) GROUP BY m.folder "
                          "UNION ALL "
                          "SELECT pm.folder, -COUNT(*), -SUM(1 - m.seen) FROM pending_move pm "
                          "JOIN message m ON m.folder = pm.folder AND m.uid = pm.uid "
                          "WHERE pm.folder IN (SELECT id FROM folder WHERE account = ?1) GROUP BY pm.folder "
                          "UNION ALL "
                          "SELECT d.id, COUNT(*), SUM(1 - m.seen) FROM pending_move pm "
                          "JOIN message m ON m.folder = pm.folder AND m.uid = pm.uid "
                          "JOIN folder d ON d.account = pm.account AND d.path = pm.dest "
                          "WHERE d.account = ?1 GROUP BY d.id"
                          ") GROUP BY shown",
                          account));
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> counts;
  for (;;) {
    bool more = false;
    PELGO_TRY(more, s.step());
    if (!more) break;
    std::int64_t id = 0, total = 0, unread = 0;
    PELGO_TRY(id, s.integer(0));
    PELGO_TRY(total, s.integer(1));
    PELGO_TRY(unread, s.integer(2));
    counts[id] = {total, unread};
  }
  std::vector<FolderSummary> out;
  out.reserve(folders.size());
  for (Folder& f : folders) {
    const auto c = counts.find(f.id);
    const auto [total, unread] = c == counts.end() ? std::pair<std::int64_t, std::int64_t>{} : c->second;
    out.push_back({std::move(f.role), std::move(f.name), std::move(f.path), total, unread});
  }
  return out;
}

Result<std::optional<RemoteFlags>> store_flags(Store& store, std::int64_t folder, std::uint32_t uid) {
  PELGO_LET(s, sql::query(store.db(),
                          "SELECT seen, flagged, answered, draft, labels FROM message "
                          "WHERE folder = ?1 AND uid = ?2",
                          folder, uid));
  bool found = false;
  PELGO_TRY(found, s.step());
  if (!found) return std::optional<RemoteFlags>();
  RemoteFlags f;
  PELGO_TRY(f, read_flags(s, 0));
  return std::optional<RemoteFlags>(std::move(f));
}

Status store_set_flags(Store& store, std::int64_t folder, std::uint32_t uid, const RemoteFlags& f) {
  PELGO_LET(s, sql::Statement::prepare(store.db(), set_flags_text));
  return set_flags_row(s, folder, uid, f);
}

Result<std::map<std::uint32_t, RemoteFlags>> store_folder_flags(Store& store, std::int64_t folder) {
  Store::Db& db = store.db();
  // A pass with nothing new asks again for flags that no write has
  // touched since. Inside a transaction the rows may yet be rolled back
  // to what they were, under the same version: read, never kept.
  std::optional<StoreVersion> version;
  if (sqlite3_get_autocommit(db))
    if (auto v = store_version(store)) version = *v;
  auto& kept = db.folder_flags;
  if (version) {
    if (kept.version != *version) {
      kept.folders.clear();
      kept.version = *version;
    }
    if (const auto found = kept.folders.find(folder); found != kept.folders.end()) return found->second;
  }
  PELGO_LET(s, sql::query(db,
                          "SELECT uid, seen, flagged, answered, draft, labels FROM message "
                          "WHERE folder = ?1 ORDER BY uid",
                          folder));
  std::map<std::uint32_t, RemoteFlags> out;
  for (;;) {
    bool more = false;
    PELGO_TRY(more, s.step());
    if (!more) break;
    std::int64_t uid = 0;
    PELGO_TRY(uid, s.integer(0));
    RemoteFlags f;
    PELGO_TRY(f, read_flags(s, 1));
    // In UID order each goes at the end, found at once.
    out.insert_or_assign(out.end(), static_cast<std::uint32_t>(uid), std::move(f));
  }
  if (version) {
    if (kept.folders.size() >= kept.most) kept.folders.clear();
    kept.folders.emplace(folder, out);
  }
  return out;
}

Result<std::optional<std::string>> store_raw(Store& store, std::int64_t folder, std::uint32_t uid) {
  PELGO_LET(s, sql::query(store.db(), "SELECT raw FROM message WHERE folder = ?1 AND uid = ?2",
                          folder, uid));
  bool found = false;
  PELGO_TRY(found, s.step());
  if (!found) return std::optional<std::string>();
  return s.optional_blob(0);
}

Status store_set_raw(Store& store, std::int64_t folder, std::uint32_t uid, std::string_view bytes) {
  return sql::run(store.db(), "UPDATE message SET raw = ?3 WHERE folder = ?1 AND uid = ?2",
                  folder, uid, sql::Blob{bytes});
}

namespace {

// Each message with its queued changes and invitation; the caller holds the
// transaction.
Status remove_message_rows(Store::Db& db, std::int64_t folder, std::span<const std::uint32_t> uids) {
  constexpr const char* statements[] = {
      "DELETE FROM message WHERE folder = ?1 AND uid = ?2",
      "DELETE FROM pending_flags WHERE folder = ?1 AND uid = ?2",
      "DELETE FROM pending_move WHERE folder = ?1 AND uid = ?2",
      "DELETE FROM invite WHERE folder = ?1 AND uid = ?2",
  };
  // Prepared once for the whole list and run per message, in this order.
  std::vector<sql::Statement> prepared;
  for (const char* text : statements) {
    PELGO_LET(s, sql::Statement::prepare(db, text));
    prepared.push_back(std::move(s));
  }
  for (std::uint32_t uid : uids) {
    for (sql::Statement& s : prepared) {
      s.reset();
      PELGO_CHECK(s.bind_all(folder, uid));
      PELGO_CHECK(s.run());
    }
  }
  return {};
}

}  // namespace

Status store_remove_message(Store& store, std::int64_t folder, std::span<const std::uint32_t> uids) {
  Store::Db& db = store.db();
  PELGO_LET(tx, sql::Transaction::begin(db));
  PELGO_CHECK(remove_message_rows(db, folder, uids));
  return tx.commit();
}

Status store_apply_folder_changes(Store& store, std::string_view account, std::int64_t folder,
                                  const FolderChanges& changes) {
  Store::Db& db = store.db();
  // One commit for the whole fetch: each commit waits for the disk.
  PELGO_LET(tx, sql::Transaction::begin(db));
  PELGO_CHECK(remove_message_rows(db, folder, changes.removed));
  // Each statement is prepared once for the fetch: preparing costs more
  // than running it.
  if (!changes.flags.empty()) {
    PELGO_LET(set, sql::Statement::prepare(db, set_flags_text));
    for (const auto& [uid, flags] : changes.flags) PELGO_CHECK(set_flags_row(set, folder, uid, flags));
  }
  if (!changes.added.empty()) {
    PELGO_LET(insert, sql::Statement::prepare(db, insert_message_text));
    for (const NewMessage& m : changes.added) PELGO_CHECK(insert_message_row(insert, folder, m.uid, m.message, m.size));
  }
  for (const auto& [uid, body] : changes.invitations) PELGO_CHECK(store_upsert_invite(store, account, folder, uid, body));
  return tx.commit();
}

Result<std::vector<RecentAddressRow>> store_recent_addresses(Store& store, std::uint32_t limit) {
  Store::Db& db = store.db();
  PELGO_LET(accounts, message_accounts(db));
  std::vector<RecentAddressRow> out;
  out.reserve(std::min<std::size_t>(limit, 1 << 16));
  PELGO_CHECK(merge_newest_first(
      db, accounts,
      "SELECT from_json, to_json, cc_json, date FROM message WHERE account = ?1 ORDER BY date DESC LIMIT " +
          std::to_string(limit),
      3, limit, [](sql::Statement&) -> Status { return {}; },
      [&](std::size_t, sql::Statement& s) -> Status {
        RecentAddressRow r;
        PELGO_TRY(r.from_json, s.text(0));
        PELGO_TRY(r.to_json, s.text(1));
        PELGO_TRY(r.cc_json, s.text(2));
        PELGO_TRY(r.date, s.integer(3));
        out.push_back(std::move(r));
        return {};
      }));
  return out;
}

}  // namespace pelgo
