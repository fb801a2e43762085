// remote/live_testing.h: sessions for the tests that talk to a real Dovecot
// or a scripted server. A sign-in that fails ends the test there with the
// server's words (an exception the test runner reports), so that no test
// goes on to read a session it never had.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "remote/remote.h"
#include "support/dovecot.h"
#include "support/scripted_server.h"

namespace pelgo::live_testing {

inline Server loopback(std::uint16_t port) { return {.host = "127.0.0.1", .port = port, .security = "none"}; }

inline ImapSession session_at(const Server& server, const std::string& user, const Credential& credential,
                              const ImapTimeouts& timeouts) {
  auto s = imap_connect(server, user, credential, timeouts);
  if (!s) {
    throw std::runtime_error("signing in to " + server.host + ":" + std::to_string(server.port) + " as " + user +
                             " failed: " + s.error());
  }
  return std::move(*s);
}

// A scripted server's session, signed in as "u" with "p".
inline ImapSession scripted_session(const testing::ScriptedServer& server, const ImapTimeouts& timeouts) {
  return session_at(loopback(server.port()), "u", Password{"p"}, timeouts);
}

// A user of its own, with the password "pw-" and its name.
inline std::string fresh_user(testing::Dovecot& server, const std::string& name) {
  static int n = 0;
  const std::string user = name + std::to_string(++n);
  server.add_user(user, "pw-" + user);
  return user;
}

inline ImapSession fresh_user_session(const testing::Dovecot& server, const std::string& user,
                                      const ImapTimeouts& timeouts) {
  return session_at(loopback(server.imap_port()), user, Password{"pw-" + user}, timeouts);
}

}  // namespace pelgo::live_testing
