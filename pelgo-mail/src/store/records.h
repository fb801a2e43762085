// store/records.h: the records the store keeps and hands out, with their
// stored JSON forms. Part of the store's public interface (store.h).
//
// Writers are deterministic: equal records give byte-identical text, which
// the pending flag queue relies on when it compares stored flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace pelgo {

struct Server {
  std::string host;
  std::uint16_t port = 0;
  std::string security;  // "tls", "starttls", "none", or empty: the port decides
  bool operator==(const Server&) const = default;
};

struct AccountConfig {
  std::string email;
  std::string name;
  std::string label;
  std::string color;
  std::string backend;  // "imap" or "thunderbird"
  Server imap;
  Server smtp;
  std::string user;      // empty: the email address is the login name
  std::string password;  // read from the window, never written
  std::string auth;      // "oauth", or empty for a password account
  std::optional<std::string> provider;
  std::optional<std::string> thunderbird;
  std::optional<std::string> identity;
  bool operator==(const AccountConfig&) const = default;
};

struct Person {
  std::string name;
  std::string address;
  bool operator==(const Person&) const = default;
};

struct RemoteFlags {
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool draft = false;
  std::vector<std::string> labels;
  bool operator==(const RemoteFlags&) const = default;
};

struct View {
  std::string id;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::string query;
  bool operator==(const View&) const = default;
};

// One message as stored and as listed. `id`, `role`, `folder` and
// `snoozed_until` are made when a row is read, never stored.
struct MessageSummary {
  std::string id;  // "account:folder-id:uid"
  std::string account;
  std::optional<std::string> role;
  std::string folder;  // path of the folder the message is shown in
  Person from;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::string subject;
  std::string preview;
  std::int64_t date = 0;  // ms since the epoch
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool draft = false;
  std::uint32_t attachments = 0;
  bool list = false;
  std::vector<std::string> labels;
  std::optional<std::int64_t> snoozed_until;  // JSON key "snoozedUntil"
  std::optional<std::string> message_id;      // JSON key "messageId"
  bool operator==(const MessageSummary&) const = default;
};

struct FolderSummary {
  std::optional<std::string> role;
  std::string name;
  std::string path;
  std::int64_t total = 0;
  std::int64_t unread = 0;
  bool operator==(const FolderSummary&) const = default;
};

struct Folder {
  std::int64_t id = 0;
  std::string account;
  std::string path;
  std::string name;
  std::optional<std::string> role;
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
  bool operator==(const Folder&) const = default;
};

// One stored invitation, as the agenda reads it.
struct StoredInvite {
  std::string id;       // the message id: account, folder id and UID joined by ":"
  std::string account;
  std::string body;     // the iCalendar text
  std::int64_t date = 0;  // the message's date, ms
  bool operator==(const StoredInvite&) const = default;
};

// Which messages the list shows; set by the window.
struct Scope {
  std::optional<std::string> role;
  std::optional<std::string> folder;
  std::optional<std::vector<std::string>> accounts;  // none: every account
};

// The values, for embedding in larger documents.
OrderedJson server_to_json(const Server& server);
OrderedJson account_config_value(const AccountConfig& account);
OrderedJson person_value(const Person& person);
OrderedJson people_value(const std::vector<Person>& people);
OrderedJson remote_flags_value(const RemoteFlags& flags);
OrderedJson view_value(const View& view);

// The stored texts.
std::string account_config_json(const AccountConfig& account);
std::string view_body_json(const View& view);
std::string person_to_json(const Person& person);
std::string people_json(const std::vector<Person>& people);
std::string strings_json(const std::vector<std::string>& texts);
std::string remote_flags_json(const RemoteFlags& flags);
std::string setting_value_json(const Json& value);  // object keys ascending

// True when the text is exactly what person_to_json, people_json or
// strings_json writes for the record it reads as: valid UTF-8, no white
// space, keys in their order, and only the escapes those writers make
// ('"', '\\', \b \f \n \r \t, other control characters as \u00 and two
// lower-case hexadecimal digits). One scan, no record made.
bool person_json_as_written(std::string_view text);
bool people_json_as_written(std::string_view text);
bool strings_json_as_written(std::string_view text);

// Readers: an object with exact keys, or the array form in declared order.
// A duplicate key, a missing required key or a value of the wrong JSON type
// refuses the whole record with the reader's own words.
Result<AccountConfig> account_config_from_json(std::string_view text);
Result<Server> server_from_json(const Json& value);
Result<Person> person_from_json(std::string_view text);
Result<std::vector<Person>> people_from_json(std::string_view text);
Result<std::vector<std::string>> strings_from_json(std::string_view text);
Result<View> view_from_json(std::string_view text);
Result<RemoteFlags> remote_flags_from_json(std::string_view text);

}  // namespace pelgo
