#include "service/accounts.h"

#include <utility>

namespace pelgo {

Result<AccountConfig> find_account(Guarded<Store>& store, const std::string& account) {
  Result<std::vector<StoredAccount>> accounts;
  {
    auto db = store.lock();
    accounts = store_accounts(*db);
  }
  if (!accounts) return fail(local_copy_error(accounts.error()));
  for (StoredAccount& stored : *accounts) {
    if (stored.id == account) return std::move(stored.config);
  }
  return fail(std::string(account_not_found_sentence));
}

}  // namespace pelgo
