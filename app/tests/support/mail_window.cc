/*
 * Lets tests drive a mail program's window by running JavaScript in its page, and check the
 * results against local Dovecot and Postfix servers. The free functions work on the server side:
 * they make users, build account settings and messages, and read back UIDs, flags and logins. The
 * window methods build on eval for a single look and on wait_for for repeated looks. Users,
 * account settings and windows all draw on the same shared servers, so a user has to exist there
 * before its account is added to a window, and its messages can be opened once their rows are
 * listed.
 */
#include "support/mail_window.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "support/process.h"
#include "support/test_ca.h"

namespace pelgo::testing {
namespace {

// emplace leaves an existing key alone, so a test that sets its own SSL_CERT_FILE keeps it, and
// the others get the test CA.
std::map<std::string, std::string> program_env(std::map<std::string, std::string> env) {
  env.emplace("SSL_CERT_FILE", shared_test_ca().cert().string());
  return env;
}

WindowProgramOptions options_for(std::map<std::string, std::string> env) {
  WindowProgramOptions o;
  o.env = program_env(std::move(env));
  return o;
}

WindowProgramOptions with_ca(WindowProgramOptions o) {
  o.env = program_env(std::move(o.env));
  return o;
}

}  // namespace

// The process id keeps test processes running side by side apart, and the atomic counter keeps
// calls within one process apart. With stem "ann" in process 4211, the first call makes the name
// "ann4211-1" and the password "ann4211-1-pw".
MailUser new_mail_user(const std::string& stem) {
  static std::atomic<int> serial{0};
  const std::string name = stem + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  const std::string password = name + "-pw";
  return {shared_mail_servers().dovecot.add_address_user(name, password), password};
}

// The password is passed apart from the user, so a test can build settings whose password differs
// from the one the server knows.
Json harness_account_config(const MailUser& user, const std::string& password) {
  auto& s = shared_mail_servers();
  return {{"email", user.address},
          {"backend", "imap"},
          {"user", user.address},
          {"imap", {{"host", "127.0.0.1"}, {"port", s.dovecot.imaps_port()}, {"security", "tls"}}},
          {"smtp", {{"host", "127.0.0.1"}, {"port", s.postfix.submission_port()}, {"security", "starttls"}}},
          {"password", password}};
}

std::string dated_message(const std::string& subject, const std::string& date, const std::string& body,
                          const std::string& from, const std::string& to) {
  // The Message-ID is a hash of subject and date alone, so two messages that share both get the
  // same ID even when their bodies differ. Vary one of them where a test needs distinct messages.
  // The body goes in unchanged after the blank line, so its line endings are the caller's concern.
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(subject + date)) +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// A failed doveadm run gives an empty list, just as no match does. The header search matches
// substrings, so "Hello" also finds "Hello again"; tests need subjects that don't contain one
// another.
std::vector<std::uint32_t> uids_with_subject(const Dovecot& dovecot, const std::string& user, const std::string& mailbox,
                                             const std::string& subject) {
  std::string out;
  std::vector<std::uint32_t> uids;
  if (dovecot.doveadm({"-f", "flow", "fetch", "-u", user, "uid", "mailbox", mailbox, "header", "subject", subject},
                      &out) != 0)
    return uids;
  // stoul stops at the first character that is not a digit, so each tail may run on into later
  // records: "uid=12\nuid=15\n" gives 12, then 15.
  for (std::size_t at = out.find("uid="); at != std::string::npos; at = out.find("uid=", at + 4))
    uids.push_back(static_cast<std::uint32_t>(std::stoul(out.substr(at + 4))));
  return uids;
}

// A failed command comes back as text in parentheses, so a comparison in a test fails with the
// reason in view. An empty string means either a message without flags or no such message.
std::string server_flags(const Dovecot& dovecot, const std::string& user, const std::string& mailbox,
                         std::uint32_t uid) {
  std::string out;
  if (dovecot.doveadm({"-f", "flow", "fetch", "-u", user, "flags", "mailbox", mailbox, "uid", std::to_string(uid)},
                      &out) != 0)
    return "(doveadm failed: " + out + ")";
  const auto at = out.find("flags=");
  if (at == std::string::npos) return "";
  // Flags are separated by spaces, so everything after "flags=" is kept and just the end is
  // trimmed: "flags=\Answered \Seen\n" becomes "\Answered \Seen".
  std::string flags = out.substr(at + 6);
  while (!flags.empty() && (flags.back() == '\n' || flags.back() == ' ')) flags.pop_back();
  return flags;
}

// Counts over the whole log, so a test that cares about new logins has to take the count before
// and after and compare. A log that can't be opened counts as 0.
int log_ins(const Dovecot& dovecot, const std::string& address) {
  std::ifstream in(dovecot.log_file());
  const std::string needle = "Login: user=<" + address + ">";
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(needle) != std::string::npos;
  return count;
}

// The condition is checked before the clock, so it gets at least one look even with a limit of
// zero. The limit is not enforced while done() itself runs, so a slow check can overrun it.
Status wait_on_server(const std::string& what, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return std::unexpected("the servers never showed " + what);
    struct timespec ts{0, 100'000'000};
    nanosleep(&ts, nullptr);
  }
  return {};
}

