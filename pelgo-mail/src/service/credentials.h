// service/credentials.h: the in-memory sign-in state of every account, and
// the kept connection of an account worker.
//
// Shared by the Service, every account worker and every IDLE watcher; any
// thread may call. Lock order inside: an account's connect lock, then
// `signin_failures` (alone) or `access_tokens`, or `refresh_lock` and then
// `access_tokens`. No lock here is held while a lock of the Service is
// taken. Secrets are never logged and never put into a sentence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/bridge.h"
#include "remote/remote.h"
#include "secrets/secrets.h"
#include "store/records.h"
#include "util/credential.h"
#include "util/guarded.h"
#include "util/result.h"

namespace pelgo {

// The wall clock of the service; tests replace it.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock system_clock_now();
// Milliseconds since the epoch; 0 for a clock before 1970.
std::int64_t epoch_ms(const Clock& clock);

struct CachedAccessToken {
  std::string access_token;
  // The latest refresh token known: the one the last refresh answer
  // carried, else the one used for that refresh.
  std::optional<std::string> refresh_token;
  std::int64_t expires_at = 0;  // ms since the epoch; used while now is before it
};

// A mutex with nothing inside but the poisoning of Guarded.
using PlainLock = Guarded<std::monostate>;

struct CredentialState {
  explicit CredentialState(SecretStore store, Clock now = system_clock_now(), ImapTimeouts timeouts = {})
      : secrets(std::move(store)), clock(std::move(now)), imap_timeouts(timeouts) {}

  // Key: account id. Value: a password, or an OAuth refresh token.
  SecretStore secrets;
  // A refused password, remembered with " Enter the password again.":
  // while an entry exists the account does not sign in at all.
  Guarded<std::map<std::string, std::string>> signin_failures;
  Guarded<std::map<std::string, CachedAccessToken>> access_tokens;
  // One connect lock per account, made on its first sign-in; held across
  // the credential fetch and the IMAP sign-in.
  Guarded<std::map<std::string, std::shared_ptr<PlainLock>>> connect_locks;
  // Held around every OAuth refresh, of all accounts together.
  PlainLock refresh_lock;

  Clock clock;
  ImapTimeouts imap_timeouts;
};

// What an account worker keeps between commands: nothing, a signed-in
// IMAP session, or a bridge connection (never opened in this system).
using WorkerConnection = std::variant<std::monostate, ImapSession, BridgeConnection>;

inline constexpr std::string_view password_missing_sentence =
    "The password for this account is missing. Enter it again.";
inline constexpr std::string_view sign_in_missing_sentence =
    "This account's sign-in is missing. Remove it and add it again.";
// What marks a refused password in a sign-in failure.
inline constexpr std::string_view refused_password_words = "refused the user name or password";

inline bool is_oauth_account(const AccountConfig& config) { return config.auth == "oauth"; }
inline bool is_thunderbird_account(const AccountConfig& config) { return config.backend == "thunderbird"; }

// The account's password, or an OAuth access token (refreshed and cached
// when the cached one has expired). Blocks on the secret store and, for a
// refresh, on the token endpoint while holding `refresh_lock`.
Result<Credential> account_credentials(CredentialState& state, const std::string& account,
                                       const AccountConfig& config);

// Fetches the credential and signs in to the account's IMAP server, under
// the account's connect lock: two threads of one account never sign in at
// the same time. Blocks for the whole sign-in.
Result<ImapSession> connect_account(CredentialState& state, const std::string& account,
                                    const AccountConfig& config);

// "{failure} Enter the password again.", the failure ended as a sentence.
std::string enter_password_again(std::string_view failure);

// Remembers a refused password of a password account, so that it is not
// tried again until it is set anew.
void note_sign_in_failure(CredentialState& state, const std::string& account, const AccountConfig& config,
                          std::string_view failure);

}  // namespace pelgo
