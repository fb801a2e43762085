/*
 * Carries out mail changes on an IMAP server over a session the caller owns: flags, moves,
 * deletions, appended messages and new folders, plus a look-up by Message-ID and the fetch of one
 * whole message. Operations that name UIDs open their folder first, because a UID has meaning only
 * inside the selected folder. session.selected is the shared state: select_for_change trusts it to
 * skip a SELECT, and examine empties it. A multi-step operation stops at the first failed command,
 * and the steps before it stay done on the server.
 */
#include "remote/message_ops.h"

#include <algorithm>
#include <map>
#include <set>

#include "util/ascii.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace pelgo {

namespace {

using imap::ImapFailure;
using imap::ImapResult;
using imap::Untagged;

// Classifies the failure and wraps it, so one return statement serves functions returning
// RemoteStatus as well as RemoteResult.
std::unexpected<RemoteFailure> refused_by(const ImapFailure& f) { return std::unexpected(classify_imap_failure(f)); }

// {3, 5, 9} becomes "3,5,9"; runs are not folded into ranges and the order is kept. An empty list
// would give an empty string, which is no valid set, so callers return early or test for emptiness
// first.
std::string uid_set(const std::vector<std::uint32_t>& uids) {
  std::string out;
  for (const std::uint32_t uid : uids) {
    if (!out.empty()) out += ',';
    out += std::to_string(uid);
  }
  return out;
}

// {"\\Seen", "work"} becomes "(\Seen work)". Nothing is quoted or escaped here, so each flag must
// already be a legal atom; for labels, imap_keyword sees to that.
std::string flag_list(const std::vector<std::string>& flags) {
  std::string out = "(";
  for (std::size_t i = 0; i < flags.size(); ++i) out += (i ? " " : "") + flags[i];
  return out + ")";
}

// The "+" and "-" forms of op touch just the named flags and leave the message's others alone.
// ".SILENT" asks the server not to send the new flags back, which fits keeping no untagged
// responses.
ImapResult<imap::Completion> store_flags(ImapSession& session, const std::vector<std::uint32_t>& uids,
                                         std::string_view op, const std::vector<std::string>& flags) {
  return session.client.command("UID STORE",
                                {imap::atom(uid_set(uids)), imap::atom(std::string(op)), imap::atom(flag_list(flags))},
                                imap::Keep::none());
}

// Joins the numbers of the SEARCH responses in arrival order, as an answer may be spread over
// several. Empty means no match.
std::vector<std::uint32_t> search_hits(const imap::Completion& done) {
  std::vector<std::uint32_t> out;
  for (const auto& u : done.untagged)
    if (u.kind == Untagged::Kind::search) out.insert(out.end(), u.search.begin(), u.search.end());
  return out;
}

// Without UIDPLUS an EXPUNGE takes every \Deleted message of the folder,
// so it is sent only when all of them are ours; otherwise ours stay
// marked until another pass or another client expunges them.
ImapResult<void> guarded_expunge(ImapSession& session, const std::vector<std::uint32_t>& uids) {
  auto deleted = session.client.command("UID SEARCH", {imap::atom("DELETED")}, imap::Keep{Untagged::Kind::search});
  if (!deleted) return std::unexpected(deleted.error());
  const std::set<std::uint32_t> ours(uids.begin(), uids.end());
  // With ours {4, 7} and a search answer of 4, 7, 12, message 12 was marked by someone else, so
  // nothing is expunged. That still counts as success, and the caller cannot tell it from a real
  // expunge.
  for (const std::uint32_t uid : search_hits(*deleted))
    if (!ours.contains(uid)) return {};
  if (auto done = session.client.command("EXPUNGE", {}, imap::Keep::none()); !done) return std::unexpected(done.error());
  return {};
}

// The messages must already carry \Deleted and their folder must be selected for changes. UID
// EXPUNGE removes a message only if it is both listed and marked, so other clients' marked
// messages survive it.
ImapResult<void> expunge_marked(ImapSession& session, const std::vector<std::uint32_t>& uids) {
  if (session.has_capability("UIDPLUS")) {
    if (auto done = session.client.command("UID EXPUNGE", {imap::atom(uid_set(uids))}, imap::Keep::none()); !done)
      return std::unexpected(done.error());
    return {};
  }
  return guarded_expunge(session, uids);
}

// The cast matters: where char is signed, bytes from 0x80 up are negative and would never pass the
// comparison.
bool has_8bit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The id goes as a literal: it came from the server, and a quoted string
// cannot carry every byte it may hold.
ImapResult<imap::Completion> search_message_id(ImapSession& session, const std::string& id) {
  // The charset is named only for an id with non-ASCII bytes, since a server need not support any
  // charset but US-ASCII and may refuse the search.
  std::string criteria = has_8bit(id) ? "CHARSET UTF-8 HEADER Message-ID" : "HEADER Message-ID";
  return session.client.command("UID SEARCH", {imap::atom(std::move(criteria)), imap::literal(id)},
                                imap::Keep{Untagged::Kind::search});
}

RemoteStatus examine(ImapSession& session, const std::string& path) {
  // EXAMINE opens the folder read-only and drops the one open before. selected stays empty even on
  // success, so the next select_for_change sends a real SELECT instead of storing flags in a
  // read-only folder.
  session.selected.reset();
  if (auto done = session.client.command("EXAMINE", {imap::str(path)}, imap::Keep::none()); !done) return refused_by(done.error());
  return {};
}

}  // namespace

