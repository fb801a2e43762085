#include "service/sync.h"

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "remote/remote.h"
#include "service/fetch.h"
#include "service/outbox.h"
#include "service/push.h"

namespace pelgo {

namespace {

constexpr std::array<std::string_view, 6> role_order = {"inbox", "sent", "drafts", "archive", "trash", "junk"};

bool has_replacement(std::string_view text) { return text.find("\xEF\xBF\xBD") != std::string_view::npos; }

Result<std::vector<RemoteFolder>> server_folders(WorkerConnection& connection) {
  if (auto* session = std::get_if<ImapSession>(&connection)) return list_remote_folders(*session);
  if (auto* bridge = std::get_if<BridgeConnection>(&connection)) return bridge_folders(*bridge);
  return fail(std::string(bridge_not_available_sentence));
}

struct FetchPlan {
  std::vector<Folder> folders;
  bool account_note = false;  // {"account": id} is owed to the window
};

// The stored folder list becomes the server's, in one hold of the store
// lock; the role folders are the ones to fetch.
Result<FetchPlan> plan_full_pass(WorkerConnection& connection, const std::string& account, Guarded<Store>& store) {
  auto listed = server_folders(connection);
  if (!listed) return fail(listed.error());
  FetchPlan plan;
  auto db = store.lock();
  // Made at the first write: setting the engine's disk sync and back costs
  // a list that is already stored more than reading it.
  std::optional<RefetchableWrites> refetchable;
  const auto writing = [&] {
    if (!refetchable) refetchable.emplace(*db);
  };
  auto before = store_folders(*db, account);
  if (!before) return fail(local_copy_error(before.error()));
  std::set<std::string> paths_before;
  std::map<std::string_view, const Folder*> by_path;
  for (const Folder& f : *before) {
    paths_before.insert(f.path);
    by_path.emplace(f.path, &f);
  }

  std::vector<std::int64_t> keep;
  std::set<std::string> paths_listed;
  bool rewritten = false;
  for (const RemoteFolder& f : *listed) {
    paths_listed.insert(f.path);
    // The upsert leaves a row with the listed name and role as it is;
    // its id is known. A repaired text may hide other stored bytes.
    const auto known = by_path.find(f.path);
    if (known != by_path.end() && known->second->name == f.name && known->second->role == f.role &&
        !has_replacement(known->second->name) && !has_replacement(known->second->role.value_or(""))) {
      keep.push_back(known->second->id);
      continue;
    }
    writing();
    auto id = store_upsert_folder(*db, account, f.path, f.name, f.role);
    if (!id) return fail(local_change_error(id.error()));
    keep.push_back(*id);
    rewritten = true;
  }
  // Folders inserted above are all kept: only those read before can go.
  if (std::any_of(before->begin(), before->end(),
                  [&](const Folder& f) { return std::find(keep.begin(), keep.end(), f.id) == keep.end(); })) {
    writing();
    if (auto pruned = store_prune_folders(*db, account, keep); !pruned)
      return fail(local_change_error(pruned.error()));
  }
  plan.account_note = paths_before != paths_listed;

  // Nothing written and nothing pruned: the list read before still holds.
  auto after = rewritten || plan.account_note ? store_folders(*db, account) : std::move(before);
  if (!after) return fail(local_copy_error(after.error()));
  for (std::string_view role : role_order) {
    auto first = std::find_if(after->begin(), after->end(), [&](const Folder& f) { return f.role == role; });
    if (first != after->end()) plan.folders.push_back(*first);
  }
  return plan;
}

Result<FetchPlan> plan_folder_pass(WorkerConnection& connection, const std::string& account, Guarded<Store>& store,
                                   const std::string& path) {
  FetchPlan plan;
  {
    auto db = store.lock();
    auto stored = store_folder_by_path(*db, account, path);
    if (!stored) return fail(local_copy_error(stored.error()));
    if (*stored) {
      plan.folders.push_back(**stored);
      return plan;
    }
  }
  auto listed = server_folders(connection);
  if (!listed) return fail(listed.error());
  auto found = std::find_if(listed->begin(), listed->end(), [&](const RemoteFolder& f) { return f.path == path; });
  if (found == listed->end()) return fail(std::string(folder_not_on_server_sentence));
  auto db = store.lock();
  RefetchableWrites refetchable(*db);
  auto id = store_upsert_folder(*db, account, found->path, found->name, found->role);
  if (!id) return fail(local_change_error(id.error()));
  auto folder = store_folder_by_id(*db, *id);
  if (!folder) return fail(local_copy_error(folder.error()));
  if (*folder) plan.folders.push_back(**folder);
  return plan;
}

// Appends the stored folders of `paths` (those moves were carried out
// into, a sent copy's) after the rest.
Status add_move_destinations(Guarded<Store>& store, const std::string& account,
                             const std::vector<std::string>& paths, std::vector<Folder>& folders) {
  for (const std::string& path : paths) {
    if (std::any_of(folders.begin(), folders.end(), [&](const Folder& f) { return f.path == path; })) continue;
    Result<std::optional<Folder>> stored;
    {
      auto db = store.lock();
      stored = store_folder_by_path(*db, account, path);
    }
    if (!stored) return fail(local_copy_error(stored.error()));
    if (*stored) folders.push_back(**stored);
  }
  return {};
}

// Stores the fetched folders one at a time, in order, each on a thread of
// its own while the connection fetches the next; without a thread to be
// had, on the calling one. A job's exception reaches the caller of wait().
class FolderStorer {
 public:
  FolderStorer() = default;
  FolderStorer(const FolderStorer&) = delete;
  FolderStorer& operator=(const FolderStorer&) = delete;
  // An early return leaves the job's outcome unread; it still ends first.
  ~FolderStorer() {
    if (thread_.joinable()) thread_.join();
  }

