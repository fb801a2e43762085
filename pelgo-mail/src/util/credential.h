// util/credential.h: what signs an account in to its IMAP and SMTP servers.
// Fetched by the mail service just before a connect and kept by nobody:
// it lives for one connect only. Never logged, never in a sentence.
#pragma once

#include <string>
#include <variant>

namespace pelgo {

struct Password {
  std::string text;
};
struct AccessToken {
  std::string text;  // an OAuth 2.0 access token of the account's provider
};

using Credential = std::variant<Password, AccessToken>;

}  // namespace pelgo
