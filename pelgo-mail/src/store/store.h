// store/store.h: the local mail database, mail.sqlite3.
//
// Not thread-safe: the engine's connection mutex is off, and the mail
// service holds its one store lock around every call; no operation locks or
// starts a thread but store_write_listed_messages, whose threads end
// before it returns. Operations return the engine's errors unchanged; the
// service words the sentences. Values reach the engine only as parameters.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records.h"
#include "util/result.h"

namespace pelgo {

class Store {
 public:
  struct Db;  // the connection; defined in store/sqlite.h
  explicit Store(std::unique_ptr<Db> db);
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  Db& db() { return *db_; }

 private:
  std::unique_ptr<Db> db_;
};

constexpr auto store_busy_timeout = std::chrono::milliseconds(5000);

// Opens or creates the file, runs the schema and the start-up fix-ups.
// Blocks up to busy_timeout while another connection holds the write lock.
Result<Store> store_open(const std::filesystem::path& file,
                         std::chrono::milliseconds busy_timeout = store_busy_timeout);

// Where the file's rows stand: a later answer differs from an earlier one
// whenever a row may have changed in between, through this connection or
// another (a rolled-back change counts too). Equal answers mean equal rows.
struct StoreVersion {
  std::int64_t own_changes = 0;   // rows this connection wrote since it opened
  std::int64_t others_commits = 0;  // moves on each commit of another connection
  bool operator==(const StoreVersion&) const = default;
};
Result<StoreVersion> store_version(Store& store);

// While it lives, commits do not wait for the disk. For writes of what the
// server still holds (its folder list, the messages fetched from it): a
// power cut may take the last of them back, whole and in order, and the
// next pass fetches them again; a stopped program loses none. Made and
// dropped outside a transaction, inside one hold of the store lock. Queued
// changes and sent copies are never queued or settled under it: only the
// store holds those.
class RefetchableWrites {
 public:
  explicit RefetchableWrites(Store& store);
  RefetchableWrites(const RefetchableWrites&) = delete;
  RefetchableWrites& operator=(const RefetchableWrites&) = delete;
  ~RefetchableWrites();

