// oauth/scopes.h: private to the oauth folder.
#pragma once

#include <string>

#include "oauth/oauth.h"

namespace pelgo {

// The scopes as one parameter value, joined by single spaces.
inline std::string joined_scopes(const OAuthProvider& provider) {
  std::string out;
  for (const auto& s : provider.scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace pelgo
