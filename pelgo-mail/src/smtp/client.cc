#include "smtp/client.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "net/net.h"
#include "smtp/syntax.h"
#include "util/codec.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace pelgo {

namespace {

// A server's answer is outside text that ends up in a sentence: its lines
// are bounded in length and number.
constexpr std::size_t max_reply_line = 4096;
constexpr std::size_t max_reply_lines = 100;
constexpr std::size_t max_description = 600;

SmtpFailure protocol_failure(std::string description) {
  return {SmtpFailure::Kind::protocol, 0, std::move(description)};
}

SmtpFailure net_failure(const net::NetError& e, std::uint16_t port) {
  using K = net::NetErrorKind;
  using F = SmtpFailure::Kind;
  switch (e.kind) {
    case K::resolve_failed: return {F::connection, 0, "the server's name could not be found (" + e.text + ")."};
    case K::no_address: return {F::connection, 0, "no address was found for the server."};
    case K::refused: return {F::connection, 0, "nothing answered on port " + std::to_string(port) + "."};
    case K::timed_out: return {F::timeout, 0, "the server did not answer in time."};
    case K::closed:
    case K::broken_pipe: return {F::connection, 0, "the server closed the connection."};
    case K::reset: return {F::connection, 0, "the server reset the connection."};
    case K::unexpected_eof: return {F::tls, 0, "the secure connection ended unexpectedly."};
    case K::invalid_tls: return {F::tls, 0, "the secure connection failed: " + e.text};
    case K::bad_name: return {F::tls, 0, e.text};
    case K::line_too_long: return {F::protocol, 0, "the server sent a line that was too long."};
    case K::other: break;
  }
  return {F::connection, 0, e.text};
}

// The server's words as they may stand in a sentence: valid UTF-8, no
// control characters, bounded.
std::string clean(std::string_view text) {
  std::string out = utf8_repair(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  out = std::string(trim_white_space(out));
  if (out.size() > max_description) out = std::string(utf8_prefix(out, max_description)) + "…";
  return out;
}

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text after the code, one per line

  std::string description() const {
    std::string text;
    for (const auto& line : lines) {
      const std::string part = clean(line);
      if (part.empty()) continue;
      if (!text.empty()) text += ' ';
      text += part;
    }
    return clean(std::to_string(code) + (text.empty() ? "" : " " + text));
  }
  SmtpFailure failure() const { return {SmtpFailure::Kind::reply, code, description()}; }
  bool positive() const { return code >= 200 && code < 300; }
};

std::string local_name() {
  // The EHLO name: this machine's name when it reads as a domain name,
  // else an address literal, which every server accepts.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0) {
    const std::string name(buf);
    if (name.find('.') != std::string::npos && net::valid_server_name(name) && !net::is_ip_address(name))
      return name;
  }
  return "[127.0.0.1]";
}

bool address_usable(const std::string& address) {
  // Envelope addresses went through the writer's reader already; checked
  // again because a line break here would start a command of its own.
  return is_smtp_address(address);
}

class Session {
 public:
  Session(net::BufferedStream stream, std::uint16_t port) : io_(std::move(stream)), port_(port) {}

  SmtpResult<Reply> read_reply() {
    Reply reply;
    for (std::size_t n = 0;; ++n) {
      auto line = io_.read_line(max_reply_line);
      if (!line) return std::unexpected(net_failure(line.error(), port_));
      std::string_view l = *line;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      const bool code_ok = l.size() >= 3 && l[0] >= '2' && l[0] <= '5' && std::isdigit(static_cast<unsigned char>(l[1])) &&
                           std::isdigit(static_cast<unsigned char>(l[2])) && (l.size() == 3 || l[3] == ' ' || l[3] == '-');
      if (!code_ok) return std::unexpected(protocol_failure("the server's answer could not be read: " + clean(l)));
      const int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
      if (n == 0) reply.code = code;
      if (code != reply.code)
        return std::unexpected(protocol_failure("the server's answer could not be read: " + clean(l)));
      if (reply.lines.size() < max_reply_lines) reply.lines.emplace_back(l.size() > 4 ? l.substr(4) : "");
      if (l.size() == 3 || l[3] == ' ') return reply;
    }
  }

