// remote/ops_testing.h: for the tests and the benchmark of the folder
// synchronisation and the message operations: one Dovecot per capability
// profile, sessions on it, the commands a session sent, and a fast filler
// for large folders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/net.h"
#include "remote/remote.h"
#include "remote/live_testing.h"
#include "support/dovecot.h"

namespace pelgo::ops_testing {

namespace t = pelgo::testing;
using namespace std::chrono_literals;

inline const ImapTimeouts quick{.connect = 3000ms, .sign_in = 5000ms, .write = 5000ms, .command = 10000ms};

inline const char* profile_name(t::CapabilityProfile p) {
  switch (p) {
    case t::CapabilityProfile::full: return "full";
    case t::CapabilityProfile::no_move: return "no_move";
    case t::CapabilityProfile::no_move_no_uidplus: return "no_move_no_uidplus";
    case t::CapabilityProfile::no_idle: return "no_idle";
  }
  return "?";
}

inline const t::CapabilityProfile all_profiles[] = {t::CapabilityProfile::full, t::CapabilityProfile::no_move,
                                                    t::CapabilityProfile::no_move_no_uidplus,
                                                    t::CapabilityProfile::no_idle};

// Every user may keep 40 messages, so a test can reach the quota on
// purpose while the others never come near it.
inline constexpr int quota_messages = 40;

// One server per profile for the whole binary, started on first use.
inline t::Dovecot& profile_dovecot(t::CapabilityProfile profile) {
  static std::map<t::CapabilityProfile, std::unique_ptr<t::Dovecot>> servers;
  auto& s = servers[profile];
  if (!s) {
    s = std::make_unique<t::Dovecot>(t::DovecotOptions{
        .capabilities = profile,
        .extra_config = "mail_fsync = never\nmail_plugins = $mail_plugins quota\nplugin {\n  quota = count:User quota\n"
                        "  quota_rule = *:messages=" +
                        std::to_string(quota_messages) + "\n  quota_vsizes = yes\n}\n"});
  }
  return *s;
}

// A server without quota for large folders; nothing is synced to disk,
// which makes filling them quick.
inline t::Dovecot& bulk_dovecot() {
  static t::Dovecot server(t::DovecotOptions{.extra_config = "mail_fsync = never\n"});
  return server;
}

using live_testing::fresh_user;

inline ImapSession sign_in(const t::Dovecot& server, const std::string& user) {
  return live_testing::fresh_user_session(server, user, quick);
}

// The command lines a session sends while this lives, tags taken off
// (through the client's protocol trace on standard error).
class SentCommands {
 public:
  explicit SentCommands(ImapSession& session) : session_(session) {
    ::testing::internal::CaptureStderr();
    session_.client.set_trace(true);
  }
  ~SentCommands() {
    if (!done_) (void)take();
  }
  std::vector<std::string> take() {
    session_.client.set_trace(false);
    done_ = true;
    const std::string text = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (!line.starts_with("C: ")) continue;
      const auto space = line.find(' ', 3);
      // Literal bodies show as "(n bytes)" lines of their own.
      if (line[3] == '(' || space == std::string::npos) continue;
      out.push_back(line.substr(space + 1));
    }
    return out;
  }

 private:
  ImapSession& session_;
  bool done_ = false;
};

// Appends many messages at once: non-synchronising literals, answers read
// in batches so that neither side's buffers fill.
inline void fill_mailbox(std::uint16_t port, const std::string& user, const std::string& mailbox,
                         const std::vector<std::string>& messages) {
  auto stream = net::Stream::connect("127.0.0.1", port, {.read = 30000ms});
  if (!stream) throw std::runtime_error("fill: " + stream.error().text);
  net::BufferedStream io(std::move(*stream), 65536);
  auto line = [&]() {
    auto l = io.read_line();
    if (!l) throw std::runtime_error("fill: " + l.error().text);
    return *l;
  };
  auto until_tagged = [&](const std::string& tag) {
    for (;;) {
      const std::string l = line();
      if (l.starts_with(tag + " ")) {
        if (l.compare(tag.size() + 1, 2, "OK") != 0) throw std::runtime_error("fill: " + l);
        return;
      }
    }
  };
  (void)line();
  (void)io.write("l LOGIN " + user + " pw-" + user + "\r\n");
  (void)io.flush();
  until_tagged("l");
  constexpr std::size_t batch = 100;
  for (std::size_t at = 0; at < messages.size(); at += batch) {
    const std::size_t end = std::min(messages.size(), at + batch);
    for (std::size_t i = at; i < end; ++i) {
      const std::string& m = messages[i];
      (void)io.write("f" + std::to_string(i) + " APPEND \"" + mailbox + "\" {" + std::to_string(m.size()) + "+}\r\n");
      (void)io.write(m);
      (void)io.write("\r\n");
    }
    if (auto f = io.flush(); !f) throw std::runtime_error("fill: " + f.error().text);
    for (std::size_t i = at; i < end; ++i) until_tagged("f" + std::to_string(i));
  }
  (void)io.write("z LOGOUT\r\n");
  (void)io.flush();
}

}  // namespace pelgo::ops_testing
