// util/open_url.h: the one shape of a browser opener, lent by the command
// layer to the sign-ins that open a page.
#pragma once

#include <functional>
#include <string>

#include "util/result.h"

namespace pelgo {

// Opens an http(s) address in the default browser; the error is a sentence.
// Holds no state; must be safe to call from any thread.
using OpenUrlFn = std::function<Status(const std::string& url)>;

}  // namespace pelgo
