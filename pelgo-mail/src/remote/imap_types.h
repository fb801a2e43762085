// remote/imap_types.h: IMAP responses as the parser gives them, and the
// client's failures. Plain values; nothing here talks to a server.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"
#include "net/net.h"

namespace pelgo::imap {

// A bracketed response code that the client recognises (RFC 3501, UIDPLUS,
// CONDSTORE). Any other code stays at the start of the response text.
struct ResponseCode {
  std::string name;                    // upper case: "UIDVALIDITY", "COPYUID", …
  std::optional<std::uint64_t> number;  // UIDVALIDITY, UIDNEXT, UNSEEN, HIGHESTMODSEQ, APPENDUID/COPYUID validity
  std::vector<std::string> list;       // PERMANENTFLAGS, CAPABILITY, BADCHARSET
  std::string set;                     // APPENDUID's UIDs, COPYUID's source UIDs, MODIFIED's set
  std::string set2;                    // COPYUID's destination UIDs
};

enum class Status { ok, no, bad, bye, preauth };

struct StatusText {
  Status status = Status::ok;
  std::optional<ResponseCode> code;
  std::string text;  // after the status word and a recognised code
};

struct Address {
  std::optional<std::string> name, adl, mailbox, host;
};

struct Envelope {
  std::optional<std::string> date, subject;
  std::vector<Address> from, sender, reply_to, to, cc, bcc;
  std::optional<std::string> in_reply_to, message_id;
};

using Params = std::vector<std::pair<std::string, std::string>>;

struct Disposition {
  std::string type;
  Params params;
};

// One node of BODYSTRUCTURE.
struct BodyStructure {
  enum class Kind { multipart, text, message, basic };
  Kind kind = Kind::basic;
  std::string type;     // as sent ("TEXT", "multipart", …); multipart nodes say "MULTIPART"
  std::string subtype;  // as sent
  Params params;
  std::optional<std::string> id, description;
  std::string encoding;
  std::uint32_t octets = 0;
  std::uint32_t lines = 0;                // text and message nodes
  std::shared_ptr<Envelope> envelope;     // message/rfc822 nodes
  std::vector<BodyStructure> parts;       // multipart children; a message node's one body
  std::optional<std::string> md5;
  std::optional<Disposition> disposition;
  std::vector<std::string> language;
  std::optional<std::string> location;

  // The value of a parameter, its name compared without case.
  std::optional<std::string> param(std::string_view name) const;
};

// BODY[section]<origin>, BINARY[…], RFC822, RFC822.HEADER, RFC822.TEXT.
struct BodySection {
  std::string section;                 // inside the brackets, as sent ("", "HEADER", "1.2")
  std::optional<std::uint32_t> origin;  // <origin> of a partial fetch
  std::optional<std::string> data;     // NIL gives none
};

struct FetchData {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::string> internal_date;  // as sent
  std::optional<std::uint32_t> rfc822_size;
  std::optional<Envelope> envelope;
  std::optional<BodyStructure> body_structure;
  std::optional<std::uint64_t> modseq;
  std::vector<BodySection> sections;

  // The data of a section, compared without case ("HEADER" == "header").
  const std::string* section(std::string_view name) const;
};

struct ListEntry {
  std::vector<std::string> attributes;  // as sent ("\Noselect", "\Sent")
  std::optional<std::string> delimiter;
  std::string name;                     // as sent: modified UTF-7, server's delimiter
};

struct StatusData {
  std::string mailbox;
  std::vector<std::pair<std::string, std::uint64_t>> items;  // upper-case names
};

// One untagged response.
struct Untagged {
  enum class Kind {
    status,      // OK, NO, BAD, BYE, PREAUTH
    capability,
    list,        // LIST and LSUB
    flags,
    exists,
    recent,
    expunge,
    fetch,
    search,
    mailbox_status,  // STATUS
    vanished,
    enabled,
    other,       // a response the client knows no more of (NAMESPACE, ID, METADATA…)
  };
  Kind kind = Kind::other;
  std::string name;          // the response's keyword, upper case
  StatusText status;         // status
  std::vector<std::string> words;  // capability, flags, enabled
  std::uint32_t number = 0;  // exists, recent, expunge
  ListEntry list;
  std::shared_ptr<FetchData> fetch;
  std::vector<std::uint32_t> search;
  std::optional<std::uint64_t> search_modseq;
  StatusData mailbox_status;
  std::string vanished;      // the UID set as sent
  bool vanished_earlier = false;
};

struct Continuation {
  std::string text;  // after "+ " (may be base64)
};

struct Tagged {
  std::string tag;
  StatusText status;
};

using Response = std::variant<Untagged, Continuation, Tagged>;

// How the IMAP client fails. Sentences come from imap_error_text.
struct ImapFailure {
  enum class Kind {
    bad,               // tagged BAD; code and text
    no,                // tagged NO; code and text
    lost,              // the stream ended while an answer was awaited
    io,                // an input/output failure; io_kind and text
    bye,               // the server said BYE; text is the client's sentence
    parse,             // a response the client could not parse
    unexpected,        // a response that does not fit the command
    append_not_taken,  // APPEND answered without a request for the message
    invalid_argument,  // a character that may not be sent
    tag_mismatch,
    other,             // set-up failures and the rest
  };
  Kind kind = Kind::other;
  std::optional<ResponseCode> code;
  std::string text;  // bad/no: the server's text; io: the system's; else the client's sentence
  net::NetErrorKind io_kind = net::NetErrorKind::other;
  std::string detail;  // append_not_taken: the server's answer, for notices
};

template <class T>
using ImapResult = Expected<T, ImapFailure>;

inline std::unexpected<ImapFailure> imap_fail(ImapFailure::Kind kind, std::string text) {
  return std::unexpected(ImapFailure{.kind = kind, .text = std::move(text)});
}

// A net failure as the IMAP client reports it.
ImapFailure from_net(const net::NetError& e);

// A UID or sequence set ("1:3,7") as numbers; none when it is malformed
// or would hold more than `limit` numbers.
std::optional<std::vector<std::uint32_t>> expand_set(std::string_view set, std::size_t limit = 100000);

// INTERNALDATE ("17-Jul-1996 02:44:25 -0700") as milliseconds since the
// Unix epoch; none when it does not read.
std::optional<std::int64_t> internal_date_ms(std::string_view text);

}  // namespace pelgo::imap
