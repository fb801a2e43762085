#include "service/outbox.h"

#include <utility>
#include <variant>

#include "message/message.h"
#include "remote/message_ops.h"
#include "util/log.h"
#include "util/sentence.h"

namespace pelgo {

namespace {

constexpr std::string_view unsearchable_id = "{}: a sent copy's Message-ID cannot be searched for, so it is sent again without looking";
constexpr std::string_view copy_failed = "{}: a sent message could not be copied to {} (try {}): {}";
constexpr std::string_view not_kept = "A message was sent, but its copy could not be kept for {}. {} The message was delivered: do not send it again.";

// Failures of a kind, this one included, after which a copy is parked.
std::int64_t try_limit(AppendFailure::Kind kind) {
  switch (kind) {
    case AppendFailure::Kind::refused: return 5;
    case AppendFailure::Kind::not_taken: return 5;
    case AppendFailure::Kind::later: return 10;
    case AppendFailure::Kind::failed: return 10;
  }
  return 5;
}

// The flush goes on past these; the others end it.
bool goes_on_after(AppendFailure::Kind kind) {
  return kind == AppendFailure::Kind::refused || kind == AppendFailure::Kind::later;
}

bool searchable(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id)
    if (c < '!' || c > '~') return false;
  return true;
}

// Runs one store step under the lock; its error as the store sentence.
template <class Step>
Status in_store(Guarded<Store>& store, Step step) {
  auto db = store.lock();
  if (auto done = step(*db); !done) return fail(local_change_error(done.error()));
  return {};
}

enum class Check { put, already_there };

// Only for a copy tried before: an attempt may have reached the server
// without its answer reaching us.
Result<Check> duplicate_check(WorkerConnection& connection, const std::string& account, const OutboxItem& item) {
  if (item.tries == 0) return Check::put;
  auto* session = std::get_if<ImapSession>(&connection);
  if (!session) return Check::put;
  const auto id = thread_headers(item.bytes).message_id;
  if (!id) return Check::put;
  if (!searchable(*id)) {
    notice(fill(unsearchable_id, {account}));
    return Check::put;
  }
  auto found = find_by_message_id(*session, item.path, *id);
  if (found) return *found ? Check::already_there : Check::put;
  if (found.error().kind == RemoteFailure::Kind::failed) return fail(found.error().sentence);
  return Check::put;
}

Expected<void, AppendFailure> put_copy(WorkerConnection& connection, const OutboxItem& item) {
  // A Thunderbird-backed account's copy is Thunderbird's to keep.
  if (auto* session = std::get_if<ImapSession>(&connection)) return append_sent_copy(*session, item.path, item.bytes);
  return {};
}

// The folder with the role "sent"; without one, "Sent" when the setting
// asks for copies (`make_sent` makes it on the server); otherwise none.
template <class MakeSent>
Result<std::optional<std::string>> decide_sent_folder(Guarded<Store>& store, const std::string& account,
                                                      MakeSent make_sent) {
  Json settings;
  {
    auto db = store.lock();
    auto sent = store_folder_by_role(*db, account, "sent");
    if (!sent) return fail(local_copy_error(sent.error()));
    if (*sent) return std::optional<std::string>((*sent)->path);
    auto read = store_settings(*db);
    if (!read) return fail(local_copy_error(read.error()));
    settings = std::move(*read);
  }
  const auto wish = settings.find("copySent:" + account);
  if (wish == settings.end() || !wish->is_string() || wish->get_ref<const std::string&>() != "keep")
    return std::optional<std::string>();
  // Made or not, the folder is stored: the append then says what the
  // server thinks of it, and the copy waits in the outbox meanwhile.
  make_sent();
  auto db = store.lock();
  if (auto stored = store_upsert_folder(*db, account, "Sent", "Sent", std::string("sent")); !stored)
    return fail(local_change_error(stored.error()));
  return std::optional<std::string>("Sent");
}

}  // namespace

Result<std::optional<std::string>> sent_copy_folder(Service& service, const std::string& account) {
  {
    auto db = service.store->lock();
    auto folders = store_folders(*db, account);
    if (!folders) return fail(local_copy_error(folders.error()));
    // No pass has listed the server's folders yet: whether it has a Sent
    // folder is not known.
    if (folders->empty()) return std::optional<std::string>(std::string(folder_not_decided));
  }
  return decide_sent_folder(*service.store, account, [&] { (void)create_sent_folder(service, account); });
}

void keep_sent_copy(Service& service, const std::string& account, const std::string& path, std::string_view bytes) {
  Status kept = in_store(*service.store, [&](Store& db) { return store_outbox_add(db, account, path, bytes); });
  if (path == folder_not_decided) {
    // A full pass decides the folder; this one comes after the pass that
    // may be listing the folders right now.
    if (kept) kept = send_to_worker(service, account, Sync{});
  } else {
    if (kept) kept = send_to_worker(service, account, PushPending{});
    if (kept) kept = send_to_worker(service, account, SyncFolder{.path = path});
  }
  if (kept) return;
  const std::string shown = path == folder_not_decided ? std::string("Sent") : path;
  (*service.account_errors->lock())[account] = fill(not_kept, {shown, as_sentence(kept.error())});
  service.notify(Json{{"accounts", true}});
}

Result<std::optional<std::string>> place_waiting_copies(WorkerConnection& connection, const std::string& account,
                                                        Guarded<Store>& store) {
  {
    auto db = store.lock();
    auto waiting = store_outbox_undecided(*db, account);
    if (!waiting) return fail(local_copy_error(waiting.error()));
    if (!*waiting) return std::optional<std::string>();
  }
  auto folder = decide_sent_folder(store, account, [&] {
    if (auto* session = std::get_if<ImapSession>(&connection)) (void)create_remote_folder(*session, "Sent");
  });
  if (!folder) return fail(folder.error());
  if (auto placed = in_store(store, [&](Store& db) { return store_outbox_place(db, account, *folder); }); !placed)
    return fail(placed.error());
  return folder;
}

Result<bool> flush_outbox(WorkerConnection& connection, const std::string& account, Guarded<Store>& store) {
  std::vector<OutboxItem> items;
  {
    auto db = store.lock();
    auto waiting = store_outbox(*db, account);
    if (!waiting) return fail(local_copy_error(waiting.error()));
    items = std::move(*waiting);
  }
  for (const OutboxItem& item : items) {
    auto check = duplicate_check(connection, account, item);
    if (!check) return fail(check.error());
    if (*check == Check::already_there) {
      if (auto done = in_store(store, [&](Store& db) { return store_outbox_done(db, item.id); }); !done)
        return fail(done.error());
      continue;
    }
    if (auto tried = in_store(store, [&](Store& db) { return store_outbox_tried(db, item.id); }); !tried)
      return fail(tried.error());
    auto put = put_copy(connection, item);
    if (put) {
      if (auto done = in_store(store, [&](Store& db) { return store_outbox_done(db, item.id); }); !done)
        return fail(done.error());
      continue;
    }
    const AppendFailure& f = put.error();
    const std::int64_t n = item.failures + 1;
    const bool parked = n >= try_limit(f.kind);
    notice(fill(copy_failed, {account, item.path, std::to_string(n), f.sentence}));
    if (auto noted = in_store(store, [&](Store& db) { return store_outbox_failed(db, item.id, f.sentence, parked); });
        !noted)
      return fail(noted.error());
    if (!goes_on_after(f.kind)) return fail(sent_copy_failure_text(item.path, f.sentence, n, parked));
  }
  return !items.empty();
}

}  // namespace pelgo
