// remote/sync.h: one folder's message list brought up to date from the
// server: the flags of the newest messages, and for the ones the store
// lacks their summaries, previews and invitation texts. Reads header
// blocks, structures and small parts only; never a whole message, never
// the store. Blocks on the server; runs on the session's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/imap_types.h"
#include "remote/remote.h"
#include "store/records.h"
#include "util/result.h"

namespace pelgo {

// The number of newest messages the mail service looks at in a folder.
inline constexpr std::uint32_t sync_window = 500;
inline constexpr std::size_t header_chunk = 50;            // UIDs per header fetch
inline constexpr std::uint32_t preview_part_limit = 16384;  // bytes fetched of a larger text part
inline constexpr std::uint32_t calendar_part_limit = 524288;  // larger calendar parts are not fetched

struct FetchedMessage {
  MessageSummary summary;  // id, folder and role left for the store
  std::uint32_t uid = 0;
  std::uint32_t size = 0;  // RFC822.SIZE; 0 when the server gave none
};

// A fetch's new messages still being made on a thread of their own.
class MessagesInMaking;

struct FolderFetch {
  // Every message of the window in the server's order, but \Deleted ones.
  std::vector<std::pair<std::uint32_t, RemoteFlags>> window_flags;
  std::vector<FetchedMessage> new_messages;
  // Set while new_messages are still being made (see made_later below).
  std::shared_ptr<MessagesInMaking> making;
  std::vector<std::pair<std::uint32_t, std::string>> invitations;  // UID, iCalendar text
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> uid_next;
};

// One body part found in a message's structure.
struct BodyPartRef {
  std::vector<std::uint32_t> path;  // section numbers from 1; a single part is {1}
  std::string content_type;         // "text/plain", as asked
  std::string charset;              // as the server gave it; "utf-8" when none
  std::string encoding;             // "base64", "quoted-printable", "7bit", "8bit", "binary", or the server's token
  std::uint32_t octets = 0;
  bool operator==(const BodyPartRef&) const = default;
};

// "1.2" for the second part of the first part.
std::string section_text(const BodyPartRef& part);

// Selects the folder and reads the window of its newest `window` messages.
// `stored` holds the folder's UIDs in the store (only its keys are used).
// Any failure gives the user's sentence and nothing else, not even the
// chunks fetched before it. `meanwhile`, when given, runs once the
// folder's first commands are on their way and before their answers are
// read, and `stored` is looked at only after it: the caller may fill it
// then. When it answers false, no new message is fetched. With
// `made_later`, the call returns once the answers are read, the last
// messages perhaps still being made: finish_new_messages waits for them.
Result<FolderFetch> sync_folder_headers(ImapSession& session, const std::string& path,
                                        const std::map<std::uint32_t, RemoteFlags>& stored, std::uint32_t window,
                                        std::string_view account, const std::function<bool()>& meanwhile = {},
                                        bool made_later = false);

// Fills fetch.new_messages once they are all made; any thread may call it.
void finish_new_messages(FolderFetch& fetch);

// The window's UIDs, in window order, that `stored` lacks; each once.
std::vector<std::uint32_t> uids_not_stored(const std::vector<std::pair<std::uint32_t, RemoteFlags>>& window,
                                           const std::map<std::uint32_t, RemoteFlags>& stored);

// The first text/<subtype> part that is not an attachment; nested
// messages are not entered.
std::optional<BodyPartRef> find_text_part(const imap::BodyStructure& node, std::vector<std::uint32_t> path,
                                          std::string_view subtype);
// The first <type>/<subtype> leaf, whatever its disposition.
std::optional<BodyPartRef> find_structure_part(const imap::BodyStructure& node, std::vector<std::uint32_t> path,
                                               std::string_view type, std::string_view subtype);
std::uint32_t structure_attachment_count(const imap::BodyStructure& node);

}  // namespace pelgo