  net::NetStatus send_line(std::string_view line) {
    if (auto w = io_.write(line); !w) return w;
    if (auto w = io_.write("\r\n"); !w) return w;
    return io_.flush();
  }

  // One command, one reply.
  SmtpResult<Reply> command(std::string_view line) {
    if (auto w = send_line(line); !w) return std::unexpected(net_failure(w.error(), port_));
    return read_reply();
  }

  // One command whose reply must have the given code (or any 2xx when
  // `want` is 0); any other reply is the failure.
  SmtpResult<Reply> expect(std::string_view line, int want = 0) {
    auto r = command(line);
    if (!r) return r;
    if (want ? r->code != want : !r->positive()) return std::unexpected(r->failure());
    return r;
  }

  SmtpResult<std::vector<std::string>> ehlo() {
    auto r = expect("EHLO " + local_name());
    if (!r) return std::unexpected(r.error());
    std::vector<std::string> extensions;
    for (std::size_t i = 1; i < r->lines.size(); ++i) {
      std::string e = r->lines[i];
      std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::toupper(c); });
      extensions.push_back(std::move(e));
    }
    return extensions;
  }

  SmtpResult<void> starttls(const std::string& server_name) {
    auto r = expect("STARTTLS", 220);
    if (!r) return std::unexpected(r.error());
    // Whatever the server sent after its 220 was sent in the clear and
    // must not be read as if it came over TLS.
    io_.discard_buffered();
    if (auto t = io_.stream().start_tls(server_name); !t) return std::unexpected(net_failure(t.error(), port_));
    if (auto h = io_.stream().handshake(); !h) return std::unexpected(net_failure(h.error(), port_));
    return {};
  }

  SmtpResult<void> data(std::string_view bytes) {
    auto r = expect("DATA", 354);
    if (!r) return std::unexpected(r.error());
    const std::string payload = smtp_data_payload(bytes);
    if (auto w = io_.write(payload); !w) return std::unexpected(net_failure(w.error(), port_));
    if (auto w = io_.flush(); !w) return std::unexpected(net_failure(w.error(), port_));
    auto done = read_reply();
    if (!done) return std::unexpected(done.error());
    if (!done->positive()) return std::unexpected(done->failure());
    return {};
  }

  void quit() {
    // Its answer is not waited for: the message is the server's once DATA
    // was accepted, and a server slow to say goodbye must not hold a send
    // that is over.
    (void)send_line("QUIT");
  }

 private:
  net::BufferedStream io_;
  std::uint16_t port_;
};

