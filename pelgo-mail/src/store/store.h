// store/store.h: the local mail database, mail.sqlite3.
//
// Not thread-safe: the engine's connection mutex is off, and the mail
// service holds its one store lock around every call; no operation locks or
// starts a thread. Operations return the engine's errors unchanged; the
// service words the sentences. Values reach the engine only as parameters.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// ---- Message ids: "account:folder-id:uid", split from the right --------

struct MessageIdParts {
  std::string account;  // may itself hold ":" and may be empty
  std::int64_t folder = 0;
  std::uint32_t uid = 0;
  bool operator==(const MessageIdParts&) const = default;
};

std::optional<MessageIdParts> parse_message_id(std::string_view id);
std::string make_message_id(std::string_view account, std::int64_t folder, std::uint32_t uid);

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

// A message already stored keeps everything but its flags and labels.
Status store_insert_message(Store& store, std::int64_t folder, std::uint32_t uid,
                            const MessageSummary& message, std::uint32_t size);
// Newest first, at most `limit` rows; an empty account list gives nothing.
Result<std::vector<MessageSummary>> store_list_messages(Store& store, const Scope& scope,
                                                        std::uint32_t limit);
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

}  // namespace pelgo
