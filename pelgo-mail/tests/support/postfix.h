// A real Postfix (Debian's package) on loopback for tests, in front of the
// Dovecot fixture: sign-in goes to Dovecot's SASL, so a wrong password gets
// Postfix's real 535, and every accepted message is delivered by LMTP into
// Dovecot, where a test reads it back. Its own configuration and queue
// under a temporary folder; stopped by the master's process id.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/dovecot.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace pelgo::testing {

struct PostfixOptions {
  std::string extra_main;  // appended to main.cf as written
  ServerCert cert;         // empty: localhost/127.0.0.1 from shared_test_ca()
};

class Postfix {
 public:
  // `dovecot` must run with its LMTP and inet auth listeners and outlive
  // this server. Throws with the log's tail when Postfix will not start.
  explicit Postfix(const Dovecot& dovecot, PostfixOptions options = {});
  ~Postfix();
  Postfix(const Postfix&) = delete;
  Postfix& operator=(const Postfix&) = delete;

  // Submission: STARTTLS offered, required before AUTH and MAIL.
  std::uint16_t submission_port() const { return submission_port_; }
  // TLS from the first byte.
  std::uint16_t smtps_port() const { return smtps_port_; }
  // STARTTLS offered but optional; AUTH offered in plain text too.
  std::uint16_t plain_port() const { return plain_port_; }
  pid_t master_pid() const { return master_pid_; }
  std::filesystem::path log_file() const { return dir_->path() / "maillog"; }
  std::string log_tail() const;
  // SMTP sessions ended since the server started, as its log has them.
  std::size_t ended_sessions() const;
  // Nothing waits in the queue: every message accepted so far has been
  // delivered (or bounced).
  bool queue_empty() const;

 private:
  void write_config(const Dovecot& dovecot);
  void stop();
  PostfixOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::uint16_t submission_port_ = 0, smtps_port_ = 0, plain_port_ = 0;
  pid_t master_pid_ = -1;
};

// A Dovecot with LMTP and SASL listeners and a Postfix in front of it, for
// the whole test binary, started on first use.
struct MailServers {
  Dovecot dovecot;
  Postfix postfix;
  MailServers();
};
MailServers& shared_mail_servers();

}  // namespace pelgo::testing