// Gives the id in the form used for searching, or none when it is blank or holds a control
// character after trimming. Both the move check and find_by_message_id go through here, so they
// agree on which ids can be looked up.
std::optional<std::string> searchable_message_id(std::string_view raw) {
  const std::string repaired = utf8_repair(raw);
  const std::string id(trim_white_space(repaired));
  if (id.empty()) return std::nullopt;
  for (const char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  return id;
}

RemoteStatus select_for_change(ImapSession& session, const std::string& path) {
  if (session.selected && *session.selected == path) return {};
  // Cleared before the command because a failed SELECT leaves no folder selected; keeping the old
  // name would let a later call skip a SELECT it needs.
  session.selected.reset();
  if (auto done = session.client.command("SELECT", {imap::str(path)}, imap::Keep::none()); !done) return refused_by(done.error());
  session.selected = path;
  return {};
}

// Turns a label into a keyword that can go unquoted into a flag list. Each character outside the
// kept set becomes one "_", however many bytes it takes: "Für später" gives "F_r_sp_ter".
// Different labels can therefore share a keyword, as "a b" and "a_b" do.
std::string imap_keyword(std::string_view label) {
  const std::string text = utf8_repair(label);
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u & 0xc0) == 0x80) continue;  // the rest of a character already written as "_"
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '$';
    out += kept ? c : '_';
  }
  return out;
}

namespace {

// Sorts one server flag into a field or a label. The known system flags are tested first, since
// the next test drops whatever else starts with a backslash or "$". Junk markers and "old" are
// dropped too; the rest become labels, spelled as the server sent them.
void add_imap_flag(RemoteFlags& out, std::string_view flag) {
  const auto is = [flag](std::string_view lower) {
    return flag.size() == lower.size() && std::equal(flag.begin(), flag.end(), lower.begin(), [](char a, char b) {
             // Only the server's flag is lowered, so the names passed to is() must be written in
             // lower case.
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
           });
  };
  if (is("\\seen")) out.seen = true;
  else if (is("\\flagged")) out.flagged = true;
  else if (is("\\answered")) out.answered = true;
  else if (is("\\draft")) out.draft = true;
  else if (flag.empty() || flag[0] == '\\' || flag[0] == '$') return;
  else if (is("junk") || is("notjunk") || is("nonjunk") || is("old")) return;
  else out.labels.emplace_back(flag);
}

}  // namespace

RemoteFlags remote_flags_from_imap(const std::vector<std::string>& flags) {
  RemoteFlags out;
  for (const std::string& flag : flags) add_imap_flag(out, flag);
  // Sorted so that the same labels compare equal whatever order the server lists them in.
  std::sort(out.labels.begin(), out.labels.end());
  return out;
}

RemoteFlags remote_flags_from_list(std::string_view inside) {
  RemoteFlags out;
  imap::for_each_flag(inside, [&](std::string_view flag) { add_imap_flag(out, flag); });
  std::sort(out.labels.begin(), out.labels.end());
  return out;
}