 private:
  Store& store_;
  std::optional<std::int64_t> restore_;  // the level to go back to, when it was changed
};

// Runs `body` as one transaction: its writes land together when it and the
// commit succeed, and none of them otherwise (a failure, or a stop of the
// program before the commit). Inside one hold of the store lock; nothing in
// `body` may open a transaction of its own.
Status store_in_transaction(Store& store, const std::function<Status()>& body);

// ---- Message keys: "account:folder-id:uid", split from the right -------
//
// The id the window knows a message by (`MessageSummary::id`); not the
// Message-ID header, which is `message_id`.

struct MessageKeyParts {
  std::string account;  // may itself hold ":" and may be empty
  std::int64_t folder = 0;
  std::uint32_t uid = 0;
  bool operator==(const MessageKeyParts&) const = default;
};

std::optional<MessageKeyParts> parse_message_key(std::string_view id);
std::string make_message_key(std::string_view account, std::int64_t folder, std::uint32_t uid);

// ---- Messages ----------------------------------------------------------
//
// A message is keyed by the folder that holds it on the server and its UID.
// The list and the lookups show a message with a queued move under its
// destination folder, still with the id that names its origin.

struct MessageKey {
  std::int64_t folder = 0;
  std::uint32_t uid = 0;
  bool operator==(const MessageKey&) const = default;
};

// The address columns exactly as stored, for suggestions.
struct RecentAddressRow {
  std::string from_json;
  std::string to_json;
  std::string cc_json;
  std::int64_t date = 0;
};

constexpr std::uint32_t message_list_limit = 5000;
constexpr std::uint32_t recent_address_limit = 20000;

// One stored JSON text of a listed row (senders, recipients, labels): the
// text itself when it is exactly the compact form the store writes, which
// is also the record's JSON form in the window's answers (every text this
// program wrote); else the record it reads as (empty when it does not).
template <class Record>
struct ListedJson {
  bool as_written = false;
  std::string_view text;  // when as_written
  Record record;          // otherwise
};

// One row of the list as the engine holds it, valid only while the call
// that hands it over runs. Texts are the stored bytes, not yet checked as
// UTF-8: whoever writes them out repairs them as it goes, as the readers
// of MessageSummary do.
struct ListedMessage {
  std::int64_t folder_id = 0;  // with `uid` and `account`, the message id
  std::uint32_t uid = 0;
  std::string_view account;
  std::optional<std::string_view> role;
  std::string_view folder;  // path of the folder the message is shown in
  ListedJson<Person> from;
  ListedJson<std::vector<Person>> to;
  ListedJson<std::vector<Person>> cc;
  std::string_view subject;
  std::string_view preview;
  std::int64_t date = 0;
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool draft = false;
  std::uint32_t attachments = 0;
  bool list = false;
  ListedJson<std::vector<std::string>> labels;
  std::optional<std::int64_t> snoozed_until;
  std::optional<std::string_view> message_id;
};

// The summary the row reads as, texts repaired.
MessageSummary listed_summary(const ListedMessage& row);

// A message already stored keeps everything but its flags and labels.
Status store_insert_message(Store& store, std::int64_t folder, std::uint32_t uid,
                            const MessageSummary& message, std::uint32_t size);
// Newest first, at most `limit` rows; an empty account list gives nothing.
Result<std::vector<MessageSummary>> store_list_messages(Store& store, const Scope& scope,
                                                        std::uint32_t limit);
// The same rows handed to `take` one by one as the engine reads them,
// without a record made of each; the first row that fails ends the call
// with its error, after the rows before it were taken.
Status store_each_listed_message(Store& store, const Scope& scope, std::uint32_t limit,
                                 const std::function<void(const ListedMessage&)>& take);
// The same rows, each written by `write` onto the end of `text`, with
// `separator` between two; the text and the outcome are those of taking
// the rows one by one. The messages' few queued moves, folders and
// snoozes are joined in memory. With the rows of two or more accounts to
// read, no transaction open, a processor for each account and one more,
// and where that was the faster lately, each account is read ahead on a read-only connection
// and a thread of its own ("list-reader"), all from one state of the file,
// and `write` runs on those threads, side by side: it must touch nothing
// but the row and the text it is given. Blocks until those threads have
// ended.
Status store_write_listed_messages(Store& store, const Scope& scope, std::uint32_t limit,
                                   const std::function<void(const ListedMessage&, std::string&)>& write,
                                   std::string_view separator, std::string& text);
Result<std::optional<MessageSummary>> store_message_by_id(Store& store, std::string_view id);
// Where a copy with this Message-ID lies in, or is queued to move into,
// the folder: one lying there wins, then the highest UID.
Result<std::optional<MessageKey>> store_find_by_message_id(Store& store, std::string_view account,
                                                           std::string_view message_id,
                                                           std::int64_t folder);
// One summary per folder of the account, in path order.
Result<std::vector<FolderSummary>> store_folder_counts(Store& store, std::string_view account);
Result<std::optional<RemoteFlags>> store_flags(Store& store, std::int64_t folder, std::uint32_t uid);
Status store_set_flags(Store& store, std::int64_t folder, std::uint32_t uid, const RemoteFlags& flags);
Result<std::map<std::uint32_t, RemoteFlags>> store_folder_flags(Store& store, std::int64_t folder);
Result<std::optional<std::string>> store_raw(Store& store, std::int64_t folder, std::uint32_t uid);
Status store_set_raw(Store& store, std::int64_t folder, std::uint32_t uid, std::string_view bytes);
// All or nothing: every listed message with its queued changes and
// invitation, or none of them. Snoozes stay.
Status store_remove_message(Store& store, std::int64_t folder, std::span<const std::uint32_t> uids);
Result<std::vector<RecentAddressRow>> store_recent_addresses(Store& store, std::uint32_t limit);

// What one fetch of a folder writes, applied in this order.
struct NewMessage {
  std::uint32_t uid = 0;
  MessageSummary message;
  std::uint32_t size = 0;
};
struct FolderChanges {
  std::vector<std::uint32_t> removed;  // with their queued changes and invitations
  std::vector<std::pair<std::uint32_t, RemoteFlags>> flags;
  std::vector<NewMessage> added;  // as store_insert_message
  std::vector<std::pair<std::uint32_t, std::string>> invitations;  // UID, iCalendar text
};
// All or nothing, in one transaction.
Status store_apply_folder_changes(Store& store, std::string_view account, std::int64_t folder,
                                  const FolderChanges& changes);

// ---- Folders -----------------------------------------------------------

// Inserts the folder or replaces its name and role; its id, UIDVALIDITY
// and UIDNEXT stay.
Result<std::int64_t> store_upsert_folder(Store& store, std::string_view account, std::string_view path,
                                         std::string_view name, const std::optional<std::string>& role);
// Removes every folder of the account not kept, with its messages, queued
// changes, invitations and the moves into it; all or nothing.
Status store_prune_folders(Store& store, std::string_view account, std::span<const std::int64_t> keep);
Result<std::optional<Folder>> store_folder_by_id(Store& store, std::int64_t id);
Result<std::optional<Folder>> store_folder_by_path(Store& store, std::string_view account,
                                                   std::string_view path);
// Any one of them when several folders share the role.
Result<std::optional<Folder>> store_folder_by_role(Store& store, std::string_view account,
                                                   std::string_view role);
// Ascending by the bytes of the path.
Result<std::vector<Folder>> store_folders(Store& store, std::string_view account);
// Stores what the server reported; when its UIDVALIDITY differs from the
// stored one, first drops the folder's messages, queued changes and
// invitations (all or nothing, with the new values), and answers true. A
// folder that is not stored is an error.
Result<bool> store_check_uidvalidity(Store& store, std::int64_t folder,
                                     std::optional<std::uint32_t> uidvalidity,
                                     std::optional<std::uint32_t> uidnext);

// A folder's UIDVALIDITY and UIDNEXT as they are stored, read ahead of the
// check: equal values from the server need no write and no reset, so the
// check can be passed over.
struct FolderUidState {
  std::optional<std::int64_t> uidvalidity;
  std::optional<std::int64_t> uidnext;
  bool uidnext_readable = true;  // false when the column holds another type
  // Whether store_check_uidvalidity with these server values would
  // leave the folder as it is.
  bool unchanged(std::optional<std::uint32_t> server_uidvalidity,
                 std::optional<std::uint32_t> server_uidnext) const;
};
// A folder that is not stored is an error.
Result<FolderUidState> store_folder_uid_state(Store& store, std::int64_t folder);

// ---- Accounts, settings and saved views ----------------------------------
//
// Lists are ordered by position, then id; a new row goes after the highest
// position and a saved one keeps its place.

struct StoredAccount {
  std::string id;
  AccountConfig config;
  bool operator==(const StoredAccount&) const = default;
};

Status store_save_account(Store& store, std::string_view id, const AccountConfig& config);
// An account whose stored config does not read is left out.
Result<std::vector<StoredAccount>> store_accounts(Store& store);
// The account and every row the store holds for it, all or nothing; its
// settings ("copySent:" and the id) stay.
Status store_remove_account(Store& store, std::string_view id);
Status store_set_setting(Store& store, std::string_view key, const Json& value);
Result<bool> store_has_setting(Store& store, std::string_view key);
// Every setting but the internal ones (keys beginning with "_"); a value
// that does not parse reads as null.
Result<Json> store_settings(Store& store);
// A view whose body does not read is left out.
Result<std::vector<View>> store_views(Store& store);
Status store_save_view(Store& store, const View& view);
Status store_delete_view(Store& store, std::string_view id);

// ---- Pending changes: flags, moves and the outbox of sent copies ----------

struct PendingFlagChange {
  std::int64_t folder = 0;
  std::string path;  // the folder's
  std::uint32_t uid = 0;
  RemoteFlags before;  // before the first change the server has not confirmed
  RemoteFlags after;   // wanted now
  bool operator==(const PendingFlagChange&) const = default;
};

struct PendingMove {
  std::int64_t folder = 0;  // where the message is on the server
  std::string path;         // that folder's
  std::uint32_t uid = 0;
  std::string dest;  // a path, or "@archive" for Thunderbird's own archive
  bool sent = false;  // an earlier attempt may have reached the server
  bool operator==(const PendingMove&) const = default;
};

struct OutboxItem {
  std::int64_t id = 0;  // also the order of arrival
  std::string path;
  std::string bytes;
  std::int64_t tries = 0;
  std::int64_t failures = 0;
  bool operator==(const OutboxItem&) const = default;
};

struct OutboxFailure {
  std::string path;
  std::string error;  // empty when none was stored
  std::int64_t failures = 0;
  bool parked = false;
  bool operator==(const OutboxFailure&) const = default;
};

// A message already queued keeps its first "before".
Status store_queue_flags(Store& store, std::string_view account, std::int64_t folder, std::uint32_t uid,
                         const RemoteFlags& before, const RemoteFlags& after);
// By folder id, then UID; entries whose folder is gone are not listed.
Result<std::vector<PendingFlagChange>> store_flags_to_send(Store& store, std::string_view account);
// Drops the entry only while its "after" is still the one pushed; an entry
// changed meanwhile keeps its "after" and takes the pushed one as "before".
Status store_drop_sent_flags(Store& store, std::int64_t folder, std::uint32_t uid, const RemoteFlags& after);
// Drops the entry whatever it holds (a change the server refused).
Status store_drop_flags(Store& store, std::int64_t folder, std::uint32_t uid);
Result<std::set<std::uint32_t>> store_pending_flag_uids(Store& store, std::int64_t folder);

// False, changing nothing, while the message's move is being sent; a move
// back to the origin path cancels the queued one.
Result<bool> store_queue_move(Store& store, std::string_view account, std::int64_t folder, std::uint32_t uid,
                              std::string_view origin, std::string_view dest);
// The account's moves grouped by origin and destination, all then marked
// as being sent; `sent` tells the state before.
Result<std::vector<PendingMove>> store_moves_to_send(Store& store, std::string_view account);
// Every move still being sent becomes sent but unconfirmed.
Status store_moves_sent(Store& store, std::string_view account);
Result<std::optional<std::string>> store_move_dest(Store& store, std::int64_t folder, std::uint32_t uid);
// A move the server refused.
Status store_drop_move(Store& store, std::int64_t folder, std::uint32_t uid);
// A move the server put off: sent but unconfirmed.
Status store_move_put_off(Store& store, std::int64_t folder, std::uint32_t uid);

// Answers the new entry's id. An empty path: the folder is decided once
// the account's folder list has been stored (store_outbox_place).
Result<std::int64_t> store_outbox_add(Store& store, std::string_view account, std::string_view path,
                                      std::string_view bytes);
// Unparked entries with a folder: those that never failed first, each
// group by arrival.
Result<std::vector<OutboxItem>> store_outbox(Store& store, std::string_view account);
// Whether entries of the account wait for their folder to be decided.
Result<bool> store_outbox_undecided(Store& store, std::string_view account);
// Gives the entries waiting for a folder `path`; none: they are dropped.
Status store_outbox_place(Store& store, std::string_view account, const std::optional<std::string>& path);
// The failure to show: a parked entry first, then the oldest.
Result<std::optional<OutboxFailure>> store_outbox_failure(Store& store, std::string_view account);
// Counts an attempt, before it is made.
Status store_outbox_tried(Store& store, std::int64_t id);
Status store_outbox_failed(Store& store, std::int64_t id, std::string_view error, bool park);
// The copy is on the server.
Status store_outbox_done(Store& store, std::int64_t id);

// ---- Invitations and snoozes -----------------------------------------------

// StoredInvite is in records.h, shared with the agenda.

// A message's invitation is replaced by the newer text.
Status store_upsert_invite(Store& store, std::string_view account, std::int64_t folder, std::uint32_t uid,
                           std::string_view body);
// Every account's, but not those of messages in trash or junk; no order.
Result<std::vector<StoredInvite>> store_invites(Store& store);
// The Message-ID text, or the message id for a message without one, so a
// snooze follows a message with a Message-ID to any folder of its account.
std::string snooze_key(const MessageSummary& message);
// Sets, replaces or (without a time) clears the message's snooze.
Status store_snooze(Store& store, const MessageSummary& message, std::optional<std::int64_t> until);

}  // namespace pelgo
