// remote/remote.h: the account's IMAP server as the mail service sees it:
// sessions, folder selection and IDLE, the folder list, and how failures
// are worded and classed. Every call blocks its thread on the server; an
// ImapSession belongs to the one thread that made it and is never shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/imap_client.h"
#include "remote/imap_types.h"
#include "store/records.h"
#include "util/credential.h"
#include "util/result.h"

namespace pelgo {

// Failures

struct RemoteFailure {
  enum class Kind {
    refused,  // the server answered and will not do it
    later,    // the server answered no, but asks to be asked again later
    failed,   // the conversation broke; try again on a new connection
  };
  Kind kind = Kind::failed;
  std::string sentence;
};

struct AppendFailure {
  enum class Kind { refused, later, not_taken, failed };
  Kind kind = Kind::failed;
  std::string sentence;
};

inline constexpr std::string_view copy_not_taken_sentence = "The server did not take the copy.";

// The user's sentence for a failure of the IMAP client.
std::string imap_error_text(const imap::ImapFailure& failure);
RemoteFailure classify_imap_failure(const imap::ImapFailure& failure);
// For the append of a sent copy: NotTaken when the server would not start
// the append, else the RemoteFailure's kind.
AppendFailure classify_append_failure(const imap::ImapFailure& failure);

// Session

// Socket time-outs of a session; tests inject short ones.
struct ImapTimeouts {
  std::chrono::milliseconds connect{15000};  // per resolved address
  std::chrono::milliseconds sign_in{30000};  // every read until signed in
  std::chrono::milliseconds write{60000};    // every write, always
  std::chrono::milliseconds command{90000};  // every read after sign-in
};

// One connected, signed-in IMAP conversation. Owns the connection: dropping
// it closes it (without LOGOUT).
struct ImapSession {
  // The server's capabilities after sign-in, upper-cased; empty when that
  // read failed.
  std::set<std::string> capabilities;
  // The folder most recently selected with success; none until then.
  std::optional<std::string> selected;
  // Each folder's EXISTS as its last SELECT on this connection gave it:
  // where the next look at its newest messages will likely begin.
  std::map<std::string, std::uint32_t> exists_seen;
  imap::ImapClient client;
  // The read time-out between commands (ImapTimeouts::command).
  std::chrono::milliseconds command_timeout{90000};

  // True when some capability contains the upper-case word.
  bool has_capability(std::string_view word) const;
};

// Connects, secures and signs in. The login is the account's user, or its
// e-mail when the user is empty; the caller fetched the credential.
Result<ImapSession> imap_connect(const Server& server, std::string_view login, const Credential& credential,
                                 const ImapTimeouts& timeouts = {});
// Sends LOGOUT, ignores its answer and any failure, and closes.
void imap_logout(ImapSession session);

// The capability texts of a CAPABILITY answer (or of a CAPABILITY code).
std::set<std::string> capability_set(const std::vector<std::string>& words);

// Folder selection and IDLE

struct FolderState {
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::optional<std::uint32_t> unseen;
  std::vector<std::string> flags;
  std::vector<std::string> permanent_flags;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> uid_next;
};

// SELECT, always; "Could not open {path}: {reason}" on failure.
Result<FolderState> open_remote_folder(ImapSession& session, const std::string& path);
// The same, with `then` (atoms only) sent right behind the SELECT, before
// its answer: the folder's state and the answer of `then`, whose FETCH
// responses go to `then_reader` when there is one. `meanwhile` runs while
// the server answers, as in ImapClient::command_then.
Result<std::pair<FolderState, imap::ImapResult<imap::Completion>>> open_remote_folder_then(
    ImapSession& session, const std::string& path, std::string_view then_name, std::vector<imap::Arg> then_args,
    imap::Keep then_keep, const imap::FetchReader* then_reader = nullptr,
    const std::function<void()>& meanwhile = {});
// SELECT unless the path is the selected folder (byte for byte).
Status select_folder(ImapSession& session, const std::string& path);
// Selects the folder and waits in IDLE at most `timeout`; true when the
// server reported news. The session leaves IDLE and has its command read
// time-out back whatever the outcome.
Result<bool> idle_once(ImapSession& session, const std::string& path, std::chrono::milliseconds timeout);

// Folder list

struct RemoteFolder {
  std::string path;                 // as the server sent it (modified UTF-7)
  std::string name;                 // for the window
  std::optional<std::string> role;  // "inbox", "sent", "drafts", "archive", "trash", "junk", "all"
};

Result<std::vector<RemoteFolder>> list_remote_folders(ImapSession& session);
// The folders of a LIST answer, with names and roles; no server involved.
std::vector<RemoteFolder> remote_folders_from_list(const std::vector<imap::ListEntry>& entries);
// Modified UTF-7 to text, leniently: what does not decode stays as sent.
std::string decode_mailbox_name(std::string_view name);

}  // namespace pelgo
