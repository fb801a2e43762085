// service/window_records.h: the records the window sends to the mail
// service's operations, as the command layer reads them. Scope lives in
// store/records.h, Draft and DraftFile in smtp/smtp.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/records.h"

namespace pelgo {

// Where moved messages go; with both given, the moving decides.
struct Target {
  std::optional<std::string> role;
  std::optional<std::string> folder;
  bool operator==(const Target&) const = default;
};

// A flag change from the window: none leaves that flag (or the labels) as
// they are; a label list replaces the labels.
struct Flags {
  std::optional<bool> seen;
  std::optional<bool> flagged;
  std::optional<bool> answered;
  std::optional<std::vector<std::string>> labels;
  bool operator==(const Flags&) const = default;
};

// What the user changed in an account's settings; none leaves it.
struct AccountPatch {
  std::optional<std::string> label;
  std::optional<std::string> color;
  std::optional<std::string> name;
  std::optional<std::string> user;
  std::optional<Server> imap;
  std::optional<Server> smtp;
  std::optional<std::string> password;  // never written anywhere but the secret store
  bool operator==(const AccountPatch&) const = default;
};

}  // namespace pelgo
