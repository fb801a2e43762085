// service/views.h: the window's saved views (its mail settings are in
// service/settings.h).
#pragma once

#include <string_view>

#include "service/service.h"
#include "store/records.h"
#include "util/result.h"

namespace pelgo {

inline constexpr std::string_view account_view_prefix = "account-";
inline constexpr std::string_view account_view_kept_sentence = "An account's own view goes when the account does.";

// A new id goes after the other views; a saved one keeps its place.
// Notifies {"views": true}.
Status save_view(Service& service, const View& view);
// An id that names no view is no error; notifies {"views": true} either way.
Status delete_view(Service& service, std::string_view id);

}  // namespace pelgo
