/*
 * Adds, changes and removes mail accounts and keeps the account store, the secret store, the
 * cached tokens and the workers in step. Passwords and provider tokens are tried on the server
 * before they are kept; then the secret is stored, then the config, and then the worker starts.
 * Removal stops the worker first and deletes the secret after the stored account. The guarded
 * parts of the service are locked just for the statement or block that uses them, so no sign-in
 * runs under a lock taken here. After a change, notify tells the window to refresh its accounts.
 */
#include "service/accounts.h"

#include <utility>

#include "bridge/bridge.h"
#include "remote/remote.h"
#include "smtp/smtp.h"
#include "service/worker.h"
#include "util/log.h"
#include "util/sentence.h"
#include "util/white_space.h"

namespace pelgo {

namespace {

// Same length, A-Z matching a-z, every other byte equal.
bool equal_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Folded by hand so that the locale has no say and bytes outside A-Z stay as they are: "Ann"
  // equals "ann", but an accented capital differs from its small letter.
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// A blank label becomes the part before the '@', so x@y gives x. Without an '@' the whole address
// would be taken; add_account has ruled that out.
void apply_label_rule(AccountConfig& config) {
  if (is_blank(config.label)) config.label = config.email.substr(0, config.email.find('@'));
}

// An empty user means that the address is the login. The reference points into config, so it must
// not outlive it.
const std::string& login_of(const AccountConfig& config) { return config.user.empty() ? config.email : config.user; }

// Signs in and out once; the answer is imap_connect's sentence.
Status test_imap_login(Service& service, const Server& server, const std::string& login,
                       const Credential& credential) {
  auto session = imap_connect(server, login, credential, service.options->imap);
  // The sign-in alone decides the answer; nothing in the logout can turn it into a failure.
  if (!session) return fail(session.error());
  imap_logout(std::move(*session));
  return {};
}

// Each lock lasts for its own statement, so the two are not held together and no lock order arises
// between them.
void forget_account_failure(Service& service, const std::string& account) {
  service.credentials->signin_failures.lock()->erase(account);
  service.account_errors->lock()->erase(account);
}

// The cached entry holds the refresh token beside the access token, so both go.
void forget_cached_token(Service& service, const std::string& account) {
  service.credentials->access_tokens.lock()->erase(account);
}

// Stores the new account, then starts it and tells the window. A failed
// save takes back what was kept under the id beforehand, so no secret or
// token outlives an account that never came to be.
Result<std::string> save_new_account(Service& service, const std::string& id, AccountConfig config) {
  // From here on neither the stored config nor the worker's copy carries the password. Callers
  // must have put it in the secret store already, because this is where it is lost.
  config.password.clear();
  // Declared outside the block so that the store lock is released before the keyring call and the
  // worker's start.
  Status saved;
  {
    auto db = service.store->lock();
    saved = store_save_account(*db, id, config);
  }
  if (!saved) {
    // A Thunderbird account has no secret or token kept under its id, so there is nothing to take
    // back.
    if (!is_thunderbird_account(config)) {
      // A failed cleanup is only logged; the caller needs to hear why the save failed.
      if (auto removed = secret_delete(service.credentials->secrets, id); !removed)
        notice(id + ": the secret of an account that could not be saved stays: " + removed.error());
      forget_cached_token(service, id);
    }
    return fail(local_change_error(saved.error()));
  }
  // Without a thread the account is still stored; it starts with the next
  // opening of the service.
  if (auto started = start_worker(service, id, config); !started)
    notice(id + ": the account's worker could not start: " + started.error());
  service.notify(Json{{"accounts", true}});
  return id;
}

Result<std::string> add_provider_account(Service& service, AccountConfig config, const OpenUrlFn& open_url) {
  // A provider named by the caller wins; the address is used to find one only when none was given.
  std::optional<std::string> name = config.provider;
  if (!name) name = provider_for_address(config.email);
  if (!name) return fail(std::string(choose_provider_sentence));
  auto provider = oauth_provider(*name);
  if (!provider) return fail(provider.error());
  config.provider = *name;
  // The provider's servers and the address as login replace whatever the caller filled in.
  config.imap = provider->imap;
  config.smtp = provider->smtp;
  config.user = config.email;

  // The id is made and the secret stored only after the sign-in and the login test, so giving up
  // in the browser leaves nothing behind.
  auto tokens = oauth_sign_in(*provider, config.email, open_url);
  if (!tokens) return fail(tokens.error());
  if (auto tested = test_imap_login(service, config.imap, config.user, AccessToken{tokens->access_token}); !tested)
    return fail(tested.error());

  const std::string id = new_account_id(service.options->clock);
  apply_label_rule(config);
  // Strict, so a locked keyring ends the adding here instead of putting the token in the file. The
  // cache is filled afterwards, so this return leaves no token in it.
  if (auto kept = secret_set(service.credentials->secrets, id, tokens->refresh_token.value_or(""), false); !kept)
    return fail(kept.error());
  (*service.credentials->access_tokens.lock())[id] = CachedAccessToken{
      .access_token = tokens->access_token, .refresh_token = tokens->refresh_token, .expires_at = tokens->expires_at};
  return save_new_account(service, id, std::move(config));
}

Result<std::string> add_password_account(Service& service, AccountConfig config) {
  if (config.password.empty()) return fail(std::string(enter_password_sentence));
  // The user can be passed as it is, because add_account has replaced a blank one with the
  // address.
  if (auto tested = test_imap_login(service, config.imap, config.user, Password{config.password}); !tested)
    return fail(tested.error());
  const std::string id = new_account_id(service.options->clock);
  apply_label_rule(config);
  // Has to come before save_new_account, which clears config.password.
  if (auto kept = secret_set(service.credentials->secrets, id, config.password, false); !kept)
    return fail(kept.error());
  return save_new_account(service, id, std::move(config));
}

Result<std::string> add_thunderbird_account(Service& service, AccountConfig config) {
  // No sign-in test and no secret here: the account is tied to Thunderbird's by the two ids. A
  // name or label from the caller is kept, and the bridge only fills blanks.
  auto bridged = bridge_account(config.email);
  if (!bridged) return fail(bridged.error());
  config.thunderbird = bridged->account_id;
  config.identity = bridged->identity_id;
  if (is_blank(config.name)) config.name = bridged->name;
  if (is_blank(config.label)) config.label = bridged->label;
  return save_new_account(service, new_account_id(service.options->clock), std::move(config));
}

// The trimmed text when it is not empty.
std::optional<std::string> trimmed_value(const std::optional<std::string>& given) {
  // Absent and blank both come back as nullopt, which update_account takes as "leave it alone".
  // Such a field can be changed but not emptied.
  if (!given) return std::nullopt;
  std::string_view trimmed = trim_white_space(*given);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A server with a host is taken whole (its host trimmed); without one, the
// port and security go with it.
std::optional<Server> patched_server(const std::optional<Server>& given) {
  if (!given) return std::nullopt;
  std::string_view host = trim_white_space(given->host);
  // A blank host with port 993 gives nullopt, so a port cannot be changed on its own; the host has
  // to be sent with it.
  if (host.empty()) return std::nullopt;
  return Server{.host = std::string(host), .port = given->port, .security = given->security};
}

// Removes what a stopped worker wrote for an account no longer stored;
// true when there was something.
bool sweep_removed_account(Guarded<Store>& store, const std::string& account) {
  // Held from the check to the removal, so the account cannot be stored again in between and lose
  // its folders.
  auto db = store.lock();
  auto accounts = store_accounts(*db);
  // With an unreadable list it is unknown whether the account is back, so nothing is removed.
  if (!accounts) return false;
  for (const StoredAccount& stored : *accounts) {
    if (stored.id == account) return false;
  }
  auto folders = store_folders(*db, account);
  // Nothing was left behind, so the caller has no change to announce.
  if (!folders || folders->empty()) return false;
  if (auto removed = store_remove_account(*db, account); !removed) {
    notice(account + ": the folders of a removed account stay: " + removed.error());
    return false;
  }
  return true;
}

}  // namespace

Result<AccountConfig> find_account(Guarded<Store>& store, const std::string& account) {
  Result<std::vector<StoredAccount>> accounts;
  {
    auto db = store.lock();
    accounts = store_accounts(*db);
  }
  if (!accounts) return fail(local_copy_error(accounts.error()));
  for (StoredAccount& stored : *accounts) {
    // Moves out of the local list, not out of the store; the caller gets a config of its own.
    if (stored.id == account) return std::move(stored.config);
  }
  return fail(std::string(account_not_found_sentence));
}

Result<std::string> add_account(Service& service, AccountConfig config, const OpenUrlFn& open_url) {
  // Trimmed before the checks, so that spaces cannot hide a duplicate and are not stored.
  config.email = std::string(trim_white_space(config.email));
  if (config.email.find('@') == std::string::npos) return fail(std::string(not_an_address_sentence));

  Result<std::vector<StoredAccount>> accounts;
  {
    auto db = service.store->lock();
    accounts = store_accounts(*db);
  }
  if (!accounts) return fail(local_copy_error(accounts.error()));
  // Compared with accounts of every backend, ignoring ASCII case, so an address read through
  // Thunderbird cannot be added again over IMAP.
  for (const StoredAccount& stored : *accounts) {
    if (equal_ascii_folded(stored.config.email, config.email)) return fail(fill(already_added_sentence, {config.email}));
  }

  if (config.backend == "thunderbird") return add_thunderbird_account(service, std::move(config));
  // Anything but exactly "thunderbird" becomes "imap".
  config.backend = "imap";
  if (is_blank(config.user)) config.user = config.email;
  if (config.auth == "oauth") return add_provider_account(service, std::move(config), open_url);
  // Any value other than "oauth" is dropped, and the account signs in with a password.
  config.auth.clear();
  return add_password_account(service, std::move(config));
}

Result<AccountSummary> update_account(Service& service, const std::string& account, const AccountPatch& patch) {
  auto stored = find_account(*service.store, account);
  if (!stored) return fail(stored.error());
  // Edits go into the copy; the stored config stays as it was, to show below what really changed.
  AccountConfig copy = *stored;

  if (auto label = trimmed_value(patch.label)) copy.label = std::move(*label);
  if (auto color = trimmed_value(patch.color)) copy.color = std::move(*color);
  // Unlike label and color, a blank name is taken over, so the name can be cleared.
  if (patch.name) copy.name = std::string(trim_white_space(*patch.name));

  const std::optional<std::string> user = trimmed_value(patch.user);
  const std::optional<Server> imap = patched_server(patch.imap);
  const std::optional<Server> smtp = patched_server(patch.smtp);
  std::optional<std::string> password;
  // Not trimmed, since spaces may belong to a password.
  if (patch.password && !patch.password->empty()) password = *patch.password;
  // Asks whether a field was given, not whether it differs. Sending the same server again skips
  // the tests but still restarts the worker.
  const bool credential_patch = user || imap || smtp || password;

  if (credential_patch) {
    if (is_thunderbird_account(*stored)) return fail(std::string(thunderbird_has_no_servers_sentence));
    if (is_oauth_account(*stored)) return fail(std::string(provider_has_no_servers_sentence));
    if (user) copy.user = *user;
    if (imap) copy.imap = *imap;
    if (smtp) copy.smtp = *smtp;

    Credential credential;
    if (password) {
      credential = Password{*password};
    } else {
      // A new server or user is tried with the kept password, so a locked keyring stops the change
      // here.
      auto secret = secret_get(service.credentials->secrets, account);
      if (!secret) return fail(secret.error());
      if (!*secret) return fail(std::string(password_missing_sentence));
      credential = Password{std::move(**secret)};
    }
    const bool user_changed = copy.user != stored->user;
    // Only what the change touches is tried: a new smtp server alone skips the IMAP login, while a
    // new user or password tries both.
    if (password || user_changed || copy.imap != stored->imap) {
      if (auto tested = test_imap_login(service, copy.imap, login_of(copy), credential); !tested)
        return fail(tested.error());
    }
    if (password || user_changed || copy.smtp != stored->smtp) {
      if (auto tested = test_smtp(copy, credential); !tested) return fail(tested.error());
    }
    // Reached only after the tests have passed, so a mistyped password does not replace a working
    // one.
    if (password) {
      if (auto kept = secret_set(service.credentials->secrets, account, *password, false); !kept)
        return fail(kept.error());
    }
  }

  Status saved;
  {
    auto db = service.store->lock();
    saved = store_save_account(*db, account, copy);
  }
  if (!saved) return fail(local_change_error(saved.error()));

  // A new label or color leaves the worker running. Otherwise the remembered failures, which
  // belong to the old credentials, are dropped before a worker starts with the new config.
  if (credential_patch) {
    forget_account_failure(service, account);
    stop_worker(service, account);
    if (auto started = start_worker(service, account, copy); !started)
      notice(account + ": the account's worker could not start: " + started.error());
  }
  service.notify(Json{{"accounts", true}});

  // Taken after the save, so the summary shows the new values. If the account was removed
  // meanwhile, the loop finds nothing and the call says so.
  auto state = mail_state_snapshot(service);
  if (!state) return fail(state.error());
  for (AccountSummary& summary : state->accounts) {
    if (summary.id == account) return std::move(summary);
  }
  return fail(std::string(account_not_found_sentence));
}

Status set_account_password(Service& service, const std::string& account, const std::string& password) {
  auto config = find_account(*service.store, account);
  if (!config) return fail(config.error());
  // These accounts do not sign in with a password kept here, so storing one would have no use.
  if (is_oauth_account(*config) || is_thunderbird_account(*config))
    return fail(std::string(no_password_sign_in_sentence));
  if (password.empty()) return fail(std::string(enter_password_sentence));
  if (auto tested = test_imap_login(service, config->imap, login_of(*config), Password{password}); !tested)
    return fail(tested.error());
  if (auto kept = secret_set(service.credentials->secrets, account, password, false); !kept)
    return fail(kept.error());
  // Cleared before the sync is requested, so the old failure is gone when the worker tries again.
  forget_account_failure(service, account);
  service.notify(Json{{"accounts", true}});
  // The worker reads the new password at its next sign-in; no restart.
  (void)send_to_worker(service, account, Sync{});
  return {};
}

Status remove_account(Service& service, const std::string& account) {
  // The handle is copied out before stop_worker, so the thread can still be waited for whatever
  // happens to the map entry.
  ServiceThread worker;
  {
    auto workers = service.workers.lock();
    if (auto found = workers->find(account); found != workers->end()) worker = found->second.thread;
  }
  stop_worker(service, account);
  service.account_errors->lock()->erase(account);
  service.credentials->signin_failures.lock()->erase(account);

  Status removed;
  {
    auto db = service.store->lock();
    removed = store_remove_account(*db, account);
  }
  // The secret is still untouched at this point, so an account that could not be removed keeps it.
  if (!removed) return fail(local_change_error(removed.error()));

  if (!worker.ended()) {
    // A pass the worker was in the middle of writes folders and messages
    // after the removal; they go once it has ended, unless the account was
    // stored again meanwhile.
    auto sweep = start_service_thread("gone-" + account,
                                      [worker, account, store = service.store, notify = service.notify] {
                                        // Waits on a thread of its own, so the caller is not held
                                        // up by a long pass. The lambda holds copies of what it
                                        // needs and no reference to the service.
                                        worker.wait();
                                        if (sweep_removed_account(*store, account)) notify(Json{{"accounts", true}});
                                      });
    if (!sweep) notice(account + ": no thread to tidy up after the removed account: " + sweep.error());
  }

  // Deleting a key without an entry succeeds, so an account that never had a secret passes here
  // too.
  if (auto deleted = secret_delete(service.credentials->secrets, account); !deleted) return fail(deleted.error());
  forget_cached_token(service, account);
  service.notify(Json{{"accounts", true}});
  return {};
}

}  // namespace pelgo
