/*
 * Runs a private Postfix from a temporary folder, with sign-in checked by a Dovecot and all mail
 * delivered to it by LMTP. The constructor prepares the folders, picks three ports, writes main.cf
 * and master.cf, starts Postfix and waits for the master's pid and then the ports. stop() works
 * from that pid, while the session count and the queue check read the log and the queue folders
 * directly. The Dovecot must be running first, because its ports go into the configuration.
 */
#include "support/postfix.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace pelgo::testing {

namespace {

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stopped daemon may linger as a zombie until init reaps it; that counts
// as gone.
bool process_alive(pid_t pid) {
  // Signal 0 only tests for existence. Any error but ESRCH, such as EPERM, means the process is
  // there.
  if (kill(pid, 0) != 0) return errno != ESRCH;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which may itself contain parentheses, so the last
  // one counts. In "812 (master) Z 1" it is at index 11 and the state at 13. If the file cannot be
  // read, the process counts as alive.
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

}  // namespace

Postfix::Postfix(const Dovecot& dovecot, PostfixOptions options)
    : options_(std::move(options)), dir_(std::make_unique<TempDir>()) {
  namespace fs = std::filesystem;
  // A port of 0 means that Dovecot was set up without that listener; without LMTP nothing could be
  // delivered, and without the auth port nobody could sign in.
  if (dovecot.lmtp_port() == 0 || dovecot.auth_port() == 0)
    throw std::runtime_error("postfix fixture: dovecot needs lmtp and auth_inet");
  // Postfix's own checks want its folders owned by root and not open to
  // others; the temporary folder is made for this process alone.
  fs::permissions(dir_->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir_->path() / "queue");
  fs::create_directories(dir_->path() / "data");
  // The master's lock and the TLS caches live here, written as the mail
  // owner.
  if (const passwd* owner = getpwnam("postfix")) {
    // Skipped when there is no user named postfix. Changing the owner normally needs root, so a
    // failure here ends the setup at once.
    if (chown((dir_->path() / "data").c_str(), owner->pw_uid, owner->pw_gid) != 0)
      throw std::runtime_error("postfix fixture: cannot hand the data folder to postfix");
  }
  // The ports and the certificate must be settled before write_config(), which writes them into
  // both files.
  submission_port_ = free_port();
  smtps_port_ = free_port();
  plain_port_ = free_port();
  if (options_.cert.cert.empty()) {
    // Issued once per process and shared by every instance that brings no certificate of its own.
    static const ServerCert shared = shared_test_ca().issue("postfix");
    options_.cert = shared;
  }
  write_config(dovecot);

  std::string out;
  const int status = run_command({"/usr/sbin/postfix", "-c", dir_->path().string(), "start"}, &out);
  const auto pid_file = dir_->path() / "queue" / "pid" / "master.pid";
  if (status == 0) {
    // The file can exist before the pid is in it, so the wait is for content too. Its result is
    // not checked: if the time runs out, std::stol throws on the empty text and the pid becomes
    // -1.
    wait_until([&] { return fs::exists(pid_file) && !read_file(pid_file).empty(); }, std::chrono::seconds(60));
    try {
      master_pid_ = static_cast<pid_t>(std::stol(read_file(pid_file)));
    } catch (const std::exception&) {
      master_pid_ = -1;
    }
  }
  // The checks run in order and end at the first failure, so without a pid no time is spent on the
  // ports. With one, they can take up to 120 seconds.
  const bool up = master_pid_ > 0 && wait_for_port(submission_port_, std::chrono::seconds(60)) &&
                  wait_for_port(smtps_port_, std::chrono::seconds(30)) && wait_for_port(plain_port_, std::chrono::seconds(30));
  if (!up) {
    // A constructor that throws never reaches its destructor, so a master that did start has to be
    // stopped here.
    stop();
    throw std::runtime_error("postfix did not start (status " + std::to_string(status) + 
                             "): " + out + log_tail());
  }
}

Postfix::~Postfix() { stop(); }

void Postfix::stop() {
  // Makes a second call harmless, and keeps kill() from ever getting -1 or 0, which would signal
  // many processes instead of one.
  if (master_pid_ <= 0) return;
  // The master passes SIGTERM on to its services and exits.
  kill(master_pid_, SIGTERM);
  // The master gets five seconds to end by itself, then SIGKILL and two more for the kernel to
  // remove it.
  if (!wait_until([&] { return !process_alive(master_pid_); }, std::chrono::seconds(5))) {
    kill(master_pid_, SIGKILL);
    wait_until([&] { return !process_alive(master_pid_); }, std::chrono::seconds(2));
  }
  master_pid_ = -1;
}

std::string Postfix::log_tail() const {
  std::string text = read_file(log_file());
  // Only the end is kept for error messages: of 3500 bytes, the first 500 are dropped.
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

std::size_t Postfix::ended_sessions() const {
  const std::string log = read_file(log_file());
  std::size_t n = 0;
  // Counts log lines such as "smtpd[812]: disconnect from ...", over all three ports and since the
  // start. A test that wants its own sessions compares the count before and after; a log not yet
  // there gives 0.
  for (auto at = log.find("]: disconnect from "); at != std::string::npos; at = log.find("]: disconnect from ", at + 1))
    ++n;
  return n;
}

bool Postfix::queue_empty() const {
  namespace fs = std::filesystem;
  // These queues hold the messages themselves, from submission to retry. The search is recursive
  // because Postfix may spread a queue over subfolders.
  for (const char* queue : {"maildrop", "incoming", "active", "deferred", "hold"}) {
    std::error_code ec;
    // The error code keeps a missing queue folder from throwing; such a folder counts as empty.
    for (fs::recursive_directory_iterator it(dir_->path() / "queue" / queue, ec), end; !ec && it != end;
         it.increment(ec))
      if (it->is_regular_file()) return false;
  }
  return true;
}

void Postfix::write_config(const Dovecot& dovecot) {
  const auto& d = dir_->path();
  const std::string lmtp = "lmtp:inet:127.0.0.1:" + std::to_string(dovecot.lmtp_port());
  {
    // extra_main goes last because Postfix uses the last setting of a repeated parameter, so a
    // test can override any line above it. The block closes the file, and so flushes it, before
    // Postfix is started.
    std::ofstream c(d / "main.cf");
    c << "# Written by the test fixture.\n"
      << "compatibility_level = 3.6\n"
      << "queue_directory = " << (d / "queue").string() << "\n"
      << "data_directory = " << (d / "data").string() << "\n"
      << "meta_directory = /etc/postfix\n"
      << "mail_owner = postfix\n"
      << "setgid_group = postdrop\n"
      << "maillog_file = " << log_file().string() << "\n"
      << "maillog_file_prefixes = " << d.string() << "\n"
      << "inet_interfaces = 127.0.0.1\n"
      << "inet_protocols = ipv4\n"
      << "myhostname = mx.pelgo-test.localhost\n"
      << "mydomain = pelgo-test.localhost\n"
      << "myorigin = $myhostname\n"
      // Nothing is local: every recipient goes to Dovecot by LMTP.
      << "mydestination =\n"
      << "local_recipient_maps =\n"
      << "relay_domains =\n"
      << "alias_maps =\n"
      << "alias_database =\n"
      << "mynetworks = 127.0.0.1/32\n"
      << "default_transport = " << lmtp << "\n"
      << "relay_transport = " << lmtp << "\n"
      << "lmtp_host_lookup = native\n"
      << "smtp_host_lookup = native\n"
      << "append_dot_mydomain = no\n"
      << "biff = no\n"
      << "smtputf8_enable = no\n"
      << "smtpd_banner = $myhostname ESMTP\n"
      // Only a signed-in client may send, whatever its address.
      << "smtpd_relay_restrictions = permit_sasl_authenticated, reject\n"
      << "smtpd_recipient_restrictions = permit_sasl_authenticated, reject\n"
      << "smtpd_sasl_auth_enable = yes\n"
      << "smtpd_sasl_type = dovecot\n"
      << "smtpd_sasl_path = inet:127.0.0.1:" << dovecot.auth_port() << "\n"
      << "smtpd_tls_cert_file = " << options_.cert.cert.string() << "\n"
      << "smtpd_tls_key_file = " << options_.cert.key.string() << "\n"
      << "smtpd_tls_security_level = may\n"
      << "smtpd_tls_auth_only = yes\n"
      << "smtpd_tls_protocols = >=TLSv1.2\n"
      << "smtpd_tls_mandatory_protocols = >=TLSv1.2\n"
      // A refused sign-in answers at once; the default pause is a second.
      << "smtpd_error_sleep_time = 0\n"
      << "smtpd_soft_error_limit = 100\n"
      << "smtpd_hard_error_limit = 200\n"
      << "anvil_rate_time_unit = 1s\n"
      << options_.extra_main << "\n";
  }
  {
    // The three smtpd entries differ only in their -o overrides: the submission port insists on
    // STARTTLS, the smtps port speaks TLS from the first byte, and the plain port allows sign-in
    // without TLS. An override line must begin with a blank, which makes it a continuation of the
    // entry above.
    std::ofstream m(d / "master.cf");
    // No service is chrooted: the queue is a temporary folder without the
    // files a chroot would need.
    m << "# Written by the test fixture.\n"
      << "127.0.0.1:" << submission_port_ << " inet n - n - - smtpd\n"
      << "  -o smtpd_tls_security_level=encrypt\n"
      << "127.0.0.1:" << smtps_port_ << " inet n - n - - smtpd\n"
      << "  -o smtpd_tls_wrappermode=yes\n"
      << "127.0.0.1:" << plain_port_ << " inet n - n - - smtpd\n"
      << "  -o smtpd_tls_auth_only=no\n"
      << "cleanup unix n - n - 0 cleanup\n"
      << "qmgr unix n - n 300 1 qmgr\n"
      << "tlsmgr unix - - n 1000? 1 tlsmgr\n"
      << "rewrite unix - - n - - trivial-rewrite\n"
      << "bounce unix - - n - 0 bounce\n"
      << "defer unix - - n - 0 bounce\n"
      << "trace unix - - n - 0 bounce\n"
      << "verify unix - - n - 1 verify\n"
      << "flush unix n - n 1000? 0 flush\n"
      << "proxymap unix - - n - - proxymap\n"
      << "proxywrite unix - - n - 1 proxymap\n"
      << "smtp unix - - n - - smtp\n"
      << "relay unix - - n - - smtp\n"
      << "showq unix n - n - - showq\n"
      << "error unix - - n - - error\n"
      << "retry unix - - n - - error\n"
      << "discard unix - - n - - discard\n"
      << "lmtp unix - - n - - lmtp\n"
      << "anvil unix - - n - 1 anvil\n"
      << "scache unix - - n - 1 scache\n"
      << "postlog unix-dgram n - n - 1 postlogd\n";
  }
}

// Dovecot holds a refused sign-in back (two seconds, and a penalty growing
// with each failure from the same address); tests that want the refusal
// want it now. Without its anvil socket the auth process keeps no penalty.
MailServers::MailServers()
    : dovecot(DovecotOptions{.lmtp = true,
                             .auth_inet = true,
                             .extra_config = "auth_failure_delay = 0\n"
                                             "service anvil {\n  unix_listener anvil-auth-penalty {\n"
                                             "    mode = 0\n  }\n}\n"}),
      postfix(dovecot) {}

MailServers& shared_mail_servers() {
  // Built on first use and kept until the program exits, so tests in one binary share the
  // mailboxes, the queue and the log. If a server fails to start, the exception reaches the caller
  // and the next call tries again.
  static MailServers servers;
  return servers;
}

}  // namespace pelgo::testing