MailWindow::MailWindow(const std::string& program, std::map<std::string, std::string> env)
    : servers_(shared_mail_servers()), program_(program, options_for(std::move(env))) {}

MailWindow::MailWindow(const std::string& program, WindowProgramOptions options)
    : servers_(shared_mail_servers()), program_(program, with_ca(std::move(options))) {}

Result<Json> MailWindow::eval(const std::string& body, Json args) {
  return program_.client().eval(body, std::move(args));
}

// The condition is the body of an async function and ends the wait by returning a truthy value; an
// empty array counts, while 0, "" and null do not. An exception counts as "not yet", because the
// page may still lack the elements it reads. The outer limit is checked between round trips of
// about a second, so a limit of 2500 ms gives up after roughly 3000.
Result<Json> MailWindow::wait_for(const std::string& what, const std::string& condition, Json args,
                                  std::chrono::milliseconds limit) {
  // The check runs again every frame or so inside the page for up to a
  // second, so one round trip covers many looks.
  const std::string body = "const check = async () => {\n" + condition +
                           "\n};\n"
                           "const end = Date.now() + 1000;\n"
                           "for (;;) {\n"
                           "  let value;\n"
                           "  try { value = await check(); } catch (e) { value = {thrown: String(e)}; }\n"
                           "  if (value && !(typeof value === 'object' && 'thrown' in value))\n"
                           "    return {done: true, value: value};\n"
                           "  if (Date.now() > end) return {done: false, value: value === undefined ? null : value};\n"
                           "  await new Promise((r) => setTimeout(r, 20));\n"
                           "}";
  const auto end = std::chrono::steady_clock::now() + limit;
  Json last;
  while (true) {
    auto r = eval(body, args);
    // WebKit now and then answers an evaluation with this instead of its
    // string while the page is busy redrawing; the next look is sound.
    if (!r && r.error() == "Unsupported result type" && std::chrono::steady_clock::now() < end) continue;
    // Other evaluation errors end the wait at once, unlike exceptions thrown by the condition,
    // which the page script catches and retries.
    if (!r) return std::unexpected("while waiting for " + what + ": " + r.error());
    if (r->value("done", false)) return (*r)["value"];
    // Kept for the timeout message, which then shows the last falsy answer or the exception the
    // condition threw.
    last = (*r)["value"];
    if (std::chrono::steady_clock::now() > end)
      return std::unexpected("the page never showed " + what + "; it last answered " + last.dump());
  }
}

Status MailWindow::click_text(const std::string& text, const std::string& scope) {
  auto r = eval(R"(
    const root = document.querySelector(args.scope);
    if (!root) return "nothing matches " + args.scope;
    const shown = (e) => e.getClientRects().length > 0 && !e.closest("[hidden]") && getComputedStyle(e).visibility !== "hidden";
    const hits = [...root.querySelectorAll("button, a, summary, [role=menuitem], [role=button], [role=option], label")]
      .filter((e) => shown(e) && (e.textContent.trim() === args.text || (e.querySelector(".label") || {}).textContent === args.text));
    if (hits.length !== 1) return hits.length + " shown items read " + JSON.stringify(args.text);
    if (hits[0].disabled) return JSON.stringify(args.text) + " is disabled";
    hits[0].click();
    return "";
  )",
                {{"text", text}, {"scope", scope}});
  // Two kinds of failure meet here: the evaluation itself failing, and the script declining to
  // click, which it reports as a non-empty string.
  if (!r) return std::unexpected(r.error());
  if (*r != "") return std::unexpected(r->get<std::string>());
  return {};
}

// Wraps the page's setTimeout so that delays from 3000 to 10000 ms become ten minutes: 5000 turns
// into 600000, while 2999 stays. This touches any timer in that range, not just those of toasts,
// and none started before the call. The flag on window keeps a second call from wrapping the
// wrapper.
Status MailWindow::hold_toasts() {
  auto r = eval(R"(
    if (!window.__toastsHeld) {
      const real = window.setTimeout;
      window.setTimeout = (f, ms, ...rest) => real(f, ms >= 3000 && ms <= 10000 ? 600000 : ms, ...rest);
      window.__toastsHeld = true;
    }
    return true;
  )");
  if (!r) return std::unexpected(r.error());
  return {};
}

// Takes the first visible match, where click_text demands a single one, so the selector must be
// narrow enough to put the wanted element first.
Status MailWindow::click(const std::string& selector) {
  auto r = eval(R"(
    const hit = [...document.querySelectorAll(args.selector)].find((e) => e.getClientRects().length > 0 && !e.closest("[hidden]"));
    if (!hit) return "nothing shown matches " + args.selector;
    if (hit.disabled) return args.selector + " is disabled";
    hit.click();
    return "";
  )",
                {{"selector", selector}});
  if (!r) return std::unexpected(r.error());
  if (*r != "") return std::unexpected(r->get<std::string>());
  return {};
}

