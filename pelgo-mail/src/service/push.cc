/*
 * Turns queued rows into as few server requests as possible and settles each group in the local
 * store according to the answer. push_pending_changes reads the queues and runs push_flags,
 * push_pending_moves and flush_outbox in that order; an error from one keeps the later ones from
 * running. Three kinds of answer steer the flag and move loops: `failed` ends the push, `later`
 * keeps the rows, and other failures count as refusals and drop them. Rows are copied out under
 * the store lock and the lock is released before a flag or move request, so the queue may change
 * in between.
 */
#include "service/push.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>
#include <variant>

#include "remote/message_ops.h"
#include "service/outbox.h"
#include "service/service.h"
#include "util/log.h"
#include "util/sentence.h"

namespace pelgo {

namespace {

constexpr std::string_view flags_refused = "{}: the server refused a flag change in {}: {}";
constexpr std::string_view flags_put_off = "{}: the server put off a flag change in {}: {}";
constexpr std::string_view move_refused = "{}: the server refused a move from {} to {}: {}";
constexpr std::string_view move_put_off = "{}: the server put off a move from {} to {}: {}";

// Works on the two end states, so a flag switched on and off again before the push comes out as
// leave.
FlagEdit edit(bool before, bool after) {
  if (before == after) return FlagEdit::leave;
  return after ? FlagEdit::set : FlagEdit::clear;
}

// Draft is never pushed: a change in draft alone sets nothing.
FlagChange change_of(const PendingFlagChange& row) {
  FlagChange c;
  c.seen = edit(row.before.seen, row.after.seen);
  c.flagged = edit(row.before.flagged, row.after.flagged);
  c.answered = edit(row.before.answered, row.after.answered);
  // Labels travel as the whole new list, not as a difference.
  if (row.before.labels != row.after.labels) c.labels = row.after.labels;
  return c;
}

bool sets_nothing(const FlagChange& c) {
  // `!c.labels` asks whether a list is present, not whether it is empty: taking the last label off
  // a message is still a change to send.
  return c.seen == FlagEdit::leave && c.flagged == FlagEdit::leave && c.answered == FlagEdit::leave && !c.labels;
}

// uids and afters run in parallel: afters[i] is the state queued for uids[i], and the clean-up in
// push_flags relies on it.
struct FlagGroup {
  std::int64_t folder = 0;
  std::string path;
  FlagChange change;
  std::vector<std::string> labels_before;
  std::vector<std::uint32_t> uids;
  std::vector<RemoteFlags> afters;
};

// One group per folder, change and labels before it; each group is one
// request.
std::vector<FlagGroup> group_flags(const std::vector<PendingFlagChange>& rows) {
  using Key = std::tuple<std::int64_t, std::string, int, int, int, std::optional<std::vector<std::string>>,
                         std::vector<std::string>>;
  // Holds positions in `groups`, not pointers, because push_back may move the elements. The groups
  // keep the order in which their first rows came, whatever the order of the keys.
  std::map<Key, std::size_t> index;
  std::vector<FlagGroup> groups;
  for (const PendingFlagChange& row : rows) {
    FlagChange c = change_of(row);
    // The labels before are part of the key because a request carries one such list for all its
    // UIDs. Two messages that both end up with "Work" but started with different labels need two
    // requests.
    Key key{row.folder,
            row.path,
            static_cast<int>(c.seen),
            static_cast<int>(c.flagged),
            static_cast<int>(c.answered),
            c.labels,
            row.before.labels};
    // groups.size() is the position the next push_back will fill. Rows seen, flagged, seen give
    // positions 0, 1, 0, and only the first two are fresh.
    auto [at, fresh] = index.try_emplace(std::move(key), groups.size());
    if (fresh) groups.push_back({row.folder, row.path, std::move(c), row.before.labels, {}, {}});
    groups[at->second].uids.push_back(row.uid);
    groups[at->second].afters.push_back(row.after);
  }
  return groups;
}

RemoteStatus send_flags(WorkerConnection& connection, const FlagGroup& g) {
  if (auto* session = std::get_if<ImapSession>(&connection))
    return push_remote_flags(*session, g.path, g.uids, g.change, g.labels_before);
  if (auto* bridge = std::get_if<BridgeConnection>(&connection)) return bridge_update(*bridge, g.path, g.uids, g.change);
  // Neither kind of connection is held. Answering `failed` makes the caller stop with its rows
  // still queued, where a refusal would drop them.
  return std::unexpected(RemoteFailure{.kind = RemoteFailure::Kind::failed, .sentence = std::string(not_connected_sentence)});
}

// `check` says that an earlier attempt at one of these moves may already have been carried out.
// Only the IMAP side is told.
RemoteStatus send_move(WorkerConnection& connection, const std::string& origin, const std::vector<std::uint32_t>& uids,
                       const std::string& dest, bool check) {
  if (auto* session = std::get_if<ImapSession>(&connection))
    return move_remote_messages(*session, origin, uids, dest, check);
  if (auto* bridge = std::get_if<BridgeConnection>(&connection)) return bridge_move(*bridge, origin, uids, dest);
  return std::unexpected(RemoteFailure{.kind = RemoteFailure::Kind::failed, .sentence = std::string(not_connected_sentence)});
}

// Runs `step` on each UID in one transaction, under one hold of the store
// lock: one commit for the group, and all of it or none.
template <class Step>
Status for_each_uid(Guarded<Store>& store, const std::vector<std::uint32_t>& uids, Step step) {
  auto db = store.lock();
  auto done = store_in_transaction(*db, [&]() -> Status {
    // The step gets the index, not the UID, so that it can also reach lists parallel to uids.
    for (std::size_t i = 0; i < uids.size(); ++i)
      if (auto one = step(*db, i); !one) return one;
    return {};
  });
  if (!done) return fail(local_change_error(done.error()));
  return {};
}

Status push_flags(WorkerConnection& connection, const std::string& account, Guarded<Store>& store) {
  std::vector<PendingFlagChange> rows;
  {
    // The block ends the hold on the store before the first request goes out.
    auto db = store.lock();
    auto queued = store_flags_to_send(*db, account);
    if (!queued) return fail(local_copy_error(queued.error()));
    rows = std::move(*queued);
  }
  // Each group is settled before the next is sent, so an error further on does not undo or repeat
  // the groups already done.
  for (const FlagGroup& g : group_flags(rows)) {
    bool refused = false;
    // A group without effect, such as a draft change alone, skips the server but still goes
    // through the clean-up below; otherwise its rows would stay queued for good.
    if (!sets_nothing(g.change)) {
      auto sent = send_flags(connection, g);
      if (!sent) {
        const RemoteFailure& f = sent.error();
        if (f.kind == RemoteFailure::Kind::failed) return fail(f.sentence);
        if (f.kind == RemoteFailure::Kind::later) {
          notice(fill(flags_put_off, {account, g.path, f.sentence}));
          // Skips the clean-up, which is what keeps the rows queued.
          continue;
        }
        notice(fill(flags_refused, {account, g.path, f.sentence}));
        refused = true;
      }
    }
    // A change the window made while this one was on the server has
    // another "after": its row stays for the next push.
    auto cleaned = for_each_uid(store, g.uids, [&](Store& db, std::size_t i) {
      return refused ? store_drop_flags(db, g.folder, g.uids[i]) : store_drop_sent_flags(db, g.folder, g.uids[i], g.afters[i]);
    });
    if (!cleaned) return cleaned;
  }
  return {};
}

struct MoveGroup {
  std::int64_t folder = 0;
  std::string path;
  std::string dest;
  std::vector<std::uint32_t> uids;
  bool sent = false;
};

std::vector<MoveGroup> group_moves(const std::vector<PendingMove>& moves) {
  std::vector<MoveGroup> groups;
  for (const PendingMove& m : moves) {
    // A linear search keeps the groups in the order of their first rows, which also decides the
    // order of the folders answered.
    auto at = std::find_if(groups.begin(), groups.end(), [&](const MoveGroup& g) {
      return g.folder == m.folder && g.path == m.path && g.dest == m.dest;
    });
    // insert answers the place of the new element; the old iterator may no longer hold once the
    // vector has grown.
    if (at == groups.end()) at = groups.insert(groups.end(), MoveGroup{m.folder, m.path, m.dest, {}, false});
    at->uids.push_back(m.uid);
    // One row sent before is enough to have the whole group checked: with UID 1 new and UID 2 sent
    // earlier, the request for both asks for the check.
    at->sent = at->sent || m.sent;
  }
  return groups;
}

}  // namespace

Result<MovesPushed> push_pending_moves(WorkerConnection& connection, const std::string& account,
                                       Guarded<Store>& store, const std::vector<PendingMove>& moves) {
  MovesPushed out;
  for (const MoveGroup& g : group_moves(moves)) {
    auto moved = send_move(connection, g.path, g.uids, g.dest, g.sent);
    if (moved) {
      {
        // Held for this block only, so the next group's request runs without the lock.
        auto db = store.lock();
        if (auto removed = store_remove_message(*db, g.folder, g.uids); !removed)
          return fail(local_change_error(removed.error()));
      }
      // Two origins can share a destination: INBOX to Archive and Work to Archive name Archive
      // once.
      if (std::find(out.folders.begin(), out.folders.end(), g.dest) == out.folders.end()) out.folders.push_back(g.dest);
      continue;
    }
    const RemoteFailure& f = moved.error();
    // Returns without touching the group's rows; push_pending_changes marks them.
    if (f.kind == RemoteFailure::Kind::failed) return fail(f.sentence);
    const bool later = f.kind == RemoteFailure::Kind::later;
    notice(fill(later ? move_put_off : move_refused, {account, g.path, g.dest, f.sentence}));
    auto marked = for_each_uid(store, g.uids, [&](Store& db, std::size_t i) {
      // A put-off move stays queued but marked, a refused one is dropped and its message stays in
      // the old folder.
      return later ? store_move_put_off(db, g.folder, g.uids[i]) : store_drop_move(db, g.folder, g.uids[i]);
    });
    if (!marked) return std::unexpected(marked.error());
    if (!later) out.moves_refused = true;
  }
  return out;
}

Result<PushResult> push_pending_changes(WorkerConnection& connection, const std::string& account,
                                        Guarded<Store>& store) {
  // Flag rows name a message by folder and UID. A move takes the message out of that folder, so
  // flags sent afterwards would no longer find it.
  if (auto flags = push_flags(connection, account, store); !flags) return std::unexpected(flags.error());

  std::vector<PendingMove> moves;
  {
    auto db = store.lock();
    auto queued = store_moves_to_send(*db, account);
    if (!queued) return fail(local_copy_error(queued.error()));
    moves = std::move(*queued);
  }
  auto pushed = push_pending_moves(connection, account, store, moves);
  if (!pushed) {
    // What did not get its answer may or may not have been carried out.
    auto db = store.lock();
    // Covers the account's waiting moves, not just the group in flight: if the connection breaks
    // at the second of three, the third is marked too, while the first has already left the queue.
    // If the marking fails, its error is answered instead of the push's own.
    if (auto marked = store_moves_sent(*db, account); !marked) return fail(local_change_error(marked.error()));
    return std::unexpected(pushed.error());
  }
  auto flushed = flush_outbox(connection, account, store);
  if (!flushed) return std::unexpected(flushed.error());
  return PushResult{
      .folders = std::move(pushed->folders), .moves_refused = pushed->moves_refused, .outbox_had_items = *flushed};
}

}  // namespace pelgo