// The server offers a mechanism when an AUTH line names it (or the old
// "AUTH=" form does).
bool offers(const std::vector<std::string>& extensions, std::string_view mechanism) {
  for (const std::string& e : extensions) {
    if (!(e.starts_with("AUTH ") || e.starts_with("AUTH="))) continue;
    std::string_view rest = std::string_view(e).substr(5);
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      if (rest.substr(0, space) == mechanism) return true;
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  return false;
}

bool has_extension(const std::vector<std::string>& extensions, std::string_view name) {
  for (const std::string& e : extensions)
    if (e == name || e.starts_with(std::string(name) + " ")) return true;
  return false;
}

SmtpResult<void> sign_in(Session& s, const SmtpTransport& t, const std::vector<std::string>& extensions) {
  for (const std::string& mechanism : t.mechanisms) {
    if (!offers(extensions, mechanism)) continue;
    const std::string* secret = nullptr;
    if (const auto* p = std::get_if<Password>(&t.secret)) secret = &p->text;
    if (const auto* a = std::get_if<AccessToken>(&t.secret)) secret = &a->text;
    if (mechanism == "XOAUTH2") {
      const std::string answer = "user=" + t.login + "\x01" + "auth=Bearer " + *secret + "\x01\x01";
      auto r = s.command("AUTH XOAUTH2 " + base64_encode(answer));
      if (!r) return std::unexpected(r.error());
      // A refusal comes as a 334 carrying the server's reasons; an empty
      // line asks for the final answer.
      if (r->code == 334) r = s.command("");
      if (!r) return std::unexpected(r.error());
      if (r->code != 235) return std::unexpected(r->failure());
      return {};
    }
    if (mechanism == "PLAIN") {
      const std::string answer = std::string(1, '\0') + t.login + '\0' + *secret;
      auto r = s.expect("AUTH PLAIN " + base64_encode(answer), 235);
      if (!r) return std::unexpected(r.error());
      return {};
    }
    if (mechanism == "LOGIN") {
      if (auto r = s.expect("AUTH LOGIN", 334); !r) return std::unexpected(r.error());
      if (auto r = s.expect(base64_encode(t.login), 334); !r) return std::unexpected(r.error());
      if (auto r = s.expect(base64_encode(*secret), 235); !r) return std::unexpected(r.error());
      return {};
    }
  }
  std::string wanted;
  for (const auto& m : t.mechanisms) wanted += (wanted.empty() ? "" : " or ") + m;
  return std::unexpected(protocol_failure("the server does not offer a way to sign in that this account can use (" +
                                          wanted + ")."));
}

}  // namespace

std::string smtp_data_payload(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 64 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      // CR LF, a bare CR and a bare LF all end a line: a lone one could
      // otherwise hide an end of data from one server and not another.
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

SmtpResult<bool> smtp_conversation(const SmtpTransport& t, const Envelope* envelope, std::string_view bytes,
                                   const AcceptedFn& accepted) {
  if (envelope) {
    if (!address_usable(envelope->sender))
      return std::unexpected(protocol_failure("the sender's address cannot be used."));
    if (envelope->recipients.empty()) return std::unexpected(protocol_failure("the message has no recipient."));
    for (const auto& r : envelope->recipients)
      if (!address_usable(r)) return std::unexpected(protocol_failure("a recipient's address cannot be used."));
  }
  const net::Timeouts timeouts{.connect = t.timeout, .read = t.timeout, .write = t.timeout};
  auto stream = net::Stream::connect(t.host, t.port, timeouts);
  if (!stream) return std::unexpected(net_failure(stream.error(), t.port));
  if (t.encryption == SmtpEncryption::tls) {
    if (auto s = stream->start_tls(t.tls->server_name); !s) return std::unexpected(net_failure(s.error(), t.port));
  }
  Session s(net::BufferedStream(std::move(*stream)), t.port);

  auto greeting = s.read_reply();
  if (!greeting) return std::unexpected(greeting.error());
  if (greeting->code != 220) return std::unexpected(greeting->failure());
  auto extensions = s.ehlo();
  if (!extensions) return std::unexpected(extensions.error());
  if (t.encryption == SmtpEncryption::starttls) {
    if (!has_extension(*extensions, "STARTTLS"))
      return std::unexpected(protocol_failure("the server does not offer encryption (STARTTLS), which this account requires."));
    if (auto up = s.starttls(t.tls->server_name); !up) return std::unexpected(up.error());
    extensions = s.ehlo();
    if (!extensions) return std::unexpected(extensions.error());
  }
  if (auto in = sign_in(s, t, *extensions); !in) return std::unexpected(in.error());

  if (!envelope) {
    auto noop = s.command("NOOP");
    const bool working = noop && noop->positive();
    if (noop) s.quit();
    return working;
  }
  if (auto r = s.expect("MAIL FROM:<" + envelope->sender + ">"); !r) return std::unexpected(r.error());
  for (const auto& recipient : envelope->recipients)
    if (auto r = s.expect("RCPT TO:<" + recipient + ">"); !r) return std::unexpected(r.error());
  if (auto d = s.data(bytes); !d) return std::unexpected(d.error());
  if (accepted) accepted();
  s.quit();
  return true;
}

}  // namespace pelgo
