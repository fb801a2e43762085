// service/accounts.h: adding, changing and removing accounts, and reading
// one account's stored configuration.
//
// Each operation runs to its end on the calling thread (a command's pool
// thread) and may hold it for a whole test login, or, when adding a
// provider account, for the browser sign-in. No lock of the service is held
// across a server conversation or a notification; the store lock is taken
// only around one read, save or removal.
#pragma once

#include <string>
#include <string_view>

#include "oauth/oauth.h"
#include "service/service.h"
#include "service/state.h"
#include "service/window_records.h"
#include "store/records.h"
#include "util/guarded.h"
#include "util/result.h"

namespace pelgo {

inline constexpr std::string_view account_not_found_sentence = "That account is not in PelgoMail.";
inline constexpr std::string_view not_an_address_sentence = "That is not an email address.";
inline constexpr std::string_view already_added_sentence = "{} is already in PelgoMail.";
inline constexpr std::string_view choose_provider_sentence = "Choose who this account signs in with.";
inline constexpr std::string_view enter_password_sentence = "Enter the password or app password for this account.";
inline constexpr std::string_view provider_has_no_servers_sentence =
    "This account signs in through its provider, so it has no servers or password to set here.";
inline constexpr std::string_view thunderbird_has_no_servers_sentence =
    "This account is read through Thunderbird; its servers and password are set in Thunderbird.";
inline constexpr std::string_view no_password_sign_in_sentence = "This account does not sign in with a password.";

// The stored configuration of the account whose id equals `account`
// exactly. Takes the store lock for one read.
Result<AccountConfig> find_account(Guarded<Store>& store, const std::string& account);

// Checks the form, signs in once (for a provider, through the browser that
// `open_url` opens, then IMAP), and only then keeps the secret, stores the
// account last, starts its worker and notifies {"accounts": true}. Answers
// the new account id. Blocks for the test login and any browser wait.
Result<std::string> add_account(Service& service, AccountConfig config, const OpenUrlFn& open_url);

// Applies the patch. A change of user, servers or password is first proved
// by a test login to the changed side(s), and replaces the worker; label,
// colour and name alone never do. Answers the account as the next state
// shows it.
Result<AccountSummary> update_account(Service& service, const std::string& account, const AccountPatch& patch);

// Proves the password by an IMAP login, keeps it, forgets the account's
// error and asks the running worker for a pass, which signs in with it.
Status set_account_password(Service& service, const std::string& account, const std::string& password);

// Stops the worker (without waiting for it), removes every stored row, the
// secret, the cached token and the errors, and notifies {"accounts": true};
// an unknown id removes nothing and still notifies. Once the stopped worker
// has ended, rows it wrote meanwhile are removed too, if the account has
// not come back.
Status remove_account(Service& service, const std::string& account);

}  // namespace pelgo
