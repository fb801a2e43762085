// secrets/secrets.h: one secret per mail account (a password or an OAuth
// refresh token), kept in the system keyring when it works and otherwise in
// passwords.json in the data folder.
//
// Every call blocks its thread for a keyring round trip or a file rewrite;
// any thread may call, and copies of a store share all of their state.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace pelgo {

struct KeyringFailure {
  enum class Kind {
    NoBackend,  // no keyring on this system: the store moves to the file for good
    Refused,    // the keyring is there but locked or not answering
  };
  Kind kind = Kind::Refused;
  std::string description;  // one line, shown inside the sentences
};

template <class T>
using KeyringResult = Expected<T, KeyringFailure>;

// The system keyring. Implementations keep no state of their own that
// callers could see and are safe to call from any thread.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual KeyringResult<std::optional<std::string>> get(const std::string& key) = 0;
  virtual KeyringResult<void> set(const std::string& key, const std::string& secret) = 0;
  // Succeeds also when there was no entry.
  virtual KeyringResult<void> remove(const std::string& key) = 0;
};

// What the keyring client reports, before it is sorted into a failure kind.
struct KeyringClientError {
  enum class Kind { Platform, NoStorageAccess, BadEncoding, TooLong, Invalid, Ambiguous, NoEntry };
  Kind kind = Kind::Platform;
  std::string detail;      // the system's text (Platform, NoStorageAccess, Invalid)
  std::string diagnostic;  // Platform: the error's full form, searched for "locked"
  std::string attribute;   // TooLong, Invalid
  std::size_t limit = 0;   // TooLong
  std::size_t count = 0;   // Ambiguous
};

KeyringFailure keyring_error_text(const KeyringClientError& error);

// The Secret Service over libsecret: one item per key in the default
// collection, under the application identifier. Calls from all threads
// take turns, one round trip to the daemon at a time.
std::shared_ptr<SecretBackend> keyring_backend();

struct SecretStore {
  std::shared_ptr<const std::filesystem::path> path;  // passwords.json
  std::shared_ptr<std::atomic<bool>> backend_off;
  std::shared_ptr<SecretBackend> backend;  // none: file only
};

// Reads PELGO_MAIL_SECRET_STORE: exactly "file" keeps secrets in the file.
SecretStore secret_store_new(const std::filesystem::path& data_folder);
SecretStore secret_store_build(const std::filesystem::path& data_folder,
                               std::shared_ptr<SecretBackend> backend);

// "keyring" or "file".
std::string secret_store_kind(const SecretStore& store);

Result<std::optional<std::string>> secret_get(const SecretStore& store, const std::string& key);
// lenient: a refusing keyring sends the secret to the file instead of failing.
Status secret_set(const SecretStore& store, const std::string& key, const std::string& secret,
                  bool lenient);
Status secret_delete(const SecretStore& store, const std::string& key);

// passwords.json. Reading never fails: an unreadable or malformed file is an
// empty map. Writers serialise on one process-wide lock; the file is made
// with mode 0600.
std::map<std::string, std::string> file_secrets_read(const std::filesystem::path& path);
Status file_secrets_write(const std::filesystem::path& path,
                          const std::map<std::string, std::string>& secrets);
Status file_secrets_remove(const std::filesystem::path& path, const std::string& key);

}  // namespace pelgo
