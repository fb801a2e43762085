// The Secret Service backend, through libsecret.
//
// Every operation works on the default collection only and never asks the
// service to unlock anything: an unlock would show a prompt (or, with no
// display, wait forever). A locked collection answers a search with no
// items and no error, so its state is checked first and reported as a
// refusal instead of "no entry".
#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string>

#include "secrets/secrets.h"
#include "util/app_folder.h"
#include "util/utf8.h"

namespace pelgo {

namespace {

// Built once, on first use, and shared by every search and save, so the returned pointer stays
// valid for the whole process. With SECRET_SCHEMA_NONE libsecret matches the schema name as well
// as the attributes, so changing the name would hide every item stored under the old one.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "com.pelgoworks.mail";
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list.
    out.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
// Frees the list and drops one reference per item, so a SecretItem pointer taken from an
// ItemListPtr must not outlive it.
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// The bus or the service itself is missing: the keyring cannot be used on
// this system. Anything else (a time-out, a locked object, a refusal) keeps
// the keyring in use, so secrets never move to the file on a passing fault.
bool no_service(const GError* e) {
  // Error codes are only unique within their domain, so the domain is compared before the code is
  // read.
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  // A closed connection can be reported in GIO's own domain instead of the D-Bus one. Other GIO
  // errors, such as G_IO_ERROR_TIMED_OUT, give false.
  return e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CLOSED;
}

// Chooses the kind that later decides whether the store gives up on the keyring. With
// reaching_service set, the error becomes Platform whatever its code; otherwise no_service
// decides. keyring_error_text then turns Platform into NoBackend, unless the text mentions a lock,
// and NoStorageAccess into Refused.
KeyringFailure from_gerror(const GError* e, bool reaching_service) {
  const std::string message = e->message ? e->message : "unknown error";
  KeyringClientError client;
  if (reaching_service || no_service(e)) {
    client.kind = KeyringClientError::Kind::Platform;
    client.detail = message;
    // Domain and code, for example "g-dbus-error-quark 2" for an unknown service.
    // keyring_error_text searches this text but leaves it out of the description.
    client.diagnostic = std::string(g_quark_to_string(e->domain)) + " " + std::to_string(e->code);
  } else {
    client.kind = KeyringClientError::Kind::NoStorageAccess;
    client.detail = message;
  }
  return keyring_error_text(client);
}

KeyringFailure locked_failure() {
  return keyring_error_text({.kind = KeyringClientError::Kind::NoStorageAccess,
                             .detail = "the keyring's default collection is locked"});
}

// The open default collection, unlocked.
KeyringResult<CollectionPtr> default_collection() {
  GError* raw = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  // Owns the error from here on, so each return frees it; it holds null when the call succeeded.
  ErrorPtr error(raw);
  if (!service) return std::unexpected(from_gerror(error.get(), true));
  // GLib requires the error pointer to be null on entry to a call.
  raw = nullptr;
  CollectionPtr collection(
      secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                       nullptr, &raw));
  error.reset(raw);
  // The error is tested before the null collection, because null without an error has its own
  // meaning: no collection is assigned to the default alias.
  if (error) return std::unexpected(from_gerror(error.get(), false));
  if (!collection)
    return std::unexpected(keyring_error_text({.kind = KeyringClientError::Kind::NoStorageAccess,
                                               .detail = "the keyring has no default collection"}));
  if (secret_collection_get_locked(collection.get())) return std::unexpected(locked_failure());
  return collection;
}

// The table frees its keys and values with g_free, which is why each string is duplicated before
// it goes in. The two names must match those in schema().
std::unique_ptr<GHashTable, HashUnref> attributes(const std::string& key) {
  std::unique_ptr<GHashTable, HashUnref> table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(std::string(app_identifier).c_str()));
  g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(key.c_str()));
  return table;
}

// SECRET_SEARCH_ALL asks for every match instead of the first, which get needs to notice
// duplicates and remove needs to delete them all. The flags do not ask for the secrets themselves,
// so get loads the one it wants afterwards.
KeyringResult<ItemListPtr> search(SecretCollection* collection, const std::string& key) {
  GError* raw = nullptr;
  auto attrs = attributes(key);
  ItemListPtr items(
      secret_collection_search_sync(collection, schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &raw));
  ErrorPtr error(raw);
  // An empty GList is a null pointer, so only the error tells a failed search from one with no
  // match.
  if (error) return std::unexpected(from_gerror(error.get(), false));
  return items;
}

