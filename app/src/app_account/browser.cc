/*
 * Trims and checks an address before handing it on; a refused one never reaches the opener, whose
 * own result is returned unchanged.
 */
#include "app_account/account.h"
#include "signin_lib/secure_site.h"
#include "util/white_space.h"

namespace pelgo {

Status open_secure_url(std::string_view address, const OpenUrlFn& opener) {
  const std::string_view trimmed = trim_white_space(address);
  if (!is_secure_browser_address(trimmed)) return fail(std::string(insecure_address_sentence));
  return opener(std::string(trimmed));
}

}  // namespace pelgo
