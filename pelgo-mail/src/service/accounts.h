// service/accounts.h: adding, changing and removing accounts, and reading
// one account's stored configuration.
//
// Each operation runs to its end on the calling thread (a command's pool
// thread) and may hold it for a whole test login, or, when adding a
// provider account, for the browser sign-in. No lock of the service is held
// across a server conversation or a notification.
#pragma once

#include <string>
#include <string_view>

#include "service/service.h"
#include "store/records.h"
#include "util/guarded.h"
#include "util/result.h"

namespace pelgo {

inline constexpr std::string_view account_not_found_sentence = "That account is not in PelgoMail.";

// The stored configuration of the account whose id equals `account`
// exactly. Takes the store lock for one read.
Result<AccountConfig> find_account(Guarded<Store>& store, const std::string& account);

}  // namespace pelgo
