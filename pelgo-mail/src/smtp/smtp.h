// smtp/smtp.h: writing the messages the program sends or saves, and
// sending them through an account's SMTP server.
//
// Everything here runs on the caller's thread. The writers are pure apart
// from the clock, the process id and one process-wide Message-ID counter;
// sending blocks for at most the transport's time-out per step and opens
// one connection per call, closed before it returns.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/records.h"
#include "util/result.h"

namespace pelgo {

// ---- Writing ---------------------------------------------------------------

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
  std::vector<std::string> files;          // JSON key "files"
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

// What an answer carries of the message it answers: ids in brackets.
struct ThreadHeaders {
  std::optional<std::string> message_id;
  std::vector<std::string> references;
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

}  // namespace pelgo
