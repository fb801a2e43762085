/*
 * Keeps one secret per key in the system keyring where that works, and in passwords.json
 * otherwise. Reads look in the file first and move what they find into the keyring; saves and
 * deletes go to the keyring first and then clear the file copy. A NoBackend failure sets a flag
 * shared by all copies of the store, and from then on only the file is used. A Refused failure
 * leaves the keyring in use and normally goes back to the caller. Changes to the file run under
 * one process-wide mutex, which callers of the writing helpers named "unlocked" must already hold.
 */
#include "secrets/secrets.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>

#include "util/app_folder.h"
#include "util/file_replace.h"
#include "util/json.h"
#include "util/log.h"
#include "util/utf8.h"

namespace pelgo {

namespace {

constexpr std::string_view refused_sentence =
    "The system keyring is locked or would not answer. Unlock it and try again. (";
constexpr std::string_view save_failed = "Could not save the password: ";
constexpr std::string_view remove_failed = "Could not remove the password file: ";

// Closes the bracket that the sentence leaves open, as in "... try again. (Data is not UTF-8
// encoded)".
std::string refused(const KeyringFailure& f) {
  return std::string(refused_sentence) + f.description + ")";
}

// Every read-modify-write of passwords.json holds this until its move is
// done, so two writers never share the temporary file or lose a key.
std::mutex& file_mutex() {
  static std::mutex mu;
  return mu;
}

// Gives an empty map for a file that is missing, unreadable, not UTF-8 or not a JSON object. One
// value that is not a string empties the whole result: {"a":"x","b":1} yields no keys, not just
// "a".
std::map<std::string, std::string> read_unlocked(const std::filesystem::path& path) {
  const auto read = read_whole_file(path);
  if (!read || !utf8_valid(*read)) return {};
  const std::string& text = *read;
  // Ordinary JSON rules: white space anywhere, the last of two equal keys.
  const auto value = json_parse(text);
  if (!value || !value->is_object()) return {};
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : value->items()) {
    if (!v.is_string()) return {};
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

Status write_unlocked(const std::filesystem::path& path,
                      const std::map<std::string, std::string>& secrets) {
  // An empty map deletes the file instead of writing an empty object, and a file that is already
  // gone counts as success.
  if (secrets.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(std::string(remove_failed) + ec.message());
    return {};
  }
  Json object = Json::object();
  for (const auto& [k, v] : secrets) object[k] = v;
  // The data folder is normally there already (the store lives in it).
  if (auto made = create_private_folder(path.parent_path()); !made)
    return fail(std::string(save_failed) + made.error());
  auto temp = path;
  // Only the last extension is swapped, so passwords.json becomes passwords.json.tmp in the same
  // folder. The name is fixed, hence the need for the mutex.
  temp.replace_extension(".json.tmp");
  auto written = replace_file(temp, path, json_compact(object));
  if (!written) return fail(std::string(save_failed) + written.error());
  return {};
}

Status remove_unlocked(const std::filesystem::path& path, const std::string& key) {
  auto secrets = read_unlocked(path);
  // An absent key returns before any write, so a file that could not be parsed, and so read as
  // empty, is left untouched.
  if (secrets.erase(key) == 0) return {};
  return write_unlocked(path, secrets);
}

void switch_off(const SecretStore& store, const KeyringFailure& failure) {
  // exchange returns the old value, so when several threads fail at once only the first logs the
  // notice.
  if (!store.backend_off->exchange(true))
    notice("no system keyring (" + failure.description + "); keeping secrets in the private file");
}

bool backend_on(const SecretStore& store) { return store.backend && !store.backend_off->load(); }

}  // namespace

// Takes no lock, as it changes nothing and writers put a new file in place by a move.
std::map<std::string, std::string> file_secrets_read(const std::filesystem::path& path) {
  return read_unlocked(path);
}

// Replaces the whole content and merges nothing. The mutex is not recursive, so code already
// holding it must call write_unlocked instead.
Status file_secrets_write(const std::filesystem::path& path,
                          const std::map<std::string, std::string>& secrets) {
  std::lock_guard lock(file_mutex());
  return write_unlocked(path, secrets);
}

Status file_secrets_remove(const std::filesystem::path& path, const std::string& key) {
  std::lock_guard lock(file_mutex());
  return remove_unlocked(path, key);
}

// Turns a client error into the text to show and the kind that steers the store. Only Platform can
// give NoBackend, which switches the keyring off; the other kinds give Refused and keep it on.
KeyringFailure keyring_error_text(const KeyringClientError& e) {
  using K = KeyringClientError::Kind;
  switch (e.kind) {
    case K::Platform: {
      std::string description = "Platform secure storage failure: " + e.detail;
      std::string probe = description + " " + e.diagnostic;
      for (char& c : probe)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // A platform error that speaks of a lock means the keyring exists, so it is Refused.
      // "Collection is Locked" matches because the probe was lower-cased first; the description
      // keeps its own case.
      const bool locked = probe.find("locked") != std::string::npos;
      return {locked ? KeyringFailure::Kind::Refused : KeyringFailure::Kind::NoBackend,
              std::move(description)};
    }
    case K::NoStorageAccess:
      return {KeyringFailure::Kind::Refused, "Couldn't access platform secure storage: " + e.detail};
    case K::BadEncoding:
      return {KeyringFailure::Kind::Refused, "Data is not UTF-8 encoded"};
    case K::TooLong:
      return {KeyringFailure::Kind::Refused, "Attribute '" + e.attribute + "' is longer than platform limit of " +
                                                 std::to_string(e.limit) + " chars"};
    case K::Invalid:
      return {KeyringFailure::Kind::Refused, "Attribute " + e.attribute + " is invalid: " + e.detail};
    case K::Ambiguous:
      return {KeyringFailure::Kind::Refused,
              "Entry is matched by " + std::to_string(e.count) + " credentials: " + e.detail};
    case K::NoEntry:
      break;
  }
  return {KeyringFailure::Kind::Refused, "No matching entry found in secure storage"};
}

// Path and flag sit behind shared pointers, so copies of the store agree on whether the keyring is
// off. A null backend means file only.
SecretStore secret_store_build(const std::filesystem::path& data_folder,
                               std::shared_ptr<SecretBackend> backend) {
  return SecretStore{
      .path = std::make_shared<const std::filesystem::path>(data_folder / "passwords.json"),
      .backend_off = std::make_shared<std::atomic<bool>>(false),
      .backend = std::move(backend),
  };
}

SecretStore secret_store_new(const std::filesystem::path& data_folder) {
  const char* choice = std::getenv("PELGO_MAIL_SECRET_STORE");
  // Only the exact value "file" selects the file; an unset variable or other text selects the
  // keyring, whose presence is first tested when a secret is used.
  if (choice && std::string_view(choice) == "file") return secret_store_build(data_folder, nullptr);
  return secret_store_build(data_folder, keyring_backend());
}

// The answer can change from "keyring" to "file" while the program runs, once an operation fails
// with NoBackend.
std::string secret_store_kind(const SecretStore& store) { return backend_on(store) ? "keyring" : "file"; }

Result<std::optional<std::string>> secret_get(const SecretStore& store, const std::string& key) {
  {
    // The file wins over the keyring, because a successful keyring save removes the file copy; a
    // key still here may be newer than the keyring's entry.
    const auto secrets = file_secrets_read(*store.path);
    if (auto it = secrets.find(key); it != secrets.end()) {
      if (backend_on(store)) {
        // The file copy goes only after the keyring has taken the secret. A refusal leaves it
        // there for the next read to try again, and the caller gets the value either way.
        auto moved = store.backend->set(key, it->second);
        if (moved) {
          (void)file_secrets_remove(*store.path, key);
        } else if (moved.error().kind == KeyringFailure::Kind::NoBackend) {
          switch_off(store, moved.error());
        }
      }
      return it->second;
    }
  }
  if (!backend_on(store)) return std::nullopt;
  auto found = store.backend->get(key);
  if (found) return *found;
  if (found.error().kind == KeyringFailure::Kind::NoBackend) {
    switch_off(store, found.error());
    return std::nullopt;
  }
  // Reported as an error, so that a locked keyring is not mistaken for a key without a secret.
  return fail(refused(found.error()));
}

Status secret_set(const SecretStore& store, const std::string& key, const std::string& secret,
                  bool lenient) {
  if (backend_on(store)) {
    auto kept = store.backend->set(key, secret);
    // An old file copy would hide the new secret, since secret_get looks there first. A failed
    // removal is therefore returned even though the keyring holds the secret.
    if (kept) return file_secrets_remove(*store.path, key);
    if (kept.error().kind == KeyringFailure::Kind::NoBackend) {
      switch_off(store, kept.error());
    } else if (!lenient) {
      // A strict caller gets the refusal and nothing is written. A lenient one goes on to the
      // file, as does every caller after NoBackend.
      return fail(refused(kept.error()));
    } else {
      notice("the system keyring refused a secret (" + kept.error().description +
             "); keeping it in the private file until it takes it");
    }
  }
  // Held across both the read and the write, so a key saved by another thread in between is not
  // lost.
  std::lock_guard lock(file_mutex());
  auto secrets = read_unlocked(*store.path);
  secrets[key] = secret;
  return write_unlocked(*store.path, secrets);
}

Status secret_delete(const SecretStore& store, const std::string& key) {
  if (backend_on(store)) {
    auto removed = store.backend->remove(key);
    if (!removed) {
      if (removed.error().kind == KeyringFailure::Kind::NoBackend) {
        switch_off(store, removed.error());
      } else {
        // Returns before the file is touched, so a refused delete leaves any file copy in place
        // too.
        return fail(refused(removed.error()));
      }
    }
  }
  // Runs even after the keyring delete worked: a lenient save may have left a copy here, which the
  // next secret_get would find and move back into the keyring.
  return file_secrets_remove(*store.path, key);
}

}  // namespace pelgo
