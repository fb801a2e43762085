/*
 * Runs a private Dovecot server for tests. The constructor prepares a folder, picks the ports,
 * writes the user files and the configuration, and then starts the process; the order matters
 * because the configuration carries the ports and paths that start() relies on. Mailbox operations
 * run doveadm against the same configuration file, so they act on the mail that connected IMAP
 * clients see, and apart from kick() they turn a non-zero status into an exception. The folder,
 * ports and options last as long as the object, which lets restart() bring back the same server.
 */
#include "support/dovecot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace pelgo::testing {

namespace {

// Dovecot 2.3's own list after sign-in; profiles leave words out of it.
const char* const full_capabilities =
    "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES THREAD=REFS "
    "THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN NAMESPACE UIDPLUS "
    "LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH "
    "LIST-STATUS BINARY MOVE SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW STATUS=SIZE SAVEDATE LITERAL+ "
    "NOTIFY SPECIAL-USE";

// Compares whole words, so leaving out "SORT" from "IDLE SORT SORT=DISPLAY" gives "IDLE
// SORT=DISPLAY". The result is joined by single spaces, and a word that is not in the list changes
// nothing.
std::string without(std::string caps, const std::vector<std::string>& words) {
  std::istringstream in(caps);
  std::string word, out;
  while (in >> word) {
    if (std::find(words.begin(), words.end(), word) != words.end()) continue;
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

// Keeps the last 3000 bytes: a log of 5000 is cut to start at offset 2000. A file that cannot be
// opened gives an empty string, so an error message can be built before the server has written any
// log.
std::string tail_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

}  // namespace

Dovecot::Dovecot(DovecotOptions options) : options_(std::move(options)), dir_(std::make_unique<TempDir>()) {
  namespace fs = std::filesystem;
  // The mail processes run as another user and must reach their folders.
  fs::permissions(dir_->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir_->path() / "mail");
  // Only root can give the folder away. The ids must match the uid=8 gid=8 that write_config()
  // puts in the userdb, or the mail processes could not write there.
  if (geteuid() == 0) {
    if (chown((dir_->path() / "mail").c_str(), 8, 8) != 0)
      throw std::runtime_error("dovecot fixture: cannot hand the mail folder to the mail user");
  }
  // A listener that is switched off keeps port 0, which write_config() and start() both read as
  // "not there".
  if (options_.imap) imap_port_ = free_port();
  if (options_.imaps) imaps_port_ = free_port();
  if (options_.lmtp) lmtp_port_ = free_port();
  if (options_.auth_inet) auth_port_ = free_port();
  // Issued once per process and reused by each server without a certificate of its own. It is
  // stored in options_ because write_config() takes the paths from there.
  if (options_.cert.cert.empty()) {
    static const ServerCert shared = shared_test_ca().issue("dovecot");
    options_.cert = shared;
  }
  // One passwd-file per user: a new user is a new file, which the server
  // opens on its first lookup (a changed file is noticed only later).
  fs::create_directories(dir_->path() / "users");
  // Alice's file holds "alice:{PLAIN}alice-pass". The temporary stream closes at the end of its
  // statement, so the files are complete before the server starts.
  for (const auto& u : options_.users) std::ofstream(dir_->path() / "users" / u.name) << u.name << ":{PLAIN}" << u.password << "\n";
  write_config();
  start();
}

Dovecot::~Dovecot() { server_.stop(); }

// -F keeps Dovecot in the foreground, so the process held in server_ is the master itself and
// stopping it stops the server.
void Dovecot::start() {
  server_ = Process({.argv = {"dovecot", "-F", "-c", config_file().string()},
                     .log = dir_->path() / "dovecot.out"});
  // One open port is taken as the sign that the server is up: IMAP first, then IMAPS, then LMTP.
  // With imap off and imaps on, the IMAPS port is probed.
  const std::uint16_t probe = imap_port_ ? imap_port_ : imaps_port_ ? imaps_port_ : lmtp_port_;
  if (probe && !wait_for_port(probe, std::chrono::seconds(60))) {
    // The process's own output comes first and then Dovecot's log, since a startup error may be in
    // either.
    throw std::runtime_error("dovecot did not start: " + tail_of(dir_->path() / "dovecot.out") +
                             tail_of(log_file()));
  }
}

// The configuration is not written again, so changes to options_ since construction have no effect
// on it; users added meanwhile stay known through their files.
void Dovecot::restart() {
  server_.stop();
  start();
}

// Needs the ports, the certificate and the folder settled beforehand, as their values are copied
// into the text.
void Dovecot::write_config() {
  const auto& d = dir_->path();
  const bool root = geteuid() == 0;
  std::string caps = full_capabilities;
  switch (options_.capabilities) {
    case CapabilityProfile::full: break;
    case CapabilityProfile::no_move: caps = without(caps, {"MOVE"}); break;
    case CapabilityProfile::no_move_no_uidplus: caps = without(caps, {"MOVE", "UIDPLUS"}); break;
    case CapabilityProfile::no_idle: caps = without(caps, {"IDLE"}); break;
  }
  std::ofstream c(config_file());
  // The "<" before the certificate and key paths makes Dovecot read the value from that file.
  // Plain-text sign-in is allowed so that tests can use LOGIN on the unencrypted port. In the mail
  // location %n is the user name without its domain, so "bob" and "bob@localhost" share one
  // mailbox tree.
  c << "# Written by the test fixture.\n"
    << "base_dir = " << (d / "run").string() << "\n"
    << "state_dir = " << (d / "state").string() << "\n"
    << "log_path = " << log_file().string() << "\n"
    << "instance_name = pelgo-test-" << (imap_port_ ? imap_port_ : imaps_port_) << "\n"
    << "protocols = imap" << (options_.lmtp ? " lmtp" : "") << "\n"
    << "listen = 127.0.0.1\n"
    << "ssl = yes\n"
    << "ssl_cert = <" << options_.cert.cert.string() << "\n"
    << "ssl_key = <" << options_.cert.key.string() << "\n"
    << "ssl_min_protocol = TLSv1.2\n"
    << "disable_plaintext_auth = no\n"
    << "auth_mechanisms = " << options_.auth_mechanisms << "\n"
    << "auth_verbose = yes\n"
    // Refused sign-ins answer at once and do not slow down the next ones
    // (tests refuse passwords on purpose, all from 127.0.0.1).
    << "auth_failure_delay = 0\n"
    << "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n"
    << "mail_location = sdbox:" << (d / "mail").string() << "/%n\n"
    << "mail_max_userip_connections = 200\n"
    << "imap_idle_notify_interval = " << options_.idle_notify_interval.count() << " secs\n"
    << "shutdown_clients = yes\n"
    << "login_greeting = Dovecot ready.\n";
  // The first valid ids are lowered to 8 because Dovecot refuses mail users below its limit, and
  // the mail here belongs to id 8.
  if (root) {
    c << "default_login_user = dovenull\n"
      << "default_internal_user = dovecot\n"
      << "default_internal_group = dovecot\n"
      << "first_valid_uid = 8\nfirst_valid_gid = 8\n";
  } else {
    // Without root Dovecot cannot switch users, so its processes and the mail all use the id of
    // the test.
    const std::string me = std::to_string(geteuid());
    c << "default_login_user = " << me << "\ndefault_internal_user = " << me << "\n"
      << "first_valid_uid = " << me << "\n";
  }
  // A given passdb stands alone: the files in users/, and with them add_user(), then matter only
  // if that text refers to them.
  if (!options_.passdb.empty()) {
    c << options_.passdb << "\n";
  } else {
    c << "passdb {\n  driver = passwd-file\n  args = username_format=%n " << (d / "users").string() << "/%n\n}\n";
  }
  // doveadm and LMTP look users up without a password. allow_all_users makes the static userdb
  // answer without asking the passdb first, which also suits a passdb that can only check
  // credentials.
  c << "userdb {\n  driver = static\n  args = allow_all_users=yes home=" << (d / "mail").string() << "/%n"
    << (root ? " uid=8 gid=8" : " uid=" + std::to_string(geteuid()) + " gid=" + std::to_string(getegid()))
    << "\n}\n";
  c << "service imap-login {\n"
    << "  inet_listener imap {\n    port = " << imap_port_ << "\n  }\n"
    << "  inet_listener imaps {\n    port = " << imaps_port_ << "\n    ssl = yes\n  }\n"
    << "}\n";
  // Port 0 everywhere else keeps the packaged defaults (143, 993, 4190…)
  // from being bound.
  c << "service imap {\n  process_limit = 100\n}\n";
  if (options_.lmtp) {
    c << "service lmtp {\n  inet_listener lmtp {\n    address = 127.0.0.1\n    port = " << lmtp_port_
      << "\n  }\n}\n";
  }
  c << "service auth {\n";
  if (options_.auth_inet) {
    c << "  inet_listener auth-inet {\n    address = 127.0.0.1\n    port = " << auth_port_ << "\n  }\n";
  }
  c << "  unix_listener auth-client-open {\n    mode = 0666\n  }\n}\n";
  c << "namespace inbox {\n  inbox = yes\n  separator = /\n";
  // auto = subscribe makes the mailbox exist and be subscribed for a user who has just been added,
  // so LIST shows it without any setup.
  for (const auto& [name, use] : options_.special_use)
    c << "  mailbox \"" << name << "\" {\n    auto = subscribe\n    special_use = " << use << "\n  }\n";
  c << "}\n";
  c << "protocol imap {\n  imap_capability = " << caps << "\n}\n";
  // Comes last, so a global setting repeated here replaces the one written above.
  c << options_.extra_config << "\n";
}

// Needs no reload, as the server opens the file at the user's first sign-in. Use a new name each
// time: an existing one has its file overwritten, which the server may notice late, and gets a
// second entry in options_.
std::string Dovecot::add_user(const std::string& name, const std::string& password) {
  std::ofstream(dir_->path() / "users" / name) << name << ":{PLAIN}" << password << "\n";
  options_.users.push_back({name, password});
  return name;
}

// The file and options_ hold the bare name; only the returned string has the domain, which the %n
// in the configuration drops again.
std::string Dovecot::add_address_user(const std::string& name, const std::string& password) {
  return add_user(name, password) + "@pelgo.test";
}

// The arguments go right after -c, so they may begin with a global option, as the "-f flow" in
// uids() does. No shell is involved, and mailbox names need no quoting.
int Dovecot::doveadm(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> argv{"doveadm", "-c", config_file().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, output);
}

namespace {
// `out` must stay a reference: callers pass it in the same call whose first argument runs doveadm
// and fills it, so a copy could be taken while it is still empty.
void check(int status, const std::string& what, const std::string& out) {
  if (status != 0) throw std::runtime_error("doveadm " + what + " failed: " + out);
}
}  // namespace

// doveadm save reads the message from standard input, so the text goes through a file that the
// shell redirects. The counter is atomic, which keeps file names apart when several threads
// deliver.
void Dovecot::deliver(const std::string& user, const std::string& mailbox, const std::string& message) const {
  static std::atomic<int> counter{0};
  const auto file = dir_->path() / ("message-" + std::to_string(++counter) + ".eml");
  {
    // The inner block closes the stream, so the whole message is on disk before doveadm reads it.
    std::ofstream out(file, std::ios::binary);
    out << message;
  }
  // The arguments stay positional: nothing in them reaches the shell's parser.
  std::string out;
  // The second "sh" becomes $0, so the configuration file is $1, the user $2, the mailbox $3 and
  // the message file $4.
  const int status = run_command({"sh", "-c", "exec doveadm -c \"$1\" save -u \"$2\" -m \"$3\" < \"$4\"", "sh",
                                  config_file().string(), user, mailbox, file.string()},
                                 &out);
  // Removed before the check, which may throw and would otherwise leave the file behind.
  std::filesystem::remove(file);
  check(status, "save", out);
}

void Dovecot::create_mailbox(const std::string& user, const std::string& mailbox) const {
  std::string out;
  check(doveadm({"mailbox", "create", "-u", user, mailbox}, &out), "mailbox create", out);
}

void Dovecot::add_flags(const std::string& user, const std::string& mailbox, std::uint32_t uid,
                        const std::string& flags) const {
  std::string out;
  check(doveadm({"flags", "add", "-u", user, flags, "mailbox", mailbox, "uid", std::to_string(uid)}, &out),
        "flags add", out);
}

void Dovecot::expunge(const std::string& user, const std::string& mailbox, std::uint32_t uid) const {
  std::string out;
  check(doveadm({"expunge", "-u", user, "mailbox", mailbox, "uid", std::to_string(uid)}, &out), "expunge", out);
}

void Dovecot::kick(const std::string& user) const {
  std::string out;
  // kick answers 0 also when nobody was connected.
  doveadm({"kick", user}, &out);
}

// The flow format prints fields as key=value words, so "uid=12" gives 12 once its first four
// characters are dropped. An empty mailbox yields an empty vector.
std::vector<std::uint32_t> Dovecot::uids(const std::string& user, const std::string& mailbox) const {
  std::string out;
  check(doveadm({"-f", "flow", "fetch", "-u", user, "uid", "mailbox", mailbox}, &out), "fetch", out);
  std::vector<std::uint32_t> result;
  std::istringstream in(out);
  std::string word;
  while (in >> word) {
    if (word.rfind("uid=", 0) == 0) result.push_back(static_cast<std::uint32_t>(std::stoul(word.substr(4))));
  }
  std::sort(result.begin(), result.end());
  return result;
}

// Users and mail stay for later tests in the same binary, so each test should add a user with a
// name of its own.
Dovecot& shared_dovecot() {
  static Dovecot server;
  return server;
}

std::string test_message(const std::string& subject, const std::string& body) {
  // The Message-ID is a hash of the subject alone: two messages with the same subject share it
  // even when their bodies differ. The body is added as given and must bring its own line ends.
  return "From: Ann Example <ann@example.org>\r\n"
         "To: Bob <bob@example.org>\r\n"
         "Subject: " +
         subject +
         "\r\n"
         "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\n"
         "Message-ID: <" +
         std::to_string(std::hash<std::string>{}(subject)) +
         "@example.org>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n" +
         body;
}

// Looks at each process visible in /proc, so sessions of a user with the same name on another
// server count too. Entries without a readable command line give an empty title and do not match.
int sessions_in_idle(const std::string& user) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string title;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      title.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // the process ended meanwhile
    }
    std::replace(title.begin(), title.end(), '\0', ' ');
    // The space after the name keeps "al" from matching "imap [alice ", and the closing bracket
    // requires IDLE to be the last word of the title.
    if (title.find("imap [" + user + " ") != std::string::npos && title.find(" IDLE]") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace pelgo::testing
