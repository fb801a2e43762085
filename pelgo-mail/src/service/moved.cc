/*
 * Turns message ids a caller still holds into what the store has now. An id is tried in the store
 * first; if it is gone, service.moved tells which folder it went to and under which Message-ID,
 * and it is searched for there, with one fetch by the account's worker when the first search finds
 * nothing. The store lock is never held while a worker is waited for.
 */
#include "service/moved.h"

#include <map>

namespace pelgo {

namespace {

// Sends the barrier and waits for its answer, whatever it is.
Status await_barrier(Service& service, const std::string& account, std::string path) {
  auto [reply, answer] = make_reply<Status>();
  // Only a failed send is an error. A timeout or an error in the answer is ignored, because the
  // callers search the store afterwards and go by what they find.
  if (auto sent = send_to_worker(service, account, Barrier{.path = std::move(path), .reply = std::move(reply)}); !sent)
    return sent;
  (void)answer.wait_for(service.options->reply_wait);
  return {};
}

}  // namespace

Result<std::vector<MessageGroup>> resolve_message_ids(Service& service, const std::vector<std::string>& ids) {
  std::map<std::int64_t, MessageGroup> groups;
  {
    auto db = service.store->lock();
    for (const std::string& id : ids) {
      auto parts = parse_message_key(id);
      if (!parts) continue;
      auto group = groups.find(parts->folder);
      if (group == groups.end()) {
        // Read once per stored folder, as later ids find the group. An unknown folder leaves no
        // group behind and is looked up again for each id naming it.
        auto folder = store_folder_by_id(*db, parts->folder);
        if (!folder) return fail(local_copy_error(folder.error()));
        if (!*folder) continue;
        group = groups.emplace(parts->folder, MessageGroup{.account = parts->account, .folder = std::move(**folder),
                                                           .uids = {}})
                    .first;
      }
      group->second.uids.push_back(parts->uid);
    }
  }
  std::vector<MessageGroup> answer;
  answer.reserve(groups.size());
  for (auto& [folder, group] : groups) answer.push_back(std::move(group));
  return answer;
}

Result<std::optional<MessageKey>> find_message_by_message_id(Service& service, std::string_view account,
                                                             std::int64_t folder, std::string_view message_id) {
  Result<std::optional<MessageKey>> found;
  {
    auto db = service.store->lock();
    found = store_find_by_message_id(*db, account, message_id, folder);
  }
  if (!found) return fail(local_copy_error(found.error()));
  return found;
}

Result<std::vector<std::pair<std::string, std::string>>> locate_messages(Service& service,
                                                                         const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& id : ids) {
    Result<std::optional<MessageSummary>> stored;
    {
      auto db = service.store->lock();
      stored = store_message_by_id(*db, id);
    }
    if (!stored) return fail(local_copy_error(stored.error()));
    // The store wins over service.moved: a message whose move is only queued is still stored under
    // its old id.
    if (*stored) {
      pairs.emplace_back(id, id);
      continue;
    }
    // Copied out so that the lock on service.moved is free during the searches and the wait for
    // the worker.
    std::optional<MovedMessage> entry;
    {
      auto moved = service.moved.lock();
      if (auto found = moved->find(id); found != moved->end()) entry = found->second;
    }
    // Neither stored nor known as moved: the id is left out, so the result can be shorter than the
    // input.
    if (!entry) continue;

    auto found = find_message_by_message_id(service, entry->account, entry->folder, entry->message_id);
    if (!found) return fail(found.error());
    if (!*found) {
      // The destination may not have been fetched since the move.
      Result<std::optional<Folder>> folder;
      {
        auto db = service.store->lock();
        folder = store_folder_by_id(*db, entry->folder);
      }
      if (!folder) return fail(local_copy_error(folder.error()));
      if (*folder) {
        // The fetch is sent before the barrier, so the barrier's answer means the fetch is over.
        // Without a worker to send to, the whole call fails, pairs already found included.
        if (auto sent = send_to_worker(service, entry->account, SyncFolder{.path = (*folder)->path}); !sent)
          return fail(sent.error());
        if (auto sent = await_barrier(service, entry->account, (*folder)->path); !sent) return fail(sent.error());
      }
      // The only second try. A message still absent, perhaps because the wait ran out, is dropped
      // without an error.
      found = find_message_by_message_id(service, entry->account, entry->folder, entry->message_id);
      if (!found) return fail(found.error());
    }
    if (*found) pairs.emplace_back(id, make_message_key(entry->account, (*found)->folder, (*found)->uid));
  }
  return pairs;
}

Result<std::string> current_message_id(Service& service, const std::string& id) {
  if (auto parts = parse_message_key(id)) {
    Result<std::optional<std::string>> dest;
    {
      auto db = service.store->lock();
      dest = store_move_dest(*db, parts->folder, parts->uid);
    }
    if (!dest) return fail(local_copy_error(dest.error()));
    // The barrier follows the push, so its answer comes after the push was dealt with. If the push
    // cannot be sent, the lookup below still gives an answer.
    if (*dest && send_to_worker(service, parts->account, PushPending{}))
      (void)await_barrier(service, parts->account, {});
  }
  auto pairs = locate_messages(service, {id});
  if (!pairs) return fail(pairs.error());
  return pairs->empty() ? id : pairs->front().second;
}

}  // namespace pelgo
