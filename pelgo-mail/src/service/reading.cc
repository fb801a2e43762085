/*
 * Serves the message list and single messages from the store, and asks the account's worker only
 * for a message whose raw source is not kept yet. A read finds the row and its folder, tries the
 * kept bytes, and otherwise fetches them, keeps them and stores an invitation found in them;
 * viewing and saving an attachment both start from that read. Each step takes the store lock
 * afresh and none holds it while a worker is awaited, so rows may change between two steps.
 */
#include "service/reading.h"

#include <optional>

#include "service/moved.h"
#include "util/codec.h"

namespace pelgo {

namespace {

// For a draft file with inline data and an empty type; a file taken from a message keeps the type
// of its part.
constexpr std::string_view default_attachment_type = "application/octet-stream";

// The folder's id and the UID key the kept bytes in the store; the folder's path and the UID name
// the same message to the worker.
struct Located {
  MessageSummary summary;
  Folder folder;
  std::uint32_t uid = 0;
};

// One lock covers both lookups, so the row and the folder are of the same state of the store.
// Folder and UID are read from the id itself: "a1:5:7" is UID 7 of folder 5, even while a queued
// move shows the message elsewhere.
Result<Located> locate_stored(Service& service, const std::string& id) {
  auto db = service.store->lock();
  auto stored = store_message_by_id(*db, id);
  if (!stored) return fail(local_copy_error(stored.error()));
  // The outer result fails when the store cannot be read; the inner one is empty when it has no
  // such row.
  if (!*stored) return fail(std::string(message_not_here_sentence));
  auto parts = parse_message_key(id);
  if (!parts) return fail(std::string(message_not_here_sentence));
  auto folder = store_folder_by_id(*db, parts->folder);
  if (!folder) return fail(local_copy_error(folder.error()));
  if (!*folder) return fail(std::string(folder_gone_sentence));
  return Located{.summary = std::move(**stored), .folder = std::move(**folder), .uid = parts->uid};
}

}  // namespace

Result<std::vector<MessageSummary>> list_messages(Service& service, const Scope& scope) {
  // Declared outside the block so that the lock is released before the result is examined.
  Result<std::vector<MessageSummary>> listed;
  {
    auto db = service.store->lock();
    listed = store_list_messages(*db, scope, message_list_limit);
  }
  if (!listed) return fail(local_copy_error(listed.error()));
  return listed;
}

Status write_listed_messages(Service& service, const Scope& scope,
                             const std::function<void(const ListedMessage&, std::string&)>& write,
                             std::string_view separator, std::string& text) {
  Status listed;
  {
    auto db = service.store->lock();
    listed = store_write_listed_messages(*db, scope, message_list_limit, write, separator, text);
  }
  if (!listed) return fail(local_copy_error(listed.error()));
  return {};
}

Result<ReadMessage> read_message(Service& service, const std::string& id) {
  auto located = locate_stored(service, id);
  if (!located) return fail(located.error());
  const std::int64_t folder = located->folder.id;
  const std::uint32_t uid = located->uid;
  Result<std::optional<std::string>> cached;
  {
    auto db = service.store->lock();
    cached = store_raw(*db, folder, uid);
  }
  if (!cached) return fail(local_copy_error(cached.error()));
  // Returning here also skips the invitation step below, which therefore runs only on a read that
  // fetched.
  if (*cached) return ReadMessage{.summary = std::move(located->summary), .raw = std::move(**cached)};

  const std::string account = located->summary.account;
  auto fetched = ask_worker<std::string>(service, account, [&](Reply<Result<std::string>> reply) {
    return FetchMessage{.path = located->folder.path, .uid = uid, .reply = std::move(reply)};
  });
  if (!fetched) return fail(fetched.error());
  {
    auto db = service.store->lock();
    // If the bytes cannot be kept the whole read fails, although the message did arrive.
    if (auto kept = store_set_raw(*db, folder, uid, *fetched); !kept) return fail(local_change_error(kept.error()));
  }
  if (auto invite = invitation_part(*fetched)) {
    Status stored;
    {
      auto db = service.store->lock();
      stored = store_upsert_invite(*db, account, folder, uid, *invite);
    }
    if (!stored) return fail(local_change_error(stored.error()));
    // Called after the lock is released, so a listener may lock the store itself.
    if (service.notify) service.notify(Json{{"account", account}});
  }
  return ReadMessage{.summary = std::move(located->summary), .raw = std::move(*fetched)};
}

Result<MessageDetail> message_for_view(Service& service, const std::string& id) {
  auto read = read_message(service, id);
  if (!read) return fail(read.error());
  return message_display(read->raw, read->summary);
}

// Writes no file: the part's contents are returned. For a message not read before, this waits for
// the worker as read_message does.
Result<AttachmentData> save_attachment(Service& service, const std::string& id, std::string_view attachment) {
  auto read = read_message(service, id);
  if (!read) return fail(read.error());
  auto part = attachment_bytes(read->raw, attachment);
  if (!part) return fail(std::string(attachment_missing_sentence));
  return AttachmentData{.name = std::move(part->name), .type = std::move(part->type),
                        .bytes = std::move(part->contents)};
}

Result<std::vector<AttachmentData>> draft_attachments(Service& service, const std::vector<DraftFile>& files) {
  std::vector<AttachmentData> out;
  for (const DraftFile& file : files) {
    if (file.data) {
      auto bytes = base64_decode_padded(*file.data);
      if (!bytes) return fail(file.name + " could not be read.");
      out.push_back(AttachmentData{.name = file.name,
                                   .type = file.type.empty() ? std::string(default_attachment_type) : file.type,
                                   .bytes = std::move(*bytes)});
    } else if (file.from_message && file.file_id) {
      // The message may have moved since the draft named it, so the id is first resolved to the
      // present one. The name and type then come from the message's part, not from the draft.
      auto current = current_message_id(service, *file.from_message);
      if (!current) return fail(current.error());
      auto attachment = save_attachment(service, *current, *file.file_id);
      if (!attachment) return fail(attachment.error());
      out.push_back(std::move(*attachment));
    }
  }
  return out;
}

}  // namespace pelgo
