/*
 * Saves or deletes a view under the store lock, then notifies only if that succeeded and only
 * after the lock is released, so the callback never runs with it held.
 */
#include "service/views.h"

#include <string>

namespace pelgo {

namespace {

void notify_views(Service& service) {
  if (service.notify) service.notify(Json{{"views", true}});
}

}  // namespace

Status save_view(Service& service, const View& view) {
  Status saved;
  {
    auto db = service.store->lock();
    saved = store_save_view(*db, view);
  }
  if (!saved) return fail(local_change_error(saved.error()));
  notify_views(service);
  return {};
}

Status delete_view(Service& service, std::string_view id) {
  // Decided by the prefix alone, before the store is locked.
  if (id.starts_with(account_view_prefix)) return fail(std::string(account_view_kept_sentence));
  Status deleted;
  {
    auto db = service.store->lock();
    deleted = store_delete_view(*db, id);
  }
  if (!deleted) return fail(local_change_error(deleted.error()));
  notify_views(service);
  return {};
}

}  // namespace pelgo
