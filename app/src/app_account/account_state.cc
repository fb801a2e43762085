/*
 * Works out who is signed in and turns the result into JSON. Without a token the answer is signed
 * out and no request is made; otherwise the site is asked, and the stored record is used when its
 * answer settles nothing.
 */
#include "app_account/account.h"

#include "signin_account/settings.h"
#include "signin_account/site.h"
#include "util/white_space.h"

namespace pelgo {

OrderedJson account_state_json(const AccountState& state) {
  OrderedJson out = OrderedJson::object();
  out["signedIn"] = state.signed_in;
  out["name"] = state.name ? OrderedJson(*state.name) : OrderedJson(nullptr);
  out["offline"] = state.offline;
  return out;
}

std::optional<std::string> account_display_name(const Json& account) {
  if (!account.is_object()) return std::nullopt;
  // A missing key and a value that is not a string both come back empty, so a name of 5 falls
  // through to the username.
  const auto text = [&](const char* key) -> std::string_view {
    const auto it = account.find(key);
    if (it == account.end() || !it->is_string()) return {};
    return trim_white_space(it->get_ref<const std::string&>());
  };
  if (const auto name = text("name"); !name.empty()) return std::string(name);
  // Without an "@" find gives npos and the whole text is kept; "@example.com" gives a name that is
  // present but empty.
  if (const auto user = text("username"); !user.empty()) return std::string(user.substr(0, user.find('@')));
  return std::nullopt;
}

AccountState account_state(const std::filesystem::path& settings, HttpLimits limits) {
  if (!has_account_token(settings)) return {};
  auto answer = site_whoami(settings, limits);
  if (answer && answer->status >= 200 && answer->status <= 299)
    return {.signed_in = true, .name = account_display_name(answer->body)};
  // These statuses mean signed out, not offline; others outside 2xx, such as 500, go on to the
  // record.
  if (answer && (answer->status == 0 || answer->status == 401)) return {};
  const Json stored = load_settings(settings);
  const auto record = stored.find("accountState");
  return {.signed_in = has_account_token(settings),
          .name = account_display_name(record == stored.end() ? Json(nullptr) : *record),
          .offline = true};
}

}  // namespace pelgo