// Sends just the differences: a label change is the keywords of the new labels against those of
// labels_before. From {"a", "b"} to {"b", "c"}, "c" is added, "a" removed and "b" not mentioned,
// so keywords the caller knows nothing of stay on the messages.
RemoteStatus push_remote_flags(ImapSession& session, const std::string& path, const std::vector<std::uint32_t>& uids,
                               const FlagChange& change, const std::vector<std::string>& labels_before) {
  if (uids.empty()) return {};
  if (auto s = select_for_change(session, path); !s) return s;
  std::vector<std::string> add, remove;
  auto edit = [&](FlagEdit e, const char* name) {
    if (e == FlagEdit::set) add.emplace_back(name);
    if (e == FlagEdit::clear) remove.emplace_back(name);
  };
  edit(change.seen, "\\Seen");
  edit(change.flagged, "\\Flagged");
  edit(change.answered, "\\Answered");
  if (change.labels) {
    auto keywords = [](const std::vector<std::string>& labels) {
      std::set<std::string> out;
      for (const auto& l : labels)
        if (std::string k = imap_keyword(l); !k.empty()) out.insert(std::move(k));
      return out;
    };
    // Compared as keywords, not labels: replacing "a b" with "a_b" changes nothing on the server,
    // and comparing labels would add and then remove the same keyword.
    const std::set<std::string> after = keywords(*change.labels), before = keywords(labels_before);
    for (const auto& k : after)
      if (!before.contains(k)) add.push_back(k);
    for (const auto& k : before)
      if (!after.contains(k)) remove.push_back(k);
  }
  if (!add.empty())
    if (auto done = store_flags(session, uids, "+FLAGS.SILENT", add); !done) return refused_by(done.error());
  if (!remove.empty())
    if (auto done = store_flags(session, uids, "-FLAGS.SILENT", remove); !done) return refused_by(done.error());
  return {};
}

// Uses MOVE where the server has it; otherwise copies, marks \Deleted and expunges, in that order,
// so a failed copy leaves the originals untouched. With check set, the fallback first looks for
// each message at the destination, so repeating a move cut short after its copy makes no second
// copy of a message found there.
RemoteStatus move_remote_messages(ImapSession& session, const std::string& origin,
                                  const std::vector<std::uint32_t>& uids, const std::string& destination,
                                  bool check) {
  if (uids.empty()) return {};
  if (auto s = select_for_change(session, origin); !s) return s;
  if (session.has_capability("MOVE")) {
    if (auto done = session.client.command("UID MOVE", {imap::atom(uid_set(uids)), imap::str(destination)},
                                                imap::Keep::none());
        !done)
      return refused_by(done.error());
    return {};
  }

  std::vector<std::uint32_t> to_copy;
  if (!check) {
    to_copy = uids;
  } else {
    auto envelopes =
        session.client.command("UID FETCH", {imap::atom(uid_set(uids)), imap::atom("(UID ENVELOPE)")}, imap::Keep{Untagged::Kind::fetch});
    if (!envelopes) return refused_by(envelopes.error());
    // A server may send FETCH data for messages nobody asked about; those, and repeated answers
    // for one UID, are passed over.
    const std::set<std::uint32_t> asked(uids.begin(), uids.end());
    std::vector<std::pair<std::uint32_t, std::string>> ids;  // in answer order
    std::set<std::uint32_t> with_id;
    for (const auto& u : envelopes->untagged) {
      if (u.kind != Untagged::Kind::fetch || !u.fetch->uid || !u.fetch->envelope) continue;
      const std::uint32_t uid = *u.fetch->uid;
      if (!asked.contains(uid) || with_id.contains(uid) || !u.fetch->envelope->message_id) continue;
      if (auto id = searchable_message_id(*u.fetch->envelope->message_id)) {
        ids.emplace_back(uid, std::move(*id));
        with_id.insert(uid);
      }
    }
    // Without a searchable id a message cannot be looked for, so it is copied outright. For uids
    // 4, 7, 9 where 4 has no id and only 7 is found at the destination, to_copy ends as 4, 9.
    for (const std::uint32_t uid : uids)
      if (!with_id.contains(uid)) to_copy.push_back(uid);
    if (!ids.empty()) {
      if (auto s = examine(session, destination); !s) return s;
      for (const auto& [uid, id] : ids) {
        auto found = search_message_id(session, id);
        if (!found) return refused_by(found.error());
        if (search_hits(*found).empty()) to_copy.push_back(uid);
      }
      // The searches left the destination open, and the UIDs below belong to the origin.
      if (auto s = select_for_change(session, origin); !s) return s;
    }
  }

  if (!to_copy.empty())
    if (auto done = session.client.command("UID COPY", {imap::atom(uid_set(to_copy)), imap::str(destination)},
                                                imap::Keep::none());
        !done)
      return refused_by(done.error());
  // Marks the full uids, not to_copy: messages already found at the destination must leave the
  // origin as well.
  if (auto done = store_flags(session, uids, "+FLAGS.SILENT", {"\\Deleted"}); !done) return refused_by(done.error());
  if (auto done = expunge_marked(session, uids); !done) return refused_by(done.error());
  return {};
}

