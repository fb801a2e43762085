// service/reading.h: the message list, and messages read with their raw
// source, fetched from the server once and kept in the store after.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message/message.h"
#include "service/service.h"
#include "smtp/smtp.h"
#include "store/records.h"
#include "store/store.h"
#include "util/result.h"

namespace pelgo {

struct AttachmentData {
  std::string name;
  std::string type;
  std::string bytes;
  bool operator==(const AttachmentData&) const = default;
};

struct ReadMessage {
  MessageSummary summary;
  std::string raw;
};

inline constexpr std::string_view message_not_here_sentence = "That message is no longer here.";
inline constexpr std::string_view folder_gone_sentence = "That message's folder is gone.";
inline constexpr std::string_view attachment_missing_sentence = "That attachment is not in the message.";

// Newest first, at most message_list_limit.
Result<std::vector<MessageSummary>> list_messages(Service& service, const Scope& scope);
// The same rows, each written by `write` onto the end of `text` with
// `separator` between two, while the store is locked: `write` must touch
// nothing but the row and the text it is given, and may run on several of
// the store's threads at once (store_write_listed_messages).
Status write_listed_messages(Service& service, const Scope& scope,
                             const std::function<void(const ListedMessage&, std::string&)>& write,
                             std::string_view separator, std::string& text);

// The stored summary and the raw message; the first read asks the
// account's worker (waiting up to options->reply_wait, no lock held) and
// keeps the bytes. A first read that finds an invitation stores it and
// notifies {"account": id}.
Result<ReadMessage> read_message(Service& service, const std::string& id);

Result<MessageDetail> message_for_view(Service& service, const std::string& id);

// `attachment` is one of the "f0", "f1", ... ids of message_display.
Result<AttachmentData> save_attachment(Service& service, const std::string& id, std::string_view attachment);

// The draft's files as bytes, in order: base64 data decoded, files of
// another message taken from where it is stored now, others skipped. The
// first failure ends it.
Result<std::vector<AttachmentData>> draft_attachments(Service& service, const std::vector<DraftFile>& files);

}  // namespace pelgo