  // The last job's outcome, once it has ended.
  Status wait() {
    if (thread_.joinable()) thread_.join();
    if (!outcome_.valid()) return {};
    return outcome_.get();
  }

  // Runs after the last job, whose outcome wait() has read.
  void start(std::function<Status()> job) {
    auto task = std::make_shared<std::packaged_task<Status()>>(std::move(job));
    outcome_ = task->get_future();
    try {
      thread_ = std::thread([task] { (*task)(); });
    } catch (const std::system_error&) {
      (*task)();
    }
  }

 private:
  std::future<Status> outcome_;
  std::thread thread_;
};

}  // namespace

Status sync_account(WorkerConnection& connection, const std::string& account, Guarded<Store>& store,
                    const ChangeNotifier& notify, const std::optional<std::string>& folder) {
  auto pushed = push_pending_changes(connection, account, store);
  if (!pushed) return fail(pushed.error());
  if (pushed->outbox_had_items) notify(Json{{"accounts", true}});

  auto plan = folder ? plan_folder_pass(connection, account, store, *folder)
                     : plan_full_pass(connection, account, store);
  if (!plan) return fail(plan.error());
  bool account_note = plan->account_note || pushed->moves_refused || !pushed->folders.empty();
  if (auto added = add_move_destinations(store, account, pushed->folders, plan->folders); !added) return added;
  if (!folder) {
    // Copies sent before the folder list was known get their folder now,
    // and are put there before it is fetched.
    auto placed = place_waiting_copies(connection, account, store);
    if (!placed) return fail(placed.error());
    if (*placed) {
      auto flushed = flush_outbox(connection, account, store);
      if (!flushed) return fail(flushed.error());
      notify(Json{{"accounts", true}});
      if (auto added = add_move_destinations(store, account, {**placed}, plan->folders); !added) return added;
    }
  }

  // Each folder is stored, and its news told, while the server answers
  // the next folder's commands: the store is started once the next
  // folder's stored flags are read, and a failure is seen when the next
  // folder is to be stored, which is then left for the next pass.
  // account_note is the jobs' alone until the last has ended.
  FolderStorer storer;
  std::optional<FolderUpdate> waiting;
  Status stored_waiting;
  const auto store_waiting = [&] {
    if (!waiting) return true;
    if (stored_waiting = storer.wait(); !stored_waiting) return false;
    storer.start([&store, &account, &notify, &account_note, update = std::move(*waiting)]() mutable -> Status {
      auto changed = store_folder_update(store, account, std::move(update));
      if (!changed) return fail(changed.error());
      if (*changed || account_note) notify(Json{{"account", account}});
      account_note = false;
      return {};
    });
    waiting.reset();
    return true;
  };
  for (const Folder& f : plan->folders) {
    auto update = fetch_folder_update(connection, account, store, f, store_waiting);
    if (!stored_waiting) return stored_waiting;
    if (!update) {
      // The store's failure came first.
      if (auto before = storer.wait(); !before) return before;
      return fail(update.error());
    }
    waiting = std::move(*update);
  }
  if (!store_waiting()) return stored_waiting;
  if (auto last = storer.wait(); !last) return last;
  if (account_note) notify(Json{{"account", account}});
  return {};
}

Status push_pending_command(WorkerConnection& connection, const std::string& account, Guarded<Store>& store,
                            const ChangeNotifier& notify) {
  auto pushed = push_pending_changes(connection, account, store);
  if (!pushed) return fail(pushed.error());
  bool changed = pushed->moves_refused || !pushed->folders.empty();
  for (const std::string& path : pushed->folders) {
    Result<std::optional<Folder>> stored;
    {
      auto db = store.lock();
      stored = store_folder_by_path(*db, account, path);
    }
    if (!stored) return fail(local_copy_error(stored.error()));
    if (!*stored) continue;
    auto fetched = fetch_new_mail(connection, account, store, **stored);
    if (!fetched) return fail(fetched.error());
    changed = changed || *fetched;
  }
  if (changed) notify(Json{{"account", account}});
  if (pushed->outbox_had_items) notify(Json{{"accounts", true}});
  return {};
}

void sync_all_accounts(Service& service) {
  auto workers = service.workers.lock();
  for (auto& [id, worker] : *workers) (void)worker.sender.send(Sync{});
}

Status sync_one_folder(Service& service, const std::string& account, const std::string& path) {
  return send_to_worker(service, account, SyncFolder{.path = path});
}

}  // namespace pelgo
