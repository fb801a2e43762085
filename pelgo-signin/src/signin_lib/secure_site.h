// signin_lib/secure_site.h: where the account token may be sent and which
// addresses the account sign-in may open in the browser.
#pragma once

#include <string_view>

namespace pelgo {

// https with a plain authority, or http on a loopback host ("127.0.0.1",
// "localhost", "[::1]") with no port or a port of digits. The text is
// trimmed of Unicode white space first.
bool is_secure_site(std::string_view text);

// What the account sign-in may hand to the browser (the text already
// trimmed): https with a plain authority, or http on exactly 127.0.0.1 with
// a port of digits.
bool is_secure_browser_address(std::string_view text);

}  // namespace pelgo
