// service/push_testing.h: for the tests of the push and the outbox: a store
// with a second connection beside it, a Dovecot user signed in, and a
// scripted server past its sign-in.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/ops_testing.h"
#include "service/credentials.h"
#include "store/store_testing.h"
#include "support/scripted_server.h"
#include "util/guarded.h"

namespace pelgo::push_testing {

namespace t = pelgo::testing;
namespace o = pelgo::ops_testing;

inline const std::string account = "a1";

inline Store open_store(const std::filesystem::path& file) {
  auto s = store_open(file);
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

// A short message whose one Message-ID is <{id}>.
inline std::string message_with_id(const std::string& id) {
  return "From: Me <me@example.org>\r\nTo: Ann <ann@example.org>\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
         ">\r\n\r\nHello.\r\n";
}

// A store with the folders of account a1 and a peer connection beside it.
struct Local {
  t::TempDir dir;
  Guarded<Store> store{open_store(file())};
  t::Peer peer{file()};

  std::filesystem::path file() const { return dir / "mail.sqlite3"; }
  // As the next start of the program opens it.
  void restart() { *store.lock() = open_store(file()); }

  std::int64_t folder(const std::string& path) {
    auto db = store.lock();
    auto id = store_upsert_folder(*db, account, path, path, std::nullopt);
    if (!id) throw std::runtime_error(id.error());
    return *id;
  }
  void message(std::int64_t folder, std::uint32_t uid, const RemoteFlags& flags = {}) {
    MessageSummary m = t::sample_message(account, "m" + std::to_string(uid), uid, "<m" + std::to_string(uid) + "@x>");
    m.seen = flags.seen;
    m.flagged = flags.flagged;
    m.labels = flags.labels;
    auto db = store.lock();
    ASSERT_TRUE(store_insert_message(*db, folder, uid, m, 10));
  }
  // As the window does it: the store changes at once, the change is queued.
  void change(std::int64_t folder, std::uint32_t uid, const RemoteFlags& after) {
    auto db = store.lock();
    const RemoteFlags before = **store_flags(*db, folder, uid);
    ASSERT_TRUE(store_queue_flags(*db, account, folder, uid, before, after));
    ASSERT_TRUE(store_set_flags(*db, folder, uid, after));
  }
  void move(std::int64_t folder, const std::string& origin, std::uint32_t uid, const std::string& dest) {
    auto db = store.lock();
    ASSERT_TRUE(*store_queue_move(*db, account, folder, uid, origin, dest));
  }
  // A sent copy as keep_sent_copy queues it; answers its id.
  std::int64_t copy(const std::string& path, const std::string& bytes) {
    auto db = store.lock();
    auto id = store_outbox_add(*db, account, path, bytes);
    if (!id) throw std::runtime_error(id.error());
    return *id;
  }
  std::vector<std::string> queued_flags() { return peer.column("SELECT uid, after FROM pending_flags ORDER BY uid"); }
  std::vector<std::string> queued_moves() {
    return peer.column("SELECT uid, dest, sending FROM pending_move ORDER BY uid");
  }
  // "id|tries|failures|parked|error" of every waiting copy.
  std::vector<std::string> outbox() {
    return peer.column("SELECT id, tries, failures, parked, COALESCE(error, '') FROM pending_sent ORDER BY id");
  }
  std::vector<std::string> messages() { return peer.column("SELECT folder, uid FROM message ORDER BY folder, uid"); }
};

// A user of its own on one of the harness's Dovecots, signed in.
struct Remote {
  explicit Remote(t::Dovecot& server_ = o::bulk_dovecot()) : server(server_) {}
  t::Dovecot& server;
  std::string user = o::fresh_user(server, "push");
  WorkerConnection connection = o::sign_in(server, user);
  ImapSession& session() { return std::get<ImapSession>(connection); }

  // Messages with the Message-IDs <m1@x> to <m{n}@x>.
  void deliver(int n, const std::string& mailbox = "INBOX") {
    for (int i = 1; i <= n; ++i) server.deliver(user, mailbox, message_with_id("m" + std::to_string(i) + "@x"));
  }
  // "uid flags" lines, as doveadm reads the mailbox.
  std::string flags(const std::string& mailbox, std::uint32_t uid) {
    std::string out;
    server.doveadm({"-f", "flow", "fetch", "-u", user, "flags", "mailbox", mailbox, "uid", std::to_string(uid)}, &out);
    return out;
  }
  // The Message-ID headers of a mailbox in UID order; empty for none.
  std::vector<std::string> message_ids(const std::string& mailbox) {
    std::string out;
    server.doveadm({"-f", "flow", "fetch", "-u", user, "hdr.message-id", "mailbox", mailbox}, &out);
    std::vector<std::string> ids;
    const std::string key = "hdr.message-id=";
    for (std::size_t at = 0; at < out.size();) {
      std::size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      ids.push_back(line.starts_with(key) ? line.substr(key.size()) : line);
      at = end + 1;
    }
    return ids;
  }
};

inline std::vector<t::ScriptStep> signed_in_script() {
  return {t::say("* OK ready"), t::expect("a1 LOGIN"), t::say("a1 OK signed in"), t::expect("a2 CAPABILITY"),
          t::say("* CAPABILITY IMAP4rev1 UIDPLUS MOVE"), t::say("a2 OK done")};
}

inline std::vector<t::ScriptStep> script_of(std::initializer_list<t::ScriptStep> steps) {
  std::vector<t::ScriptStep> script = signed_in_script();
  script.insert(script.end(), steps);
  return script;
}

inline WorkerConnection scripted_connection(const t::ScriptedServer& server) {
  auto s = imap_connect({.host = "127.0.0.1", .port = server.port(), .security = "none"}, "u", Password{"p"},
                        o::quick);
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

}  // namespace pelgo::push_testing
