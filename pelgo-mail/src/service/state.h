// service/state.h: everything the window shows around its message list,
// read from the store and the service's error tables, never a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/service.h"
#include "store/records.h"
#include "store/store.h"
#include "util/json.h"
#include "util/result.h"

namespace pelgo {

struct AccountSummary {
  std::string id;
  std::string email;
  std::string name;
  std::string label;
  std::string color;
  std::string backend;
  std::optional<std::string> provider;  // only for an OAuth account
  std::vector<std::string> aliases;     // always empty
  std::optional<std::string> error;
  bool needs_password = false;  // JSON key "needsPassword"
  std::optional<Server> imap;   // password accounts only
  std::optional<Server> smtp;
  std::string user;  // empty for provider and Thunderbird-backed accounts
  bool operator==(const AccountSummary&) const = default;
};

struct AccountFolders {
  std::string account;
  std::vector<FolderSummary> folders;
  bool operator==(const AccountFolders&) const = default;
};

struct MailState {
  std::vector<AccountSummary> accounts;
  std::vector<AccountFolders> folders;
  std::vector<View> views;  // the account views, then the stored ones
  std::vector<Json> agenda;
  Json settings = Json::object();
  std::string secret_store;  // "keyring" or "file"; JSON key "secretStore"
};

// How far ahead the agenda looks: 15 days from today's local midnight.
constexpr std::int64_t agenda_span_ms = 1'296'000'000;

// Holds the store lock and then account_errors while reading; expands the
// agenda after releasing both.
Result<MailState> mail_state_snapshot(Service& service);

}  // namespace pelgo
