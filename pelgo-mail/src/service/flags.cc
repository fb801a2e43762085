/*
 * Applies flag and snooze changes to the store and passes flag changes on to the account workers.
 * set_message_flags groups the ids by folder, then merges, queues and stores each group under one
 * lock; workers and notifier are told after the last group, and not at all on an error.
 * snooze_messages goes id by id under a single lock and tells only the notifier.
 */
#include "service/flags.h"

#include <algorithm>
#include <set>

#include "service/moved.h"

namespace pelgo {

Json changed_ids(const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const std::string& id : ids) list.push_back(id);
  return Json{{"ids", std::move(list)}};
}

RemoteFlags merge_flags(const Flags& change, const RemoteFlags& stored) {
  RemoteFlags merged = stored;
  if (change.seen) merged.seen = *change.seen;
  if (change.flagged) merged.flagged = *change.flagged;
  if (change.answered) merged.answered = *change.answered;
  if (change.labels) {
    merged.labels = *change.labels;
    // Strings compare by unsigned bytes: "Home" sorts before "urgent", and a label starting with a
    // non-ASCII letter after "z".
    std::stable_sort(merged.labels.begin(), merged.labels.end());
  }
  return merged;
}

Status set_message_flags(Service& service, const std::vector<std::string>& ids, const Flags& change) {
  auto groups = resolve_message_ids(service, ids);
  if (!groups) return fail(groups.error());
  std::set<std::string> touched;
  for (const MessageGroup& group : *groups) {
    auto db = service.store->lock();
    // One commit for the folder: each commit waits for the disk, and a stop
    // halfway would leave some messages changed and others not.
    auto written = store_in_transaction(*db, [&]() -> Status {
      for (std::uint32_t uid : group.uids) {
        auto stored = store_flags(*db, group.folder.id, uid);
        if (!stored) return fail(stored.error());
        // A message no longer stored is passed over and does not fail the rest.
        if (!*stored) continue;
        const RemoteFlags merged = merge_flags(change, **stored);
        // The queue takes the flags from before the change as well, so they are read before the
        // row is overwritten.
        if (auto queued = store_queue_flags(*db, group.account, group.folder.id, uid, **stored, merged); !queued)
          return queued;
        if (auto set = store_set_flags(*db, group.folder.id, uid, merged); !set) return set;
      }
      return {};
    });
    if (!written) return fail(local_change_error(written.error()));
    touched.insert(group.account);
  }
  // A set, so an account with several folders touched gets one push.
  for (const std::string& account : touched) (void)send_to_worker(service, account, PushPending{});
  if (service.notify) service.notify(changed_ids(ids));
  return {};
}

Status snooze_messages(Service& service, const std::vector<std::string>& ids, std::optional<std::int64_t> until) {
  {
    auto db = service.store->lock();
    for (const std::string& id : ids) {
      auto stored = store_message_by_id(*db, id);
      if (!stored) return fail(local_copy_error(stored.error()));
      if (!*stored) continue;
      if (auto snoozed = store_snooze(*db, **stored, until); !snoozed) return fail(local_change_error(snoozed.error()));
    }
  }
  if (service.notify) service.notify(changed_ids(ids));
  return {};
}

}  // namespace pelgo
