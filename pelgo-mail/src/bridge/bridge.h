// bridge/bridge.h: the requests of a Thunderbird-backed account, each in
// place of one server operation and answering in that operation's type, so
// the mail service treats both kinds of account alike.
//
// No channel to the Thunderbird add-on exists yet: every request builds
// the add-on's parameters, discards them and answers
// bridge_not_available_sentence. The builders are public so the
// parameters (the add-on's contract) can be checked as data. Nothing here
// blocks, keeps state or takes a lock; the requests of one account run on
// its worker thread, bridge_account on the add-account job's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/message_ops.h"
#include "remote/remote.h"
#include "remote/sync.h"
#include "smtp/smtp.h"
#include "store/records.h"
#include "util/json.h"
#include "util/result.h"

namespace pelgo {

inline constexpr std::string_view bridge_not_available_sentence =
    "Connecting through Thunderbird is not available on this system yet.";

// What an account worker keeps for a Thunderbird-backed account in place
// of an IMAP session. Copies share one change flag, so the channel that
// hears Thunderbird's change events can raise it from its own thread while
// the worker reads and clears it after each command.
struct BridgeConnection {
  std::string account_id;  // Thunderbird's account id, AccountConfig.thunderbird
  std::shared_ptr<std::atomic<bool>> changed = std::make_shared<std::atomic<bool>>(false);

  void mark_changed() const { changed->store(true); }
  // True once per raising: reads and clears the flag.
  bool take_change() const { return changed->exchange(false); }
};

// What bridge_account would learn of the account being added.
struct BridgeAccount {
  std::string account_id;   // becomes AccountConfig.thunderbird
  std::string identity_id;  // becomes AccountConfig.identity
  std::string name;         // display name, used when the window left the name blank
  std::string label;        // used when the window left the label blank
};

// One add-on call: its method and its parameters (keys ascending; ids and
// limits as unsigned 32-bit numbers).
struct BridgeRequest {
  std::string method;
  Json params = Json::object();
  bool operator==(const BridgeRequest&) const = default;
};

// The destination the mail service queues for a Thunderbird-backed
// account's archive command: Thunderbird's own archive.
inline constexpr std::string_view bridge_archive_destination = "@archive";

// Builders of the add-on calls.

// The draft parameters of saveDraft and send, without replyTo.
Json draft_bridge_json(std::string_view identity_id, const Draft& draft,
                       const std::vector<OutgoingAttachment>& files);
// A recipient as Thunderbird's compose call reads it: "name <address>", or
// the bare address when the name is blank.
std::string bridge_recipient(const Person& person);

BridgeRequest bridge_accounts_request();
BridgeRequest bridge_folders_request(const BridgeConnection& connection);
BridgeRequest bridge_list_request(const std::string& folder_id, std::uint32_t limit);
BridgeRequest bridge_raw_request(std::uint32_t id);
// None when the change sets nothing Thunderbird keeps (answered is never
// sent): no call is made then.
std::optional<BridgeRequest> bridge_update_request(const std::vector<std::uint32_t>& ids, const FlagChange& change);
BridgeRequest bridge_move_request(const std::vector<std::uint32_t>& ids, const std::string& destination);
BridgeRequest bridge_remove_request(const std::vector<std::uint32_t>& ids);
BridgeRequest bridge_save_draft_request(std::string_view identity_id, const Draft& draft,
                                        const std::vector<OutgoingAttachment>& files);
BridgeRequest bridge_send_request(std::string_view identity_id, const Draft& draft,
                                  const std::vector<OutgoingAttachment>& files,
                                  std::optional<std::uint32_t> reply_to);

// The requests.

// `address` is the trimmed address being added; not looked at here.
Result<BridgeAccount> bridge_account(std::string_view address);
// In place of list_remote_folders.
Result<std::vector<RemoteFolder>> bridge_folders(BridgeConnection& connection);
// In place of sync_folder_headers; only the path and the window (the
// limit, 500 from the service) reach the add-on.
Result<FolderFetch> bridge_list(BridgeConnection& connection, const std::string& path,
                                const std::map<std::uint32_t, RemoteFlags>& stored, std::uint32_t window,
                                std::string_view account);
// In place of fetch_full_message; Thunderbird's ids are unique per account,
// so the folder is not needed.
Result<std::string> bridge_raw(BridgeConnection& connection, const std::string& path, std::uint32_t id);
// In place of push_remote_flags. A change that sets nothing succeeds at
// once.
RemoteStatus bridge_update(BridgeConnection& connection, const std::string& path,
                           const std::vector<std::uint32_t>& ids, const FlagChange& change);
// In place of move_remote_messages; the destination "@archive" is
// Thunderbird's archive.
RemoteStatus bridge_move(BridgeConnection& connection, const std::string& origin,
                         const std::vector<std::uint32_t>& ids, const std::string& destination);
// In place of delete_remote_messages.
Status bridge_remove(BridgeConnection& connection, const std::vector<std::uint32_t>& ids);
Status bridge_save_draft(BridgeConnection& connection, std::string_view identity_id, const Draft& draft,
                         const std::vector<OutgoingAttachment>& files);
// `reply_to`: Thunderbird's id of the message answered, if any.
Status bridge_send(BridgeConnection& connection, std::string_view identity_id, const Draft& draft,
                   const std::vector<OutgoingAttachment>& files, std::optional<std::uint32_t> reply_to);

}  // namespace pelgo
