// service/settings.h: the mail window's settings, kept in the mail store.
//
// The program has two stores of settings, each beside what it configures:
// - the store's setting table (here): the mail window's settings (`theme`,
//   `remoteAlways`, `remoteSenders`, `copySent:<account>`), read back with the
//   mail state and so changed under the store lock like the mail they
//   describe; keys beginning "_" are the service's own and the window may not
//   set them;
// - settings.json (signin_account/settings.h): the suite-wide settings (the
//   caption style, the account site, its token), read before the store is
//   open and shared with the sign-in that writes the token.
#pragma once

#include <string_view>

#include "service/service.h"
#include "util/json.h"
#include "util/result.h"

namespace pelgo {

inline constexpr std::string_view internal_setting_sentence = "That setting is not one the window can change.";

// Notifies nothing: the window that set it knows.
Status set_mail_setting(Service& service, std::string_view key, const Json& value);

}  // namespace pelgo
