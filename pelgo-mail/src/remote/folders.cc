/*
 * Opens, watches and lists the folders of an IMAP account. Opening sends SELECT and gathers the
 * untagged answers into a FolderState, and a success is noted in the session as the selected
 * folder and its message count. select_folder relies on that note to skip a SELECT, so every path
 * that sends one clears it first. idle_once opens a folder and waits for a change or a deadline.
 * Listing turns LIST entries into folders with a role and a readable name, decoded from modified
 * UTF-7.
 */
#include <algorithm>
#include <array>

#include "remote/remote.h"
#include "util/ascii.h"

namespace pelgo {

namespace {

using imap::Untagged;
using Clock = std::chrono::steady_clock;

// A value over 32 bits is treated as absent and not cut down: 4294967296 would otherwise turn into
// 0.
std::optional<std::uint32_t> small(const std::optional<std::uint64_t>& v) {
  if (!v || *v > 0xffffffffull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Decides what ends an IDLE wait: messages that came, went or changed. Status lines, which servers
// use as keep-alives, do not count.
bool is_news(const Untagged& u) {
  switch (u.kind) {
    case Untagged::Kind::exists:
    case Untagged::Kind::expunge:
    case Untagged::Kind::fetch:
    case Untagged::Kind::vanished: return true;
    default: return false;
  }
}

// Special-use attributes in the order of their roles' names.
std::optional<std::string> role_from_attributes(const std::vector<std::string>& attributes) {
  static const std::array<std::pair<std::string_view, std::string_view>, 6> uses{{{"\\all", "all"},
                                                                                  {"\\archive", "archive"},
                                                                                  {"\\drafts", "drafts"},
                                                                                  {"\\junk", "junk"},
                                                                                  {"\\sent", "sent"},
                                                                                  {"\\trash", "trash"}}};
  // The outer loop runs over the folder's own attributes, so the first one listed that has a role
  // wins: \Sent before \All gives "sent".
  for (const auto& a : attributes) {
    const std::string lower = ascii_lower(a);
    for (const auto& [attr, role] : uses)
      if (lower == attr) return std::string(role);
  }
  return std::nullopt;
}

// A guess for servers that mark no special use. Only a whole path of "inbox" is the inbox.
// Otherwise the part after the last "/" or "." is looked up, so "INBOX.Sent Items" gives "sent",
// while "Work/Inbox" gives nothing.
std::optional<std::string> role_from_name(std::string_view path) {
  const std::string lower = ascii_lower(path);
  if (lower == "inbox") return "inbox";
  const auto cut = lower.find_last_of("/.");
  const std::string last = cut == std::string::npos ? lower : lower.substr(cut + 1);
  struct Names {
    std::string_view role;
    std::initializer_list<std::string_view> names;
  };
  static const Names table[] = {
      {"sent", {"sent", "sent mail", "sent items", "sent messages"}},
      {"drafts", {"draft", "drafts"}},
      {"trash", {"bin", "trash", "deleted", "deleted items", "deleted messages"}},
      {"junk", {"junk", "spam", "bulk mail", "junk email", "junk e-mail"}},
      {"archive", {"archive", "archives"}},
  };
  for (const auto& row : table)
    for (const auto& n : row.names)
      if (last == n) return std::string(row.role);
  return std::nullopt;
}

// Base64 of modified UTF-7 (with "," for "/"): bits, refusing left-over
// bits that are not zero.
std::optional<std::string> decode_utf7_run(std::string_view run) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',' || c == '/') return 63;
    return -1;
  };
  while (!run.empty() && run.back() == '=') run.remove_suffix(1);
  std::string bytes;
  std::uint32_t acc = 0;
  // Counts the bits in the low end of acc that have not been written yet. Older bits stay above
  // them and fall off the top, which is harmless in an unsigned number. For "AOk" the values 0, 14
  // and 36 make 18 bits: the bytes 00 and E9, with two zero bits left over.
  int bits = 0;
  for (const char c : run) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Six bits left means that the last character completed no byte, as with a run of one or five
  // characters.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // Big-endian UTF-16; an odd last byte is dropped.
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                               static_cast<unsigned char>(bytes[i + 1])));
  std::string out;
  // Writes one code point as UTF-8 in one to four bytes. Four are enough, since a surrogate pair
  // reaches no further than U+10FFFF.
  auto put = [&out](std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
      // The low half is then stepped over so that it is not read again as a lone one.
      put(0x10000 + ((static_cast<std::uint32_t>(u - 0xd800) << 10) | (units[i + 1] - 0xdc00)));
      ++i;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      // Half a pair has no valid UTF-8 form, so the replacement character stands in for it.
      put(0xfffd);
    } else {
      put(u);
    }
  }
  return out;
}

}  // namespace

