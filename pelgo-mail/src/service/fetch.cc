#include "service/fetch.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "remote/sync.h"
#include "service/service.h"

namespace pelgo {

namespace {

using FlagMap = std::map<std::uint32_t, RemoteFlags>;

Result<FolderFetch> header_fetch(WorkerConnection& connection, const std::string& account, const Folder& folder,
                                 const FlagMap& stored, const std::function<bool()>& meanwhile = {}) {
  if (auto* session = std::get_if<ImapSession>(&connection))
    return sync_folder_headers(*session, folder.path, stored, sync_window, account, meanwhile);
  if (meanwhile && !meanwhile()) return FolderFetch{};
  if (auto* bridge = std::get_if<BridgeConnection>(&connection))
    return bridge_list(*bridge, folder.path, stored, sync_window, account);
  return fail(std::string(not_connected_sentence));
}

}  // namespace

Result<bool> fetch_new_mail(WorkerConnection& connection, const std::string& account, Guarded<Store>& store,
                            const Folder& folder) {
  // The stored flags are read while the server answers the folder's
  // first commands.
  FlagMap stored;
  std::optional<std::string> unread;
  const auto read_stored = [&] {
    auto db = store.lock();
    auto flags = store_folder_flags(*db, folder.id);
    if (!flags) {
      unread = flags.error();
      return false;
    }
    stored = std::move(*flags);
    return true;
  };
  auto fetched = header_fetch(connection, account, folder, stored, read_stored);
  if (unread) return fail(local_copy_error(*unread));
  if (!fetched) return std::unexpected(fetched.error());

  bool reset = false;
  {
    auto db = store.lock();
    RefetchableWrites refetchable(*db);
    auto checked = store_check_uidvalidity(*db, folder.id, fetched->uid_validity, fetched->uid_next);
    if (!checked) return fail(local_copy_error(checked.error()));
    reset = *checked;
  }
  if (reset) {
    // The old UIDs mean nothing now: every message of the window is new.
    stored.clear();
    fetched = header_fetch(connection, account, folder, stored);
    if (!fetched) return std::unexpected(fetched.error());
  }

  std::vector<std::uint32_t> in_window;
  in_window.reserve(fetched->window_flags.size());
  for (const auto& [uid, flags] : fetched->window_flags) in_window.push_back(uid);
  std::sort(in_window.begin(), in_window.end());

  FolderChanges changes;
  for (const auto& [uid, flags] : stored)
    if (!std::binary_search(in_window.begin(), in_window.end(), uid)) changes.removed.push_back(uid);
  for (FetchedMessage& m : fetched->new_messages)
    changes.added.push_back({.uid = m.uid, .message = std::move(m.summary), .size = m.size});
  changes.invitations = std::move(fetched->invitations);

  // The pending set is read under the same hold as the writes: a flag
  // change queued while the server was being asked still wins.
  auto db = store.lock();
  auto pending = store_pending_flag_uids(*db, folder.id);
  if (!pending) return fail(local_copy_error(pending.error()));
  for (const auto& [uid, flags] : fetched->window_flags) {
    if (pending->contains(uid)) continue;
    const auto known = stored.find(uid);
    // Labels compare as lists: the same labels in another order differ.
    if (known == stored.end() || known->second == flags) continue;
    changes.flags.emplace_back(uid, flags);
  }
  const bool changed = reset || !changes.removed.empty() || !changes.added.empty() || !changes.flags.empty();
  // A pass with nothing new writes nothing.
  if (!changed && changes.invitations.empty()) return false;
  RefetchableWrites refetchable(*db);
  if (auto applied = store_apply_folder_changes(*db, account, folder.id, changes); !applied)
    return fail(local_copy_error(applied.error()));
  return changed;
}

}  // namespace pelgo
