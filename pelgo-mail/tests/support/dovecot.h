// A real Dovecot (Debian's packages) on loopback for tests: its own ports,
// folders and certificate from the test CA, stopped by its process id.
// Other tests extend it through DovecotOptions, never by editing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace pelgo::testing {

// What CAPABILITY says after sign-in. The commands themselves stay
// available; clients decide by what is announced.
enum class CapabilityProfile { full, no_move, no_move_no_uidplus, no_idle };

struct DovecotUser {
  std::string name;
  std::string password;
};

struct DovecotOptions {
  std::vector<DovecotUser> users = {{"alice", "alice-pass"}, {"bob", "bob-pass"}};
  CapabilityProfile capabilities = CapabilityProfile::full;
  bool imap = true;          // plain IMAP that also offers STARTTLS
  bool imaps = true;         // implicit TLS
  bool lmtp = false;         // an LMTP inet listener (delivery from an MTA)
  bool auth_inet = false;    // `service auth` on an inet port (an MTA's SASL)
  // Replaces the default passdb (a passwd-file per user of `users`), e.g.
  // with an oauth2 passdb.
  std::string passdb;
  std::string auth_mechanisms = "plain login";
  // Mailboxes with special-use flags made for every user; empty: none.
  std::map<std::string, std::string> special_use = {
      {"Drafts", "\\Drafts"}, {"Sent", "\\Sent"}, {"Trash", "\\Trash"},
      {"Junk", "\\Junk"},     {"Archive", "\\Archive"}};
  std::string extra_config;  // appended to dovecot.conf as written
  std::chrono::seconds idle_notify_interval{1};
  ServerCert cert;  // empty: localhost/127.0.0.1 from shared_test_ca()
};

class Dovecot {
 public:
  // Starts the server and waits until it listens (throws on failure, with
  // the log's tail in the message).
  explicit Dovecot(DovecotOptions options = {});
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  std::uint16_t imap_port() const { return imap_port_; }
  std::uint16_t imaps_port() const { return imaps_port_; }
  std::uint16_t lmtp_port() const { return lmtp_port_; }
  std::uint16_t auth_port() const { return auth_port_; }
  const std::filesystem::path& base_dir() const { return dir_->path(); }
  std::filesystem::path config_file() const { return dir_->path() / "dovecot.conf"; }
  std::filesystem::path log_file() const { return dir_->path() / "dovecot.log"; }
  const DovecotOptions& options() const { return options_; }

  // A user whose mailboxes start empty; works while the server runs (each
  // user has a passwd-file of its own). Returns the name.
  std::string add_user(const std::string& name, const std::string& password);
  // The same user, returned as an e-mail address for clients that want one:
  // sign-in and delivery use only the part before '@', so the address logs
  // in, receives and is named in doveadm's -u as the user itself.
  std::string add_address_user(const std::string& name, const std::string& password);

  // doveadm with this instance's configuration; returns its exit status.
  int doveadm(const std::vector<std::string>& args, std::string* output = nullptr) const;
  // Each throws std::runtime_error with doveadm's words when it fails.
  void deliver(const std::string& user, const std::string& mailbox, const std::string& message) const;
  void create_mailbox(const std::string& user, const std::string& mailbox) const;
  void add_flags(const std::string& user, const std::string& mailbox, std::uint32_t uid,
                 const std::string& flags) const;
  void expunge(const std::string& user, const std::string& mailbox, std::uint32_t uid) const;
  void kick(const std::string& user) const;
  // UIDs of a mailbox, ascending.
  std::vector<std::uint32_t> uids(const std::string& user, const std::string& mailbox) const;
  // Stops the server by its process id and starts it again with the same
  // ports, users and mail: every session is cut, nothing stored is lost.
  void restart();

 private:
  void write_config();
  void start();
  DovecotOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::uint16_t imap_port_ = 0, imaps_port_ = 0, lmtp_port_ = 0, auth_port_ = 0;
  Process server_;
};

// How many of the user's IMAP sessions wait in IDLE now, read from their
// process titles: the server needs "verbose_proctitle = yes" in its
// extra_config.
int sessions_in_idle(const std::string& user);

// One server with the default options for the whole test binary, started
// on first use.
Dovecot& shared_dovecot();

// A short message with the given subject, CR LF line ends.
std::string test_message(const std::string& subject, const std::string& body = "Hello.\r\n");

}  // namespace pelgo::testing