namespace {

// These are the kinds that selected_state reads; a new case in its switch needs its kind here as
// well.
constexpr imap::Keep select_keep{Untagged::Kind::exists, Untagged::Kind::recent, Untagged::Kind::flags,
                                 Untagged::Kind::status};

// Shared end of both ways to open a folder. On failure it returns before touching the session, so
// the caller's reset of selected stands.
Result<FolderState> selected_state(ImapSession& session, const std::string& path,
                                   const imap::ImapResult<imap::Completion>& done) {
  if (!done) return fail("Could not open " + path + ": " + imap_error_text(done.error()));
  FolderState state;
  for (const auto& u : done->untagged) {
    switch (u.kind) {
      case Untagged::Kind::exists: state.exists = u.number; break;
      case Untagged::Kind::recent: state.recent = u.number; break;
      case Untagged::Kind::flags: state.flags = u.words; break;
      case Untagged::Kind::status:
        // UIDVALIDITY and its like arrive as codes on untagged OK lines; a NO or BAD line is
        // passed over.
        if (u.status.status == imap::Status::ok && u.status.code) {
          const auto& code = *u.status.code;
          if (code.name == "UIDVALIDITY") state.uid_validity = small(code.number);
          else if (code.name == "UIDNEXT") state.uid_next = small(code.number);
          else if (code.name == "UNSEEN") state.unseen = small(code.number);
          else if (code.name == "PERMANENTFLAGS") state.permanent_flags = code.list;
        }
        break;
      default: break;
    }
  }
  session.selected = path;
  session.exists_seen[path] = state.exists;
  return state;
}

}  // namespace

Result<FolderState> open_remote_folder(ImapSession& session, const std::string& path) {
  // A failed SELECT leaves the server with no folder selected, so the
  // remembered one goes before the command, not after.
  session.selected.reset();
  return selected_state(session, path, session.client.command("SELECT", {imap::str(path)}, select_keep));
}

// Opens a folder and sends a second command along with the SELECT. The outer result fails only
// when the SELECT did, and the second command's result is then dropped. Otherwise its own failure
// sits in the second half of the pair, which the caller must check separately.
Result<std::pair<FolderState, imap::ImapResult<imap::Completion>>> open_remote_folder_then(
    ImapSession& session, const std::string& path, std::string_view then_name, std::vector<imap::Arg> then_args,
    imap::Keep then_keep, const imap::FetchReader* then_reader, const std::function<void()>& meanwhile) {
  session.selected.reset();
  auto [done, then] = session.client.command_then("SELECT", {imap::str(path)}, select_keep, then_name,
                                                  std::move(then_args), then_keep, then_reader, meanwhile);
  auto state = selected_state(session, path, done);
  if (!state) return fail(state.error());
  return std::pair(std::move(*state), std::move(then));
}