Result<std::string> MailWindow::open_message(const std::string& subject) {
  auto id = eval(R"(
    const row = [...document.querySelectorAll("#message-list .row")].find((r) => r.querySelector(".subject").textContent === args.subject);
    if (!row) return null;
    row.click();
    return row.dataset.id;
  )",
                 {{"subject", subject}});
  if (!id) return std::unexpected(id.error());
  if (!id->is_string()) return std::unexpected("no row reads " + subject);
  // A new iframe first holds an empty about:blank document that can already be complete, so the
  // script also waits for about:srcdoc. Comparing the id keeps the previously opened message from
  // being read as this one.
  auto text = wait_for("the message " + subject + " in the reader", R"(
    const m = PelgoMailTest.state.message;
    const frame = document.querySelector("#message-body iframe");
    if (!m || m.id !== args.id || !frame || !frame.contentDocument || !frame.contentDocument.body) return null;
    if (frame.contentWindow.location.href !== "about:srcdoc" || frame.contentDocument.readyState !== "complete") return null;
    return {text: frame.contentDocument.body.innerText};
  )",
                       {{"id", *id}});
  if (!text) return std::unexpected(text.error());
  // The text travels inside an object because a message with an empty body would otherwise yield
  // "", which wait_for takes as "not yet".
  return (*text)["text"].get<std::string>();
}

// Calls the core directly without the dialog, then waits until the page's own state lists the new
// id, so later steps can rely on the account being there.
Result<std::string> MailWindow::add_account(const MailUser& user) {
  auto id = eval("return shell.core.invoke('mail_add_account', {config: args.config});",
                 {{"config", harness_account_config(user, user.password)}});
  if (!id) return std::unexpected("adding " + user.address + ": " + id.error());
  if (!id->is_string()) return std::unexpected("adding " + user.address + " answered " + id->dump());
  auto listed = wait_for("the account " + user.address,
                         "return PelgoMailTest.state.accounts.some((a) => a.id === args.id);", {{"id", *id}});
  if (!listed) return std::unexpected(listed.error());
  return id->get<std::string>();
}

// Expects a config shaped like that of harness_account_config. Setting a field's value from script
// fires no events, so input and change are dispatched by hand for the page to notice. The old
// toast and error are hidden before submitting, or the wait below could take an earlier outcome
// for this one.
Result<std::string> MailWindow::add_account_through_dialog(const Json& config) {
  auto opened = eval(R"(
    const $ = (id) => document.getElementById(id);
    if (!$("account-dialog").open) $("add-account").click();
    if (!$("account-dialog").open) return "the add dialog did not open";
    const type = (id, value) => {
      const field = $(id);
      field.value = String(value);
      field.dispatchEvent(new Event("input", {bubbles: true}));
      field.dispatchEvent(new Event("change", {bubbles: true}));
    };
    type("acct-email", args.c.email);
    type("acct-password", args.c.password);
    for (const kind of ["imap", "smtp"]) {
      type("acct-" + kind + "-host", args.c[kind].host);
      type("acct-" + kind + "-security", args.c[kind].security);
      type("acct-" + kind + "-port", args.c[kind].port);
    }
    type("acct-user", args.c.user);
    $("server-details").open = false;
    $("toast").hidden = true;
    $("account-error").hidden = true;
    return "";
  )",
                     {{"c", config}});
  if (!opened) return std::unexpected(opened.error());
  if (*opened != "") return std::unexpected(opened->get<std::string>());
  if (auto clicked = click_text("Add account", "#account-dialog"); !clicked) return std::unexpected(clicked.error());
  // A shown error ends the wait as well, so a refused account fails at once with the dialog's own
  // text. Success needs both a closed dialog and a visible toast.
  auto outcome = wait_for("the end of adding " + config.value("email", ""), R"(
    const $ = (id) => document.getElementById(id);
    if (!$("account-error").hidden) return {error: $("account-error").textContent};
    if (!$("account-dialog").open && !$("toast").hidden) return {toast: $("toast").querySelector("span").textContent};
    return null;
  )");
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->contains("error")) return std::unexpected((*outcome)["error"].get<std::string>());
  return (*outcome)["toast"].get<std::string>();
}

// Waits for exactly this many rows and returns their subjects in page order, duplicates included.
// A count of 0 works too, since the empty array is truthy in JavaScript.
Result<Json> MailWindow::inbox_subjects(std::size_t count) {
  return wait_for(std::to_string(count) + " rows in the list", R"(
    const rows = [...document.querySelectorAll("#message-list .row .subject")].map((s) => s.textContent);
    return rows.length === args.count ? rows : null;
  )",
                  {{"count", count}});
}

Result<Json> MailWindow::commands() { return program_.client().call("commands"); }

}  // namespace pelgo::testing
