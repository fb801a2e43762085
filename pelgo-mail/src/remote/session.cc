/*
 * Opens an IMAP connection and turns it into a signed-in session. imap_connect settles the
 * security and refuses bad settings before it dials, then connects, encrypts where asked, signs in
 * with a password or a token, and last asks for the capabilities. The socket starts in a buffered
 * stream, which the STARTTLS exchange uses directly, and is then moved into the client, which does
 * the rest. Failures come back as finished sentences for the user.
 */
#include <cstdlib>

#include "remote/remote.h"
#include "util/white_space.h"

namespace pelgo {

namespace {

using imap::ImapFailure;

constexpr std::string_view no_server = "There is no IMAP server to connect to.";
constexpr std::string_view no_plain_text = "PelgoMail will not send a password over an unencrypted connection.";
// The reason_ texts follow "Could not reach HOST on port N: " or "would not start encryption: ",
// so they begin in lower case.
constexpr std::string_view reason_refused = "nothing answered there. Check the server name and port under Servers.";
constexpr std::string_view reason_silent = "it did not answer. Check the server name and port, and the network.";
constexpr std::string_view reason_no_address = "no address was found for it.";
constexpr std::string_view reason_closed = "the connection closed";
constexpr std::size_t stream_buffer = 8192;
// How long a LOGOUT's answer is waited for; the session ends either way.
constexpr auto logout_wait = std::chrono::milliseconds(1000);

enum class Security { plain, starttls, tls };

// The names are compared exactly, so "TLS" or an empty string falls through to the port: 143 then
// gives STARTTLS and 993 gives TLS. The fallback never yields plain.
Security security_of(const Server& server) {
  if (server.security == "none") return Security::plain;
  if (server.security == "starttls") return Security::starttls;
  if (server.security == "tls") return Security::tls;
  return (server.port == 25 || server.port == 143 || server.port == 587) ? Security::starttls : Security::tls;
}

bool loopback_name(std::string_view host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

std::string connect_failure_text(std::string_view host, std::uint16_t port, const net::NetError& e) {
  using K = net::NetErrorKind;
  // The port played no part in a failed lookup, so this sentence leaves it out.
  if (e.kind == K::resolve_failed) return "Could not find " + std::string(host) + ": " + e.text;
  std::string reason;
  switch (e.kind) {
    case K::refused: reason = reason_refused; break;
    case K::timed_out: reason = reason_silent; break;
    case K::no_address: reason = reason_no_address; break;
    default: reason = e.text; break;
  }
  return "Could not reach " + std::string(host) + " on port " + std::to_string(port) + ": " + reason;
}

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

// The plain part of STARTTLS, before the client exists: the greeting, the
// command tagged "a0" and its tagged answer. Returns the reason on failure.
std::optional<std::string> starttls_upgrade(net::BufferedStream& io) {
  auto greeting = io.read_line(stream_buffer);
  if (!greeting) return greeting.error().kind == net::NetErrorKind::closed ? std::string(reason_closed)
                                                                          : greeting.error().text;
  // "* PREAUTH" fails here too: the exchange goes on only from an "* OK" greeting.
  if (greeting->size() < 4 || !greeting->starts_with("* OK")) return "unexpected greeting: " + trimmed(*greeting);
  if (auto w = io.stream().write_all("a0 STARTTLS\r\n"); !w) return w.error().text;
  for (;;) {
    auto line = io.read_line(stream_buffer);
    if (!line) return line.error().kind == net::NetErrorKind::closed ? std::string(reason_closed) : line.error().text;
    // Untagged lines may come before the answer and are skipped; a read error also ends the loop.
    if (line->size() < 3 || !line->starts_with("a0 ")) continue;
    if (line->size() >= 5 && line->compare(3, 2, "OK") == 0) break;
    // Drops the tag, so "a0 NO not now" is reported as "NO not now".
    return trimmed(std::string_view(*line).substr(3));
  }
  // Whatever the server sent after its answer predates the encryption.
  io.discard_buffered();
  return std::nullopt;
}

std::string xoauth2_answer(std::string_view login, std::string_view token, std::string_view challenge) {
  // A non-empty challenge is the server's account of a refusal; the empty
  // answer lets it finish with its tagged NO.
  if (!challenge.empty()) return {};
  std::string out = "user=";
  out += login;
  out += '\x01';
  out += "auth=Bearer ";
  out += token;
  out += "\x01\x01";
  return out;
}

}  // namespace

// Upper-cases ASCII letters only, whatever the locale, so "Idle" is stored as "IDLE"; repeated
// words collapse into one.
std::set<std::string> capability_set(const std::vector<std::string>& words) {
  std::set<std::string> out;
  for (std::string w : words) {
    for (char& c : w)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    out.insert(std::move(w));
  }
  return out;
}

// Matches any part of a stored word, so "MOVE" is found in "XMOVEX". The words are stored in upper
// case, so `word` must be too.
bool ImapSession::has_capability(std::string_view word) const {
  for (const auto& c : capabilities)
    if (c.find(word) != std::string::npos) return true;
  return false;
}

Result<ImapSession> imap_connect(const Server& server, std::string_view login, const Credential& credential,
                                 const ImapTimeouts& timeouts) {
  const std::string host = trimmed(server.host);
  if (host.empty()) return fail(std::string(no_server));
  const Security security = security_of(server);
  // Checked before connecting, so no remote host is even contacted for a plain session.
  if (security == Security::plain && !loopback_name(host)) return fail(std::string(no_plain_text));

  // The sign-in limit holds for every read until the credential is accepted; the command limit
  // replaces it afterwards.
  auto stream = net::Stream::connect(
      host, server.port, {.connect = timeouts.connect, .read = timeouts.sign_in, .write = timeouts.write});
  if (!stream) return fail(connect_failure_text(host, server.port, stream.error()));
  net::BufferedStream io(std::move(*stream), stream_buffer);

  if (security == Security::starttls) {
    if (auto reason = starttls_upgrade(io)) return fail(host + " would not start encryption: " + *reason);
  }
  if (security != Security::plain) {
    // The trimmed host is also the name the certificate is checked against.
    if (auto tls = io.stream().start_tls(host); !tls) return fail(tls.error().text);
  }
  ImapSession session;
  session.command_timeout = timeouts.command;
  session.client = imap::ImapClient(std::move(io));
  // With STARTTLS the greeting was already read in plain text and no second one follows, so
  // waiting here would run into the time-out.
  if (security != Security::starttls) {
    if (auto greeting = session.client.read_greeting(); !greeting) return fail(imap_error_text(greeting.error()));
  }

  const bool is_token = std::holds_alternative<AccessToken>(credential);
  imap::ImapResult<imap::Completion> signed_in;
  if (is_token) {
    const std::string& token = std::get<AccessToken>(credential).text;
    signed_in = session.client.authenticate(
        "XOAUTH2", [&](std::string_view challenge) { return xoauth2_answer(login, token, challenge); });
  } else {
    signed_in = session.client.command(
        "LOGIN", {imap::str(std::string(login)), imap::secret(std::get<Password>(credential).text)},
        imap::Keep::none());
  }
  if (!signed_in) {
    const ImapFailure& f = signed_in.error();
    // Only a NO or BAD is the server's verdict on the credential. A time-out or a lost connection
    // is reported without blaming the user name or password.
    const bool answered = f.kind == ImapFailure::Kind::no || f.kind == ImapFailure::Kind::bad;
    if (!answered) return fail(imap_error_text(f));
    return fail(host + (is_token ? " did not accept the sign-in. " : " refused the user name or password. ") +
                imap_error_text(f));
  }

  session.client.stream().set_read_timeout(timeouts.command);
  // Read at every connect, so the trace can be switched on without a
  // restart; it starts after sign-in and so never shows the credential.
  if (std::getenv("PELGO_MAIL_DEBUG") != nullptr) session.client.set_trace(true);

  // A failure here does not undo the sign-in: the session is returned with no capabilities. The
  // words of several CAPABILITY lines are merged.
  if (auto caps = session.client.command("CAPABILITY", {}, imap::Keep{imap::Untagged::Kind::capability})) {
    std::vector<std::string> words;
    for (const auto& u : caps->untagged)
      if (u.kind == imap::Untagged::Kind::capability) words.insert(words.end(), u.words.begin(), u.words.end());
    session.capabilities = capability_set(words);
  }
  return session;
}

// Takes the session by value, so the caller moves it in and cannot go on using it.
void imap_logout(ImapSession session) {
  // Polite, not waited on for long: the answer does not matter.
  session.client.logout(logout_wait);
}

}  // namespace pelgo
