// app_account/account.h: the window's account: who is signed in to the
// maker's account site, and the native pieces of the window's sign-in.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "util/json.h"
#include "util/open_url.h"
#include "util/result.h"

namespace pelgo {

struct AccountState {
  bool signed_in = false;
  std::optional<std::string> name;
  bool offline = false;  // from the stored record: the site gave no usable answer
};

// {"signedIn":…,"name":…|null,"offline":…}
OrderedJson account_state_json(const AccountState& state);

// The record's trimmed name, else its username up to the first "@".
std::optional<std::string> account_display_name(const Json& account);

// Never fails: without an answer from the site the stored record speaks.
// Blocks for at most the site's limits.
AccountState account_state(const std::filesystem::path& settings, HttpLimits limits = {});

constexpr std::string_view insecure_address_sentence = "Only a secure web address can be opened";

// Hands an https address, or http on 127.0.0.1 with a port, trimmed, to
// `opener`; anything else is refused without calling it.
Status open_secure_url(std::string_view address, const OpenUrlFn& opener);

}  // namespace pelgo
