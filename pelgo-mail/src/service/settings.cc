/*
 * Writes one setting under the store lock, after refusing reserved keys without touching the
 * store; an empty key passes and is stored.
 */
#include "service/settings.h"

#include <string>

namespace pelgo {

Status set_mail_setting(Service& service, std::string_view key, const Json& value) {
  if (key.starts_with('_')) return fail(std::string(internal_setting_sentence));
  Status set;
  {
    auto db = service.store->lock();
    set = store_set_setting(*db, key, value);
  }
  if (!set) return fail(local_change_error(set.error()));
  return {};
}

}  // namespace pelgo
