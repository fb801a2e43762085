/*
 * Finds the credential for a mail account and opens its IMAP session with it. Password accounts
 * read the secret store, unless a refused password has been noted; OAuth accounts use a cached
 * access token or refresh it. connect_account ties this together under a lock per account, and a
 * password refusal it notes is what later password lookups answer with. The caches and locks live
 * in the shared CredentialState.
 */
#include "service/credentials.h"

#include <utility>

#include "oauth/oauth.h"
#include "util/log.h"
#include "util/sentence.h"

namespace pelgo {

namespace {

// A token that expires at this very millisecond counts as expired. The expired entry stays in the
// map, because its refresh token is still needed.
std::optional<std::string> valid_cached_token(CredentialState& state, const std::string& account) {
  const std::int64_t now = epoch_ms(state.clock);
  auto tokens = state.access_tokens.lock();
  auto found = tokens->find(account);
  if (found != tokens->end() && now < found->second.expires_at) return found->second.access_token;
  return std::nullopt;
}

Result<Credential> password_credential(CredentialState& state, const std::string& account) {
  {
    // A noted refusal answers before the store is read, so a password the server turned down is
    // not sent again while the note stands.
    auto failures = state.signin_failures.lock();
    if (auto found = failures->find(account); found != failures->end()) return fail(found->second);
  }
  auto secret = secret_get(state.secrets, account);
  if (!secret) return fail(secret.error());
  if (!*secret) return fail(std::string(password_missing_sentence));
  return Password{std::move(**secret)};
}

Result<Credential> oauth_credential(CredentialState& state, const std::string& account, const AccountConfig& config) {
  if (auto token = valid_cached_token(state, account)) return AccessToken{std::move(*token)};
  // One lock serves all accounts, so refreshes run one at a time.
  auto refreshing = state.refresh_lock.lock();
  // Another thread may have refreshed while this one waited.
  if (auto token = valid_cached_token(state, account)) return AccessToken{std::move(*token)};

  std::optional<std::string> refresh_token;
  {
    // The cached refresh token goes before the stored one: if saving a replaced token failed
    // below, just the cache has the new one.
    auto tokens = state.access_tokens.lock();
    if (auto found = tokens->find(account); found != tokens->end()) refresh_token = found->second.refresh_token;
  }
  if (!refresh_token) {
    auto stored = secret_get(state.secrets, account);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(std::string(sign_in_missing_sentence));
    refresh_token = std::move(**stored);
  }

  auto provider = oauth_provider(config.provider.value_or(""));
  if (!provider) return fail(provider.error());
  auto answer = oauth_refresh(*provider, *refresh_token);
  if (!answer) return fail(answer.error());

  if (answer->refresh_token && *answer->refresh_token != *refresh_token) {
    // A failed save is logged and no more, since the access token just received still works.
    if (auto kept = secret_set(state.secrets, account, *answer->refresh_token, true); !kept)
      notice(account + ": the new sign-in token could not be kept: " + kept.error());
  }
  {
    auto tokens = state.access_tokens.lock();
    (*tokens)[account] = CachedAccessToken{.access_token = answer->access_token,
                                           .refresh_token = answer->refresh_token ? answer->refresh_token
                                                                                  : refresh_token,
                                           .expires_at = answer->expires_at};
  }
  return AccessToken{std::move(answer->access_token)};
}

// Makes the lock on first use. Callers share ownership, so they can wait on it after the map
// itself is unlocked.
std::shared_ptr<PlainLock> connect_lock_of(CredentialState& state, const std::string& account) {
  auto locks = state.connect_locks.lock();
  auto& lock = (*locks)[account];
  if (!lock) lock = std::make_shared<PlainLock>();
  return lock;
}

}  // namespace

Result<Credential> account_credentials(CredentialState& state, const std::string& account,
                                       const AccountConfig& config) {
  if (is_oauth_account(config)) return oauth_credential(state, account, config);
  return password_credential(state, account);
}

Result<ImapSession> connect_account(CredentialState& state, const std::string& account,
                                    const AccountConfig& config) {
  const auto lock = connect_lock_of(state, account);
  // Held through the sign-in and the noting of its failure, so a second connection to the same
  // account waits and then sees the refusal instead of repeating it.
  auto connecting = lock->lock();
  auto credential = account_credentials(state, account, config);
  if (!credential) return fail(credential.error());
  const std::string& login = config.user.empty() ? config.email : config.user;
  auto session = imap_connect(config.imap, login, *credential, state.imap_timeouts);
  if (!session) {
    note_sign_in_failure(state, account, config, session.error());
    return fail(session.error());
  }
  return session;
}

void note_sign_in_failure(CredentialState& state, const std::string& account, const AccountConfig& config,
                          std::string_view failure) {
  if (is_oauth_account(config) || is_thunderbird_account(config)) return;
  // Other failures, such as an unreachable server, leave no note, so the next attempt tries the
  // password again.
  if (failure.find(refused_password_words) == std::string_view::npos) return;
  (*state.signin_failures.lock())[account] = enter_password_again(failure);
}

std::string enter_password_again(std::string_view failure) {
  return as_sentence(failure) + " Enter the password again.";
}

}  // namespace pelgo
