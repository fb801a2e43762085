// An account's SMTP settings turned into a configured client, and every
// failure of the client turned into one sentence naming the server.
#include "net/net.h"
#include "smtp/client.h"
#include "smtp/smtp.h"
#include "util/sentence.h"
#include "util/white_space.h"

namespace pelgo {

namespace {

constexpr std::string_view no_smtp_host = "This account has no SMTP server to send through.";
constexpr std::string_view no_plain_text = "PelgoMail will not send a password over an unencrypted connection.";
constexpr std::string_view no_encryption_setup = "Could not set up encryption for {}: {}";
constexpr std::string_view refused_password = "{} refused the user name or password for sending. {}";
constexpr std::string_view would_not_send = "{} would not send it: {}";
constexpr std::string_view could_not_send = "Could not send through {}: {}";
constexpr std::string_view could_not_reach = "Could not reach {} for sending.";

constexpr std::uint16_t implicit_tls_port = 465;
constexpr int refused_credentials_code = 535;

bool loopback_name(std::string_view host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

}  // namespace

// The error is only the end of a sentence; smtp_transport puts it after the colon of
// no_encryption_setup.
Result<SmtpTlsParameters> smtp_tls_parameters(std::string_view host) {
  if (!net::valid_server_name(host)) return fail("it is not a valid server name.");
  return SmtpTlsParameters{.server_name = std::string(host)};
}

// Checks the settings without contacting the server and fails at the first one that cannot be
// used, so a returned transport has a host, a nonzero port and, unless encryption is none, TLS
// parameters.
Result<SmtpTransport> smtp_transport(const AccountConfig& account, const Credential& credential) {
  SmtpTransport t;
  t.host = std::string(trim_white_space(account.smtp.host));
  if (t.host.empty()) return fail(std::string(no_smtp_host));
  // Kept apart from t.port because the fallback below needs the original value. With no recognized
  // security setting, 587 gives STARTTLS on 587, while 0 gives TLS on 465.
  const std::uint16_t stored = account.smtp.port;
  t.port = stored == 0 ? implicit_tls_port : stored;
  const std::string& security = account.smtp.security;
  if (security == "none") {
    t.encryption = SmtpEncryption::none;
  } else if (security == "starttls") {
    t.encryption = SmtpEncryption::starttls;
  } else if (security == "tls") {
    t.encryption = SmtpEncryption::tls;
  } else {
    // Decided by the port as stored, before 0 became 465.
    t.encryption = stored == 25 || stored == 143 || stored == 587 ? SmtpEncryption::starttls : SmtpEncryption::tls;
  }
  if (t.encryption == SmtpEncryption::none) {
    // Plain text is accepted only for a loopback name, since the password would otherwise cross
    // the network readable.
    if (!loopback_name(t.host)) return fail(std::string(no_plain_text));
  } else {
    auto tls = smtp_tls_parameters(t.host);
    if (!tls) return fail(fill(no_encryption_setup, {t.host, tls.error()}));
    t.tls = std::move(*tls);
  }
  t.login = account.user.empty() ? account.email : account.user;
  t.secret = credential;
  // The kind of credential decides how to log in: an access token is offered through XOAUTH2
  // alone, any other credential through PLAIN, then LOGIN.
  if (std::holds_alternative<AccessToken>(credential))
    t.mechanisms = {"XOAUTH2"};
  else
    t.mechanisms = {"PLAIN", "LOGIN"};
  return t;
}

std::string smtp_error_text(std::string_view host, const SmtpFailure& failure) {
  const std::string h(host);
  if (failure.kind == SmtpFailure::Kind::reply) {
    // Has to come before the range check, because 535 also lies within 500 to 599. A reply of 550
    // gives the "would not send it" sentence; a reply of 451, or a failure that is not a reply,
    // falls through to the last line.
    if (failure.code == refused_credentials_code) return fill(refused_password, {h, failure.description});
    if (failure.code >= 500 && failure.code < 600) return fill(would_not_send, {h, failure.description});
  }
  return fill(could_not_send, {h, failure.description});
}

Status smtp_send(const SmtpTransport& transport, const OutgoingMessage& message, const AcceptedFn& accepted) {
  auto sent = smtp_conversation(transport, &message.envelope, message.bytes, accepted);
  if (!sent) return fail(smtp_error_text(transport.host, sent.error()));
  return {};
}

Status smtp_test(const SmtpTransport& transport) {
  // The null envelope and empty bytes make this a conversation without a message.
  auto working = smtp_conversation(transport, nullptr, {});
  if (!working) return fail(smtp_error_text(transport.host, working.error()));
  // The conversation can end without an error and still yield false; that is reported as a server
  // that could not be reached.
  if (!*working) return fail(fill(could_not_reach, {transport.host}));
  return {};
}

Status send_mail(const AccountConfig& account, const Credential& credential, const OutgoingMessage& message,
                 const AcceptedFn& accepted) {
  auto transport = smtp_transport(account, credential);
  // A settings error is already a full sentence, so it is passed on unchanged and no conversation
  // is started.
  if (!transport) return std::unexpected(transport.error());
  return smtp_send(*transport, message, accepted);
}

Status test_smtp(const AccountConfig& account, const Credential& credential) {
  auto transport = smtp_transport(account, credential);
  if (!transport) return std::unexpected(transport.error());
  return smtp_test(*transport);
}

}  // namespace pelgo
