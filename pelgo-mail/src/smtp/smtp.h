// smtp/smtp.h: writing the messages the program sends or saves, and
// sending them through an account's SMTP server.
//
// Everything here runs on the caller's thread. The writers are pure apart
// from the clock, the process id and one process-wide Message-ID counter;
// sending blocks for at most the transport's time-out per step and opens
// one connection per call, closed before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "message/message.h"  // ThreadHeaders, made from the answered message
#include "store/records.h"
#include "util/credential.h"
#include "util/result.h"

namespace pelgo {

// One attachment of a draft as the window sends it: new content (base64
// in `data`), or a reference to an attachment of a stored message. The
// mail service decides which is used and turns it into bytes.
struct DraftFile {
  std::string name;
  std::string type;
  std::uint64_t size = 0;                   // as the window reports it
  std::optional<std::string> data;          // standard base64, padded
  std::optional<std::string> from_message;  // JSON key "fromMessage": a message id
  std::optional<std::string> file_id;       // JSON key "fileId"
  bool operator==(const DraftFile&) const = default;
};

// The composed message as the window sends it. The writer reads only the
// recipients, the subject and the two bodies; the rest is the command
// layer's and the mail service's.
struct Draft {
  std::string account;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::vector<Person> bcc;
  std::string subject;
  std::string text;
  std::optional<std::string> html;
  std::vector<DraftFile> files;
  std::optional<std::string> in_reply_to;  // JSON key "inReplyTo"
  std::optional<std::string> draft_of;     // JSON key "draftOf"
};

struct OutgoingAttachment {
  std::string name;  // file name
  std::string type;  // MIME type as the window gave it; anything is accepted
  std::string data;  // bytes
};

// An address ready for a header.
struct Mailbox {
  std::optional<std::string> name;
  std::string address;
  bool operator==(const Mailbox&) const = default;
};

// The addresses SMTP uses; never written into the message.
struct Envelope {
  std::string sender;
  std::vector<std::string> recipients;
};

// A written message: its bytes (CR LF line ends, headers in the order the
// writer set them) and its envelope.
struct OutgoingMessage {
  std::string bytes;
  Envelope envelope;
};

// The document the composer's HTML is wrapped in; the first {} is the
// generator text, the second the HTML as sent.
extern const std::string_view html_wrapper_format;

Result<Mailbox> parse_mailbox(const Person& person);

// "<time.pid.counter@domain>", the domain taken after the sender's last "@"
// (a fixed name under .invalid when that is empty or unusable).
std::string make_message_id(std::string_view sender_address);

// A draft to save or send; a draft without recipients is addressed from
// the sender to itself and carries no To header.
Result<OutgoingMessage> build_outgoing_message(const AccountConfig& account, const Draft& draft,
                                               std::vector<OutgoingAttachment> attachments,
                                               std::optional<ThreadHeaders> thread);

// As above, but refuses a draft without any recipient.
Result<OutgoingMessage> build_message_to_send(const AccountConfig& account, const Draft& draft,
                                              std::vector<OutgoingAttachment> attachments,
                                              std::optional<ThreadHeaders> thread);

// The mail that carries an answer to an invitation to its organizer.
Result<OutgoingMessage> build_reply_mail(const AccountConfig& account, const Person& organizer,
                                         const std::string& subject, const std::string& text,
                                         const std::string& calendar);

enum class SmtpEncryption { tls, starttls, none };

// What TLS checks the server's certificate against.
struct SmtpTlsParameters {
  std::string server_name;  // a DNS name or an IP address
};

// A failure of the SMTP conversation, before it is worded for the user.
struct SmtpFailure {
  enum class Kind { reply, connection, timeout, tls, protocol };
  Kind kind = Kind::protocol;
  int code = 0;             // the server's reply code, for Kind::reply
  std::string description;  // the client's words; a reply's holds its code and text
};

// One account's SMTP client, configured but not connected. Holds the
// secret for the length of one call; never logged.
struct SmtpTransport {
  std::string host;  // trimmed; names the server in every sentence
  std::uint16_t port = 465;
  SmtpEncryption encryption = SmtpEncryption::tls;
  std::optional<SmtpTlsParameters> tls;  // for tls and starttls
  std::string login;
  Credential secret;
  std::vector<std::string> mechanisms;  // {"XOAUTH2"} or {"PLAIN", "LOGIN"}, in the order tried
  std::chrono::milliseconds timeout{60000};  // connect, and each read and write
};

Result<SmtpTransport> smtp_transport(const AccountConfig& account, const Credential& credential);
Result<SmtpTlsParameters> smtp_tls_parameters(std::string_view host);
std::string smtp_error_text(std::string_view host, const SmtpFailure& failure);

// Called on the sending thread the moment the server has taken the
// message (DATA's 250), before the connection ends: from then on the
// message is sent, whatever becomes of the connection or the process.
using AcceptedFn = std::function<void()>;

// Sends the message's bytes to its envelope's recipients. Blocks the
// calling thread; one connection, closed before returning. Once the
// server has taken the message nothing fails the send: QUIT is sent and
// its answer not awaited.
Status send_mail(const AccountConfig& account, const Credential& credential, const OutgoingMessage& message,
                 const AcceptedFn& accepted = {});
// Connects, upgrades, signs in, NOOP, QUIT.
Status test_smtp(const AccountConfig& account, const Credential& credential);

// The same over a transport made (and perhaps adjusted) by the caller;
// tests shorten the time-out this way.
Status smtp_send(const SmtpTransport& transport, const OutgoingMessage& message, const AcceptedFn& accepted = {});
Status smtp_test(const SmtpTransport& transport);

}  // namespace pelgo