// Does nothing when the folder is already selected, so it refreshes neither the state nor
// exists_seen. Use open_remote_folder when fresh counts matter.
Status select_folder(ImapSession& session, const std::string& path) {
  if (session.selected && *session.selected == path) return {};
  auto r = open_remote_folder(session, path);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Gives true when something changed, false when the time ran out, and an error when the folder
// could not be opened, IDLE was refused or the connection failed.
Result<bool> idle_once(ImapSession& session, const std::string& path, std::chrono::milliseconds timeout) {
  if (auto opened = open_remote_folder(session, path); !opened) return std::unexpected(opened.error());
  auto started = session.client.idle_start();
  // A refused IDLE is no IDLE: sending DONE then would only earn a BAD.
  if (!started) return fail(imap_error_text(started.error()));

  // News can already come with the answer that starts IDLE. The loop is then skipped and DONE
  // follows at once.
  bool woken = std::any_of(started->begin(), started->end(), is_news);
  std::optional<imap::ImapFailure> failure;
  auto& stream = session.client.stream();
  // One deadline for the whole wait: servers send keep-alive lines that
  // must not restart it.
  const auto deadline = Clock::now() + timeout;
  while (!woken) {
    // Rounds down to whole milliseconds, so less than one left ends the wait and a time-out of
    // zero is never set on the stream.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    stream.set_read_timeout(left);
    auto next = session.client.idle_next();
    if (!next) {
      // A read that timed out is the normal end of a quiet wait. Any other failure is kept for
      // later, so that the clean-up after the loop still runs.
      if (next.error().kind != imap::ImapFailure::Kind::io || next.error().io_kind != net::NetErrorKind::timed_out)
        failure = next.error();
      break;
    }
    woken = is_news(*next);
  }
  // The stream still has the short remainder of the wait as its limit. The usual one must be back
  // before idle_done reads the server's answer.
  stream.set_read_timeout(session.command_timeout);
  (void)session.client.idle_done();
  if (failure) return fail(imap_error_text(*failure));
  return woken;
}

// Gives each role to one folder at most, the first in list order that claims it; later claimants
// stay in the list without a role.
std::vector<RemoteFolder> remote_folders_from_list(const std::vector<imap::ListEntry>& entries) {
  std::vector<RemoteFolder> out;
  std::set<std::string> taken;
  for (const auto& e : entries) {
    // Such an entry cannot be selected. It is skipped before the roles are worked out, so it
    // cannot use one up.
    if (std::any_of(e.attributes.begin(), e.attributes.end(), [](const std::string& a) { return iequals(a, "\\Noselect"); }))
      continue;
    // An empty delimiter would match at every position in the search below, so it is replaced in
    // the same way as a missing one.
    const std::string delimiter = e.delimiter && !e.delimiter->empty() ? *e.delimiter : "/";
    std::optional<std::string> role = role_from_attributes(e.attributes);
    if (!role) role = role_from_name(e.name);
    if (role && !taken.insert(*role).second) role.reset();
    // The path stays in the server's encoding, since SELECT needs it that way. Only the name is
    // decoded for display.
    RemoteFolder f{.path = e.name, .role = role};
    if (role && *role == "inbox") {
      f.name = "Inbox";
    } else {
      std::string_view last = e.name;
      std::size_t cut = std::string_view::npos;
      for (std::size_t at = last.find(delimiter); at != std::string_view::npos; at = last.find(delimiter, at + 1))
        cut = at;
      if (cut != std::string_view::npos) last = last.substr(cut + delimiter.size());
      // Decoded after the split, because the decoded text may itself contain the delimiter.
      f.name = decode_mailbox_name(last);
    }
    out.push_back(std::move(f));
  }
  // With no archive folder, the one that holds all mail takes that role. This has to wait until
  // the whole list is read, as an archive may come after it.
  if (!taken.contains("archive")) {
    for (auto& f : out)
      if (f.role && *f.role == "all") {
        f.role = "archive";
        break;
      }
  }
  return out;
}

Result<std::vector<RemoteFolder>> list_remote_folders(ImapSession& session) {
  auto done = session.client.command("LIST", {imap::str(""), imap::atom("*")}, imap::Keep{Untagged::Kind::list});
  if (!done) return fail(imap_error_text(done.error()));
  std::vector<imap::ListEntry> entries;
  for (auto& u : done->untagged)
    if (u.kind == Untagged::Kind::list && u.name == "LIST") entries.push_back(std::move(u.list));
  return remote_folders_from_list(entries);
}

// Text between "&" and "-" is encoded, so "Entw&APw-rfe" gives "Entwürfe", and "&-" stands for a
// plain "&". Bad input never fails: a run that does not decode is kept as it was with both its
// marks, and an "&" without a closing "-" keeps the rest of the name unchanged.
std::string decode_mailbox_name(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    const auto amp = name.find('&');
    if (amp == std::string_view::npos) {
      out += name;
      break;
    }
    out += name.substr(0, amp);
    const auto dash = name.find('-', amp + 1);
    if (dash == std::string_view::npos) {
      out += name.substr(amp);
      break;
    }
    const std::string_view run = name.substr(amp + 1, dash - amp - 1);
    if (run.empty()) {
      out += '&';
    } else if (auto text = decode_utf7_run(run)) {
      out += *text;
    } else {
      out += name.substr(amp, dash - amp + 1);
    }
    name = name.substr(dash + 1);
  }
  return out;
}

}  // namespace pelgo
