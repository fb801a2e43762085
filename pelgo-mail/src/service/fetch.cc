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
    return sync_folder_headers(*session, folder.path, stored, sync_window, account, meanwhile, true);
  if (meanwhile && !meanwhile()) return FolderFetch{};
  if (auto* bridge = std::get_if<BridgeConnection>(&connection))
    return bridge_list(*bridge, folder.path, stored, sync_window, account);
  return fail(std::string(not_connected_sentence));
}

}  // namespace

Result<FolderUpdate> fetch_folder_update(WorkerConnection& connection, const std::string& account,
                                         Guarded<Store>& store, const Folder& folder,
                                         const std::function<bool()>& meanwhile) {
  FolderUpdate update{.folder = folder.id};
  // The stored flags are read while the server answers the folder's
  // first commands.
  std::optional<std::string> unread;
  // Read with the flags, so that a folder the server reports as it is
  // stored costs no second hold of the lock on the way to the next one.
  std::optional<FolderUidState> uid_state;
  bool ran = false, stopped = false;
  // Read before the caller's own step, which may take the store's lock
  // for a while on a thread of its own.
  const auto read_stored = [&] {
    ran = true;
    {
      auto db = store.lock();
      auto flags = store_folder_flags(*db, folder.id);
      if (!flags) unread = flags.error();
      else update.stored = std::move(*flags);
      // Unreadable, it is left to the check below to say so.
      if (auto state = store_folder_uid_state(*db, folder.id); flags && state) uid_state = *state;
    }
    stopped = meanwhile && !meanwhile();
    return !unread && !stopped;
  };
  auto fetched = header_fetch(connection, account, folder, update.stored, read_stored);
  // Commands that could not be sent ran nothing meanwhile.
  if (!ran && meanwhile) stopped = !meanwhile();
  if (unread) return fail(local_copy_error(*unread));
  if (!fetched) return std::unexpected(fetched.error());
  // The caller's own step failed and has its answer: nothing is kept.
  if (stopped) return update;

  if (!uid_state || !uid_state->unchanged(fetched->uid_validity, fetched->uid_next)) {
    auto db = store.lock();
    RefetchableWrites refetchable(*db);
    auto checked = store_check_uidvalidity(*db, folder.id, fetched->uid_validity, fetched->uid_next);
    if (!checked) return fail(local_change_error(checked.error()));
    update.reset = *checked;
  }
  if (update.reset) {
    // The old UIDs mean nothing now: every message of the window is new.
    update.stored.clear();
    fetched = header_fetch(connection, account, folder, update.stored);
    if (!fetched) return std::unexpected(fetched.error());
  }
  update.fetched = std::move(*fetched);
  return update;
}

Result<bool> store_folder_update(Guarded<Store>& store, const std::string& account, FolderUpdate update) {
  finish_new_messages(update.fetched);
  const FolderFetch& fetched = update.fetched;
  const FlagMap& stored = update.stored;
  std::vector<std::uint32_t> in_window;
  in_window.reserve(fetched.window_flags.size());
  for (const auto& [uid, flags] : fetched.window_flags) in_window.push_back(uid);
  std::sort(in_window.begin(), in_window.end());

  FolderChanges changes;
  for (const auto& [uid, flags] : stored)
    if (!std::binary_search(in_window.begin(), in_window.end(), uid)) changes.removed.push_back(uid);
  for (FetchedMessage& m : update.fetched.new_messages)
    changes.added.push_back({.uid = m.uid, .message = std::move(m.summary), .size = m.size});
  changes.invitations = std::move(update.fetched.invitations);

  // The pending set is read under the same hold as the writes: a flag
  // change queued while the server was being asked still wins.
  auto db = store.lock();
  auto pending = store_pending_flag_uids(*db, update.folder);
  if (!pending) return fail(local_copy_error(pending.error()));
  auto next = stored.begin();  // as in uids_not_stored: in ascending order, found at once
  for (const auto& [uid, flags] : fetched.window_flags) {
    if (next == stored.end() || next->first != uid) next = stored.find(uid);
    const auto known = next;
    if (next != stored.end()) ++next;
    if (pending->contains(uid)) continue;
    // Labels compare as lists: the same labels in another order differ.
    if (known == stored.end() || known->second == flags) continue;
    changes.flags.emplace_back(uid, flags);
  }
  const bool changed =
      update.reset || !changes.removed.empty() || !changes.added.empty() || !changes.flags.empty();
  // A pass with nothing new writes nothing.
  if (!changed && changes.invitations.empty()) return false;
  RefetchableWrites refetchable(*db);
  if (auto applied = store_apply_folder_changes(*db, account, update.folder, changes); !applied)
    return fail(local_change_error(applied.error()));
  return changed;
}

Result<bool> fetch_new_mail(WorkerConnection& connection, const std::string& account, Guarded<Store>& store,
                            const Folder& folder) {
  auto update = fetch_folder_update(connection, account, store, folder);
  if (!update) return std::unexpected(update.error());
  return store_folder_update(store, account, std::move(*update));
}

}  // namespace pelgo
