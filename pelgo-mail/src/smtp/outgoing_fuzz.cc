// Outside text through the writer and the SMTP data framing. The input is
// split at NUL bytes into a subject, the sender's name, a recipient's name
// and address, an attachment's name and type, and thread ids. Whatever
// they hold, a written message must have only the header fields the
// writer sets, CR LF line ends and no line past 998 bytes; the DATA
// framing must end the data exactly once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/client.h"
#include "smtp/smtp.h"
#include "smtp/syntax.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> fields(std::string_view data, std::size_t count) {
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    const auto nul = data.find('\0');
    if (nul == std::string_view::npos) break;
    out.emplace_back(data.substr(0, nul));
    data.remove_prefix(nul + 1);
  }
  out.emplace_back(data);
  out.resize(count);
  return out;
}

// A line that a reader would take for a header field: a name of printable
// characters without space, then a colon.
std::string field_name(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (char c : line.substr(0, colon))
    if (c <= ' ' || c >= 127) return {};
  return std::string(line.substr(0, colon));
}

void check_message(const std::string& bytes) {
  static const std::set<std::string> allowed = {
      "From",         "Subject",      "User-Agent",   "Message-ID",   "To",
      "Cc",           "In-Reply-To",  "References",   "Date",         "MIME-Version",
      "Content-Type", "Content-Transfer-Encoding",    "Content-Disposition"};
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto end = bytes.find("\r\n", pos);
    require(end != std::string::npos);  // the message ends with a line end
    const std::string_view line(bytes.data() + pos, end - pos);
    require(line.size() <= 998);
    require(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
    const std::string name = field_name(line);
    if (!name.empty() && line.front() != ' ' && line.front() != '\t' && !line.starts_with("--"))
      require(allowed.count(name) == 1);
    pos = end + 2;
  }
}

void check_payload(std::string_view bytes) {
  const std::string payload = pelgo::smtp_data_payload(bytes);
  require(payload.ends_with(".\r\n"));
  std::size_t pos = 0, terminators = 0;
  while (pos < payload.size()) {
    const auto end = payload.find("\r\n", pos);
    require(end != std::string::npos);
    const std::string_view line(payload.data() + pos, end - pos);
    require(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
    if (line == ".") ++terminators;
    pos = end + 2;
  }
  require(terminators == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)pelgo::parse_mime_type(input);
  (void)pelgo::is_smtp_address(input);
  check_payload(input);

  const auto f = fields(input, 8);
  pelgo::AccountConfig account;
  account.email = "ann@example.com";
  account.name = f[1];
  pelgo::Draft draft;
  draft.subject = f[0];
  draft.text = "body";
  draft.to = {{f[2], f[3]}};
  draft.bcc = {{"", "bcc@example.org"}};
  pelgo::ThreadHeaders thread{f[6], {f[7]}};
  auto message = pelgo::build_message_to_send(account, draft, {{f[4], f[5], "x"}}, thread);
  if (!message) return 0;
  check_message(message->bytes);
  // The Bcc address appears in the bytes only where the input put it.
  require(message->bytes.find("bcc@example.org") == std::string::npos ||
          input.find("bcc@example.org") != std::string_view::npos);
  for (const auto& recipient : message->envelope.recipients) require(pelgo::is_smtp_address(recipient));
  return 0;
}
