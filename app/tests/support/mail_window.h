// The mail program in a display of its own with a fresh data folder, on the
// harness's Dovecot and Postfix, and the few moves its tests make in the
// page: add an account, wait for what the page shows, click what a user
// sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/postfix.h"
#include "support/window_program.h"
#include "util/json.h"
#include "util/result.h"

namespace pelgo::testing {

// A harness user with empty mailboxes, signed in as its address.
struct MailUser {
  std::string address;
  std::string password;
};
MailUser new_mail_user(const std::string& stem);

// The record the add dialog sends for `user` on the harness's servers:
// IMAP over TLS, submission with STARTTLS, the password given.
Json harness_account_config(const MailUser& user, const std::string& password);

// A message from `from` to `to` at `date` (RFC 5322 text), CR LF line ends.
std::string dated_message(const std::string& subject, const std::string& date, const std::string& body = "Hello.\r\n",
                          const std::string& from = "Ann Example <ann@example.org>",
                          const std::string& to = "Bob <bob@example.org>");

// UIDs in `user`'s `mailbox` of the messages whose subject holds `subject`.
std::vector<std::uint32_t> uids_with_subject(const Dovecot& dovecot, const std::string& user, const std::string& mailbox,
                                             const std::string& subject);
// One message's flags as doveadm writes them, e.g. "\\Seen \\Flagged".
std::string server_flags(const Dovecot& dovecot, const std::string& user, const std::string& mailbox,
                         std::uint32_t uid);
// How many times Dovecot has let `address` in so far, by its log.
int log_ins(const Dovecot& dovecot, const std::string& address);
// Polls a check on the servers (each look may run doveadm, so a tenth of a
// second apart) until it holds; after `limit`, an error naming `what`.
Status wait_on_server(const std::string& what, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

class MailWindow {
 public:
  // Starts the servers (once per test binary) and the program.
  explicit MailWindow(const std::string& program, std::map<std::string, std::string> env = {});
  // The same with the window's own options (`env` gains SSL_CERT_FILE).
  MailWindow(const std::string& program, WindowProgramOptions options);

  WindowProgram& program() { return program_; }
  MailServers& servers() { return servers_; }
  Dovecot& dovecot() { return servers_.dovecot; }

  // Runs a function body in the page (it may await; `args` is in scope).
  Result<Json> eval(const std::string& body, Json args = Json::object());
  // Polls `condition` (a function body answering a value) until the answer
  // is truthy and answers it; after `limit`, an error naming `what` and the
  // last answer. Each poll waits inside the page, so nothing sleeps here.
  Result<Json> wait_for(const std::string& what, const std::string& condition, Json args = Json::object(),
                        std::chrono::milliseconds limit = std::chrono::seconds(90));
  // Clicks the one shown button, link, menu item or summary whose trimmed
  // text (or whose label's, beside a count) is `text`, inside the first
  // element matching `scope`.
  Status click_text(const std::string& text, const std::string& scope = "body");

  // Keeps each toast up until another replaces it or its button is
  // pressed: a loaded machine can take longer than a toast's few seconds
  // between showing it and the click on its Undo. (Stretches the page's
  // timers of three to ten seconds, which only the toasts use.)
  Status hold_toasts();
  // Clicks the first shown element matching `selector`.
  Status click(const std::string& selector);
  // Clicks the list's row whose subject is `subject` and waits until the
  // reader shows that message; answers the text of its frame's body.
  Result<std::string> open_message(const std::string& subject);

  // Adds `user` through the `mail_add_account` command and waits until the
  // page lists the account; answers its id.
  Result<std::string> add_account(const MailUser& user);
  // Opens the add dialog (or keeps it open), types the address, password
  // and the servers from `config` (harness_account_config's form) with the
  // Servers fold shut, so that only the page opens it, and presses "Add
  // account". Answers the toast on success, or the dialog's error sentence
  // as the failure.
  Result<std::string> add_account_through_dialog(const Json& config);

  // Waits until the message list shows `count` rows; answers their
  // subjects in the order shown.
  Result<Json> inbox_subjects(std::size_t count);

  // The page's calls so far (the shell's record: name and outcome).
  Result<Json> commands();

 private:
  MailServers& servers_;
  WindowProgram program_;
};

}  // namespace pelgo::testing