// libsecret makes its shared service proxy, and the types behind it, on
// first use without a lock of its own: workers fetching their passwords at
// once at start-up broke GLib's assertions. One call at a time, process-wide.
std::mutex& keyring_mutex() {
  static std::mutex mu;
  return mu;
}

// Keeps no state between calls: each operation opens the default collection again and so sees its
// current lock state. An instance can therefore be shared between threads, with keyring_mutex
// putting the calls in order.
class Keyring final : public SecretBackend {
 public:
  KeyringResult<std::optional<std::string>> get(const std::string& key) override {
    // Taken before any libsecret object is created, so it is released last and the references are
    // dropped while it is still held.
    std::lock_guard lock(keyring_mutex());
    auto collection = default_collection();
    if (!collection) return std::unexpected(collection.error());
    auto items = search(collection->get(), key);
    if (!items) return std::unexpected(items.error());
    const guint count = g_list_length(items->get());
    // No entry is a successful answer, distinct from the failures around it.
    if (count == 0) return std::nullopt;
    // Picking one of several could return an outdated password. Two matches for key "a" give
    // "Entry is matched by 2 credentials: account a".
    if (count > 1)
      return std::unexpected(keyring_error_text({.kind = KeyringClientError::Kind::Ambiguous,
                                                 .detail = "account " + key,
                                                 .count = count}));
    // Borrowed from the list, which keeps the item alive until the function returns.
    auto* item = static_cast<SecretItem*>(items->get()->data);
    // An item carries a lock state of its own, so the check on the collection does not cover it.
    if (secret_item_get_locked(item)) return std::unexpected(locked_failure());
    GError* raw = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
      ErrorPtr error(raw);
      return std::unexpected(from_gerror(error.get(), false));
    }
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) return std::unexpected(locked_failure());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Built from the reported length, so a zero byte inside the secret does not cut it short.
    std::string secret(bytes, length);
    if (!utf8_valid(secret))
      return std::unexpected(keyring_error_text({.kind = KeyringClientError::Kind::BadEncoding}));
    return secret;
  }

  // SECRET_ITEM_CREATE_REPLACE overwrites an item with the same attributes. Without it a second
  // save would add a second item, and get would then refuse the key as ambiguous.
  KeyringResult<void> set(const std::string& key, const std::string& secret) override {
    std::lock_guard lock(keyring_mutex());
    auto collection = default_collection();
    if (!collection) return std::unexpected(collection.error());
    auto attrs = attributes(key);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = "PelgoMail secret for account " + key;
    GError* raw = nullptr;
    std::unique_ptr<SecretItem, GObjectUnref> item(secret_item_create_sync(
        collection->get(), schema(), attrs.get(), label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
        nullptr, &raw));
    ErrorPtr error(raw);
    // A null item counts as a failure even without an error. Reporting success here would let the
    // store delete the file copy of a secret that was never saved.
    if (!item) {
      if (error) return std::unexpected(from_gerror(error.get(), false));
      return std::unexpected(locked_failure());
    }
    return {};
  }

  // Deletes every match, which also clears the duplicates that make get refuse. No match is a
  // success, since the loop then has nothing to do. A failure stops the loop, and items deleted
  // before it stay deleted.
  KeyringResult<void> remove(const std::string& key) override {
    std::lock_guard lock(keyring_mutex());
    auto collection = default_collection();
    if (!collection) return std::unexpected(collection.error());
    auto items = search(collection->get(), key);
    if (!items) return std::unexpected(items.error());
    for (GList* l = items->get(); l; l = l->next) {
      GError* raw = nullptr;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw)) {
        ErrorPtr error(raw);
        // An item that vanished after the search is already in the wanted state, so the loop moves
        // on to the next.
        if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) continue;
        if (error) return std::unexpected(from_gerror(error.get(), false));
      }
    }
    return {};
  }
};

}  // namespace

// Makes a new object per call without contacting the service. Separate instances still take turns,
// because the mutex belongs to the process and not to the object.
std::shared_ptr<SecretBackend> keyring_backend() { return std::make_shared<Keyring>(); }

}  // namespace pelgo
