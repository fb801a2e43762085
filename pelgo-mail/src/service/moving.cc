/*
 * Moves and deletes messages for the window. A move is first queued in the store and pushed to the
 * server afterwards by the account's worker; moves the store refuses are tried once more after a
 * wait for the workers. Queued moves are noted in service.moved when the destination folder is
 * known, which is how locate_messages can find the messages later. A deletion instead waits for
 * the worker and then drops the local rows.
 */
#include "service/moving.h"

#include <map>
#include <set>
#include <utility>

#include "service/accounts.h"
#include "service/flags.h"
#include "service/moved.h"
#include "util/sentence.h"

namespace pelgo {

namespace {

using IdPairs = std::vector<std::pair<std::string, std::string>>;  // (given id, current id)

// What the moves of every attempt add up to.
struct MoveRun {
  std::vector<std::string> moved;  // current ids whose move was queued
  std::set<std::string> touched;   // accounts
};

// An account that cannot be read counts as not being Thunderbird's.
bool thunderbird_backed(Service& service, const std::string& account) {
  auto config = find_account(*service.store, account);
  return config && is_thunderbird_account(*config);
}

// "This account has no {role} folder."
std::string no_role_folder_sentence(std::string_view role) { return fill("This account has no {} folder.", {role}); }

// The answer for `count` messages whose earlier move was still being sent.
std::string still_moving_sentence(std::size_t count) {
  if (count == 1) return std::string(one_still_moving_sentence);
  return fill(
      "{} of these messages are still being moved by the last move, so they were not moved again. Try again in a "
      "moment.",
      {std::to_string(count)});
}

// The path the group's messages go to; may create the account's archive.
Result<std::string> destination_for(Service& service, const MessageGroup& group, const Target& target) {
  // A folder given by path wins over a role and is not checked here.
  if (target.folder) return *target.folder;
  if (!target.role) return fail(std::string(nowhere_to_move_sentence));
  const std::string& role = *target.role;
  Result<std::optional<Folder>> found;
  {
    auto db = service.store->lock();
    // Looked up in the group's own account, so one call over several accounts sends each message
    // to the folder of its own account.
    found = store_folder_by_role(*db, group.account, role);
  }
  if (!found) return fail(local_copy_error(found.error()));
  if (*found) return (*found)->path;
  // Only the archive is created on demand; any other role without a folder is an error.
  if (role != "archive") return fail(no_role_folder_sentence(role));
  if (thunderbird_backed(service, group.account)) return std::string(thunderbird_archive_path);

  // The store lock is free during this wait, and the folder is stored only once the worker reports
  // that it exists.
  auto created = ask_worker<void>(service, group.account, [](Reply<Status> reply) {
    return CreateFolder{.path = std::string(archive_path), .reply = std::move(reply)};
  });
  if (!created) return fail(created.error());
  Result<std::int64_t> stored;
  {
    auto db = service.store->lock();
    // Stored with its role, so the next lookup finds the folder instead of asking for it again.
    stored = store_upsert_folder(*db, group.account, archive_path, archive_path, std::string("archive"));
  }
  if (!stored) return fail(local_change_error(stored.error()));
  return std::string(archive_path);
}

// One attempt over the pairs; answers the pairs the store refused.
Result<IdPairs> queue_moves(Service& service, const IdPairs& pairs, const Target& target, MoveRun& run) {
  std::map<std::string, std::string> given_of;  // current id -> given id
  std::vector<std::string> current;
  for (const auto& [given, now] : pairs) {
    // When two given ids lead to the same message, emplace keeps the first.
    given_of.emplace(now, given);
    current.push_back(now);
  }
  auto groups = resolve_message_ids(service, current);
  if (!groups) return fail(groups.error());

  IdPairs refused;
  for (const MessageGroup& group : *groups) {
    auto dest = destination_for(service, group, target);
    if (!dest) return fail(dest.error());

    // Taken only now because destination_for locks the store itself and may wait for the worker.
    auto db = service.store->lock();
    auto dest_folder = store_folder_by_path(*db, group.account, *dest);
    if (!dest_folder) return fail(local_copy_error(dest_folder.error()));
    for (std::uint32_t uid : group.uids) {
      const std::string id = make_message_key(group.account, group.folder.id, uid);
      auto given = given_of.find(id);
      // The id is rebuilt with the account as the group's first id wrote it, so it can differ from
      // the id passed in; it then stands for itself.
      const std::string& given_id = given != given_of.end() ? given->second : id;

      auto stored = store_message_by_id(*db, id);
      if (!stored) return fail(local_copy_error(stored.error()));
      std::optional<std::string> message_id;
      // Without a stored message the move is still queued, but no entry can be made in
      // service.moved.
      if (*stored) message_id = (*stored)->message_id;

      auto queued = store_queue_move(*db, group.account, group.folder.id, uid, group.folder.path, *dest);
      if (!queued) return fail(local_change_error(queued.error()));
      // A refusal is not an error: an earlier move of this message is still being sent, so the
      // caller gets the pair back to try again.
      if (!*queued) {
        refused.emplace_back(given_id, id);
        continue;
      }
      if (*dest_folder && message_id) {
        const MovedMessage entry{.account = group.account, .folder = (*dest_folder)->id, .message_id = *message_id};
        // Taken while the store lock is held, so code needing both must lock the store first. The
        // entry goes under both ids: if A was given and B is current, a later lookup of either
        // leads straight to the new folder.
        auto moved = service.moved.lock();
        (*moved)[id] = entry;
        (*moved)[given_id] = entry;
      }
      run.moved.push_back(id);
    }
    // Added even when every move in the group was refused, since the retry waits for the workers
    // of these accounts.
    run.touched.insert(group.account);
  }
  return refused;
}

}  // namespace

// Ids that cannot be found are dropped without an error.
Status move_messages(Service& service, const std::vector<std::string>& ids, const Target& target) {
  auto located = locate_messages(service, ids);
  if (!located) return fail(located.error());
  IdPairs pairs = std::move(*located);
  MoveRun run;
  std::size_t still_refused = 0;
  // With five messages and two refused, three are queued, the workers are waited for and the two
  // are tried again. If one is refused once more, the other four still move and the count in the
  // error is one.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto refused = queue_moves(service, pairs, target, run);
    if (!refused) return fail(refused.error());
    if (refused->empty()) break;
    if (attempt == 2) {
      still_refused = refused->size();
      break;
    }
    // The worker answers the barrier only after the push it was busy with.
    for (const std::string& account : run.touched) (void)wait_for_barrier(service, account);
    // The finished push may have given a message a new id. If the pair (A, B) was refused and B is
    // now C, the next attempt gets (A, C), so the id the caller knows is kept.
    std::map<std::string, std::string> given_of;
    std::vector<std::string> current;
    for (const auto& [given, now] : *refused) {
      given_of.emplace(now, given);
      current.push_back(now);
    }
    auto again = locate_messages(service, current);
    if (!again) return fail(again.error());
    pairs.clear();
    // at() cannot miss, because locate_messages puts only ids it was given in the first place of a
    // pair.
    for (auto& [before, now] : *again) pairs.emplace_back(given_of.at(before), std::move(now));
  }
  // A failed send is ignored, as the moves are already queued in the store.
  for (const std::string& account : run.touched) (void)send_to_worker(service, account, PushPending{});
  // Comes before the refusal is reported, so the moves that were queued are announced even when
  // the call fails.
  if (service.notify) service.notify(changed_ids(run.moved));
  if (still_refused > 0) return fail(still_moving_sentence(still_refused));
  return {};
}

Status delete_messages(Service& service, const std::vector<std::string>& ids) {
  auto groups = resolve_message_ids(service, ids);
  if (!groups) return fail(groups.error());
  for (const MessageGroup& group : *groups) {
    // The server goes first: if the worker fails, the local rows stay and the remaining groups are
    // not tried.
    auto deleted = ask_worker<void>(service, group.account, [&](Reply<Status> reply) {
      return Delete{.path = group.folder.path, .uids = group.uids, .reply = std::move(reply)};
    });
    if (!deleted) return fail(deleted.error());
    Status removed;
    {
      auto db = service.store->lock();
      removed = store_remove_message(*db, group.folder.id, group.uids);
    }
    if (!removed) return fail(local_change_error(removed.error()));
  }
  // Names all the given ids, including those that resolve_message_ids dropped.
  if (service.notify) service.notify(changed_ids(ids));
  return {};
}

}  // namespace pelgo
