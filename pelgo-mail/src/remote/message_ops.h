// remote/message_ops.h: the IMAP operations that change or fetch single
// messages (flags, moves, deletes, appends, whole sources, new folders),
// and the conversions between our flags and IMAP's. Each call is one short
// conversation on the caller's session and blocks its thread; none touches
// the store. Operations whose outcome decides a queued change report a
// RemoteFailure (or AppendFailure) so the caller can tell retry from drop.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/remote.h"
#include "store/records.h"
#include "util/result.h"

namespace pelgo {

using RemoteStatus = Expected<void, RemoteFailure>;
template <class T>
using RemoteResult = Expected<T, RemoteFailure>;

inline constexpr std::string_view message_gone_sentence = "The server no longer has this message.";

enum class FlagEdit { leave, set, clear };

// A queued flag change. Draft is never pushed.
struct FlagChange {
  FlagEdit seen = FlagEdit::leave;
  FlagEdit flagged = FlagEdit::leave;
  FlagEdit answered = FlagEdit::leave;
  // The labels wanted afterwards; present only when they differ.
  std::optional<std::vector<std::string>> labels;
};

// SELECT unless `path` is the selected folder (exact text).
RemoteStatus select_for_change(ImapSession& session, const std::string& path);

RemoteStatus push_remote_flags(ImapSession& session, const std::string& path, const std::vector<std::uint32_t>& uids,
                               const FlagChange& change, const std::vector<std::string>& labels_before);

// `check`: an earlier attempt may have reached the server, so messages
// already in the destination (by Message-ID) are not copied again. Never
// expunges a message that something else marked \Deleted.
RemoteStatus move_remote_messages(ImapSession& session, const std::string& origin,
                                  const std::vector<std::uint32_t>& uids, const std::string& destination,
                                  bool check);

// Examines the folder; `selected` is none afterwards.
RemoteResult<bool> find_by_message_id(ImapSession& session, const std::string& path, std::string_view message_id);

// The whole source, without setting \Seen.
Result<std::string> fetch_full_message(ImapSession& session, const std::string& path, std::uint32_t uid);

Status append_message(ImapSession& session, const std::string& path, std::string_view message, bool seen,
                      bool draft);
Expected<void, AppendFailure> append_sent_copy(ImapSession& session, const std::string& path,
                                                    std::string_view message);

Status delete_remote_messages(ImapSession& session, const std::string& path, const std::vector<std::uint32_t>& uids);

// CREATE; a folder that already exists is success.
RemoteStatus create_remote_folder(ImapSession& session, const std::string& path);

// A label as an IMAP keyword: letters, digits and "-_.$" kept, every other
// character one "_".
std::string imap_keyword(std::string_view label);
// The flags of a FETCH answer; labels sorted by bytes, duplicates kept.
RemoteFlags remote_flags_from_imap(const std::vector<std::string>& flags);
// The same from a flag list's inside as imap::read_flags_fetch gives it.
RemoteFlags remote_flags_from_list(std::string_view inside);

// A Message-ID as the server gave it, fit to search for: UTF-8 repaired
// and trimmed; none when empty or holding control characters.
std::optional<std::string> searchable_message_id(std::string_view raw);

}  // namespace pelgo
