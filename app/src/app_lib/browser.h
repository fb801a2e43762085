// app_lib/browser.h: the default browser, for links and sign-in pages.
#pragma once

#include <string_view>

#include "util/result.h"

namespace pelgo {

// Opens an http or https address with xdg-open, the address as its one
// argument (no shell), and does not wait for it: success means only that
// it started. Safe from any thread.
Status open_in_default_browser(std::string_view url);

}  // namespace pelgo