RemoteResult<bool> find_by_message_id(ImapSession& session, const std::string& path, std::string_view message_id) {
  // An id that cannot be searched for is never found: the caller then
  // appends again rather than lose the copy.
  const auto id = searchable_message_id(message_id);
  if (!id) return false;
  if (auto s = examine(session, path); !s) return std::unexpected(s.error());
  auto found = search_message_id(session, *id);
  if (!found) return refused_by(found.error());
  return !search_hits(*found).empty();
}

// Returns the raw message. BODY.PEEK[] reads it without setting \Seen, which plain BODY[] would
// do.
Result<std::string> fetch_full_message(ImapSession& session, const std::string& path, std::uint32_t uid) {
  if (auto s = select_folder(session, path); !s) return std::unexpected(s.error());
  auto done =
      session.client.command("UID FETCH", {imap::atom(std::to_string(uid)), imap::atom("BODY.PEEK[]")}, imap::Keep{Untagged::Kind::fetch});
  if (!done) return fail(imap_error_text(done.error()));
  for (auto& u : done->untagged) {
    if (u.kind != Untagged::Kind::fetch) continue;
    // A flag change the server slips in for another message carries no body.
    if (u.fetch->uid && *u.fetch->uid != uid) continue;
    for (auto& s : u.fetch->sections)
      if (s.section.empty() && s.data) return std::move(*s.data);
  }
  // Fetching a UID that no longer exists is no error in IMAP: the command succeeds with no data,
  // so reaching this point is how a vanished message shows.
  return fail(std::string(message_gone_sentence));
}

Status append_message(ImapSession& session, const std::string& path, std::string_view message, bool seen,
                      bool draft) {
  std::vector<std::string> flags;
  if (seen) flags.emplace_back("\\Seen");
  if (draft) flags.emplace_back("\\Draft");
  if (auto done = session.client.append(path, flags, message); !done) return fail(imap_error_text(done.error()));
  return {};
}

// Differs from append_message in its error: a classified failure the caller can act on, rather
// than a sentence. The copy is stored as already read.
Expected<void, AppendFailure> append_sent_copy(ImapSession& session, const std::string& path,
                                                    std::string_view message) {
  if (auto done = session.client.append(path, {"\\Seen"}, message); !done)
    return std::unexpected(classify_append_failure(done.error()));
  return {};
}

// Marks first, then expunges, as expunge_marked needs. Success may still leave the messages in the
// folder, marked \Deleted, when guarded_expunge holds back.
Status delete_remote_messages(ImapSession& session, const std::string& path, const std::vector<std::uint32_t>& uids) {
  if (uids.empty()) return {};
  if (auto s = select_folder(session, path); !s) return std::unexpected(s.error());
  if (auto done = store_flags(session, uids, "+FLAGS.SILENT", {"\\Deleted"}); !done)
    return fail(imap_error_text(done.error()));
  if (auto done = expunge_marked(session, uids); !done) return fail(imap_error_text(done.error()));
  return {};
}

// A folder that already exists counts as created, so the call can be repeated without harm.
RemoteStatus create_remote_folder(ImapSession& session, const std::string& path) {
  auto done = session.client.command("CREATE", {imap::str(path)}, imap::Keep::none());
  if (done) return {};
  const ImapFailure& f = done.error();
  // RFC 5530's code is not one the client knows, so it leads the text.
  const bool exists = f.kind == ImapFailure::Kind::no &&
                      ((f.code && f.code->name == "ALREADYEXISTS") || ascii_lower(f.text).starts_with("[alreadyexists]"));
  if (exists) return {};
  return refused_by(f);
}

}  // namespace pelgo
