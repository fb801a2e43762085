#include "remote/sync.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "message/message.h"
#include "remote/message_ops.h"
#include "util/ascii.h"

namespace pelgo {

namespace {

using imap::BodyStructure;
using imap::FetchData;
using imap::Untagged;

constexpr std::string_view header_items = "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])";

std::string encoding_name(std::string_view encoding) {
  const std::string lower = ascii_lower(encoding);
  for (const char* known : {"base64", "quoted-printable", "7bit", "8bit", "binary"})
    if (lower == known) return lower;
  return std::string(encoding);
}

BodyPartRef part_ref(const BodyStructure& leaf, std::vector<std::uint32_t> path, std::string content_type) {
  if (path.empty()) path.push_back(1);
  return BodyPartRef{.path = std::move(path),
                     .content_type = std::move(content_type),
                     .charset = leaf.param("charset").value_or("utf-8"),
                     .encoding = encoding_name(leaf.encoding),
                     .octets = leaf.octets};
}

template <class Match>
std::optional<BodyPartRef> first_child(const BodyStructure& node, const std::vector<std::uint32_t>& path,
                                       const Match& match) {
  for (std::size_t i = 0; i < node.parts.size(); ++i) {
    std::vector<std::uint32_t> child = path;
    child.push_back(static_cast<std::uint32_t>(i + 1));
    if (auto found = match(node.parts[i], std::move(child))) return found;
  }
  return std::nullopt;
}

// A "name" parameter, or its RFC 2231 forms ("name*", "name*0", "name*0*").
bool has_name_param(const BodyStructure& node) {
  return std::any_of(node.params.begin(), node.params.end(), [](const auto& p) {
    const std::string key = ascii_lower(p.first);
    return key == "name" || key.starts_with("name*");
  });
}

std::string join_uids(const std::vector<std::uint32_t>& uids) {
  std::string out;
  for (const std::uint32_t uid : uids) {
    if (!out.empty()) out += ',';
    out += std::to_string(uid);
  }
  return out;
}

std::vector<const FetchData*> fetches(const imap::Completion& done) {
  std::vector<const FetchData*> out;
  for (const auto& u : done.untagged)
    if (u.kind == Untagged::Kind::fetch && u.fetch) out.push_back(u.fetch.get());
  return out;
}

// The data of BODY[section] or of a partial BODY[section]<0>.
const std::string* section_data(const FetchData& f, std::string_view section) {
  for (const auto& s : f.sections)
    if (s.data && iequals(s.section, section) && s.origin.value_or(0) == 0) return &*s.data;
  return nullptr;
}

// What the answers gave for one new message; its summary is made from
// them once the chunk's answers are all in.
struct Pending {
  std::uint32_t uid = 0;
  std::uint32_t size = 0;
  std::string header;
  std::optional<std::string> internal_date;
  std::optional<std::uint32_t> attachments;  // from the structure, when there was one
  RemoteFlags flags;
  std::optional<BodyPartRef> preview;
};

// One chunk's answers, read and ready to become messages.
struct ChunkAnswers {
  std::vector<Pending> pending;
  std::unordered_map<std::uint32_t, std::string> bodies;  // preview parts by UID
};

// The messages of a chunk, in the order their answers came: the header
// parse is most of a first sync's processor time, and needs nothing from
// the connection.
std::vector<FetchedMessage> chunk_messages(ChunkAnswers& answers, std::string_view account) {
  std::vector<FetchedMessage> out;
  out.reserve(answers.pending.size());
  for (Pending& p : answers.pending) {
    // The structure counts the attachments; without one, the header's
    // own parts are all there is to count.
    MessageSummary summary =
        p.attachments ? parse_header_record(p.header, account) : parse_message_record(p.header, account);
    if (summary.date == 0 && p.internal_date)
      if (auto ms = imap::internal_date_ms(*p.internal_date)) summary.date = *ms;
    if (p.attachments) summary.attachments = *p.attachments;
    summary.seen = p.flags.seen;
    summary.flagged = p.flags.flagged;
    summary.answered = p.flags.answered;
    summary.draft = p.flags.draft;
    summary.labels = std::move(p.flags.labels);
    if (p.preview) {
      if (auto b = answers.bodies.find(p.uid); b != answers.bodies.end())
        summary.preview = preview_from_part(b->second, p.preview->content_type, p.preview->charset,
                                            p.preview->encoding);
    }
    out.push_back(FetchedMessage{.summary = std::move(summary), .uid = p.uid, .size = p.size});
  }
  return out;
}

using PreviewKey = std::pair<std::vector<std::uint32_t>, bool>;  // path, larger than the limit

constexpr imap::Keep fetches_only{Untagged::Kind::fetch};

std::vector<imap::Arg> header_fetch(const std::vector<std::uint32_t>& chunk) {
  return {imap::atom(join_uids(chunk)), imap::atom(std::string(header_items))};
}

// One chunk of new UIDs from the answer to its header and structure
// fetch: then previews by group, then calendar parts one by one. The next
// chunk's header fetch, when there is one, goes right behind the last of
// these (the server reads it while this chunk's answers are read) or alone
// when there are none; its answer is handed back in `next_headers`.
Result<ChunkAnswers> fetch_chunk(ImapSession& session, const std::vector<std::uint32_t>& chunk,
                                 const imap::Completion& headers, const std::vector<std::uint32_t>* next,
                                 std::optional<imap::ImapResult<imap::Completion>>& next_headers,
                                 const std::unordered_map<std::uint32_t, const RemoteFlags*>& window,
                                 FolderFetch& out) {
  // Only answers for this chunk's UIDs, each once: a flag change that the
  // server reports in passing for another message is no new message.
  std::set<std::uint32_t> wanted(chunk.begin(), chunk.end());
  ChunkAnswers answers;
  std::vector<std::pair<std::uint32_t, BodyPartRef>> calendars;
  std::map<PreviewKey, std::vector<std::uint32_t>> groups;
  for (const FetchData* f : fetches(headers)) {
    if (!f->uid || !wanted.erase(*f->uid)) continue;
    Pending p{.uid = *f->uid, .size = f->rfc822_size.value_or(0), .internal_date = f->internal_date};
    if (const std::string* header = f->section("HEADER")) p.header = *header;
    if (f->body_structure) {
      const BodyStructure& b = *f->body_structure;
      p.preview = find_text_part(b, {}, "plain");
      if (!p.preview) p.preview = find_text_part(b, {}, "html");
      p.attachments = structure_attachment_count(b);
      auto calendar = find_structure_part(b, {}, "text", "calendar");
      if (!calendar) calendar = find_structure_part(b, {}, "application", "ics");
      if (calendar && calendar->octets <= calendar_part_limit) calendars.emplace_back(p.uid, std::move(*calendar));
    }
    const auto w = window.find(p.uid);
    p.flags = w != window.end() ? *w->second : remote_flags_from_imap(f->flags.value_or(std::vector<std::string>{}));
    if (p.preview) groups[{p.preview->path, p.preview->octets > preview_part_limit}].push_back(p.uid);
    answers.pending.push_back(std::move(p));
  }

  struct FollowUp {
    std::vector<imap::Arg> args;
    std::function<void(const imap::Completion&)> take;
  };
  std::vector<FollowUp> follow_ups;
  for (const auto& [key, uids] : groups) {
    std::string section = section_text(BodyPartRef{.path = key.first});
    std::string item = "BODY.PEEK[" + section + "]";
    if (key.second) item += "<0." + std::to_string(preview_part_limit) + ">";
    follow_ups.push_back({{imap::atom(join_uids(uids)), imap::atom("(UID " + item + ")")},
                          [&answers, section = std::move(section)](const imap::Completion& done) {
                            for (const FetchData* f : fetches(done)) {
                              if (!f->uid) continue;
                              if (const std::string* data = section_data(*f, section))
                                answers.bodies.try_emplace(*f->uid, *data);
                            }
                          }});
  }
  for (const auto& [uid, part] : calendars) {
    std::string section = section_text(part);
    follow_ups.push_back(
        {{imap::atom(std::to_string(uid)), imap::atom("(UID BODY.PEEK[" + section + "])")},
         [&out, uid, &part, section](const imap::Completion& done) {
           for (const FetchData* f : fetches(done)) {
             if (f->uid && *f->uid != uid) continue;
             const std::string* data = section_data(*f, section);
             if (!data) continue;
             std::string text = reparse_fetched_message(*data, part.content_type, part.charset, part.encoding);
             if (!text.empty()) out.invitations.emplace_back(uid, std::move(text));
             break;
           }
         }});
  }

  for (std::size_t i = 0; i < follow_ups.size(); ++i) {
    std::optional<imap::ImapResult<imap::Completion>> done;
    if (next && i + 1 == follow_ups.size()) {
      auto [last, after] = session.client.command_then("UID FETCH", std::move(follow_ups[i].args), fetches_only,
                                                       "UID FETCH", header_fetch(*next), fetches_only);
      done = std::move(last);
      next_headers = std::move(after);
      // The server may run the two fetches side by side: answers to the
      // next chunk's headers can come before the previews' completion.
      // Those of the previews are for other UIDs, which the next chunk
      // passes over.
      if (*done && *next_headers) {
        auto& untagged = (**next_headers).untagged;
        untagged.insert(untagged.begin(), (**done).untagged.begin(), (**done).untagged.end());
      }
    } else {
      done = session.client.command("UID FETCH", std::move(follow_ups[i].args), fetches_only);
    }
    if (!*done) return fail(imap_error_text(done->error()));
    follow_ups[i].take(**done);
  }
  if (next && !next_headers) next_headers = session.client.command("UID FETCH", header_fetch(*next), fetches_only);
  return answers;
}

}  // namespace

// Makes the messages of each chunk on one helper thread, in order, while
// the next chunks' answers come in; the connection never waits for it
// until the folder's last chunk, or not at all when the messages are
// made later. Without a thread to be had, each chunk is made on the
// calling one.
class MessagesInMaking {
 public:
  explicit MessagesInMaking(std::string_view account) : account_(account) {}
  MessagesInMaking(const MessagesInMaking&) = delete;
  MessagesInMaking& operator=(const MessagesInMaking&) = delete;
  // A failure drops the chunks not yet made; the thread is joined.
  ~MessagesInMaking() {
    {
      std::lock_guard lock(mu_);
      queue_.clear();
      closed_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void add(ChunkAnswers answers) {
    if (!thread_.joinable() && !inline_) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        inline_ = true;
      }
    }
    if (inline_) {
      append(chunk_messages(answers, account_));
      return;
    }
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(answers));
    }
    ready_.notify_one();
  }

  // Every chunk's messages, in order; called once.
  std::vector<FetchedMessage> finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      ready_.notify_one();
      thread_.join();
      for (std::vector<FetchedMessage>& chunk : made_) append(std::move(chunk));
      made_.clear();
    }
    return std::move(into_);
  }

 private:
  void run() {
    for (;;) {
      ChunkAnswers answers;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        answers = std::move(queue_.front());
        queue_.pop_front();
      }
      // Only this thread touches made_ until it is joined.
      made_.push_back(chunk_messages(answers, account_));
    }
  }
  void append(std::vector<FetchedMessage> messages) {
    for (FetchedMessage& m : messages) into_.push_back(std::move(m));
  }
  std::string account_;
  std::vector<FetchedMessage> into_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<ChunkAnswers> queue_;  // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  bool inline_ = false;
  std::vector<std::vector<FetchedMessage>> made_;
  std::thread thread_;
};

void finish_new_messages(FolderFetch& fetch) {
  if (!fetch.making) return;
  std::vector<FetchedMessage> made = fetch.making->finish();
  fetch.making.reset();
  fetch.new_messages.insert(fetch.new_messages.end(), std::make_move_iterator(made.begin()),
                            std::make_move_iterator(made.end()));
}

std::string section_text(const BodyPartRef& part) {
  std::string out;
  for (const std::uint32_t n : part.path) {
    if (!out.empty()) out += '.';
    out += std::to_string(n);
  }
  return out;
}

std::vector<std::uint32_t> uids_not_stored(const std::vector<std::pair<std::uint32_t, RemoteFlags>>& window,
                                           const std::map<std::uint32_t, RemoteFlags>& stored) {
  std::vector<std::uint32_t> out;
  // Servers answer in ascending UIDs, as the map holds them: the stored
  // UID after the last one found is tried before a search.
  auto next = stored.begin();
  for (const auto& [uid, flags] : window) {
    if (next == stored.end() || next->first != uid) next = stored.find(uid);
    if (next == stored.end()) out.push_back(uid);
    else ++next;
  }
  // A server names each UID once; the rare repeat is dropped here, and a
  // pass with nothing new pays nothing for it.
  if (out.size() > 1) {
    std::vector<std::uint32_t> sorted = out;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      std::set<std::uint32_t> seen;
      std::erase_if(out, [&](std::uint32_t uid) { return !seen.insert(uid).second; });
    }
  }
  return out;
}

std::optional<BodyPartRef> find_text_part(const BodyStructure& node, std::vector<std::uint32_t> path,
                                          std::string_view subtype) {
  switch (node.kind) {
    case BodyStructure::Kind::multipart:
      return first_child(node, path, [&](const BodyStructure& child, std::vector<std::uint32_t> p) {
        return find_text_part(child, std::move(p), subtype);
      });
    case BodyStructure::Kind::text:
      if (ascii_lower(node.subtype) != subtype) return std::nullopt;
      if (node.disposition && iequals(node.disposition->type, "attachment")) return std::nullopt;
      return part_ref(node, std::move(path), "text/" + std::string(subtype));
    default: return std::nullopt;
  }
}

std::optional<BodyPartRef> find_structure_part(const BodyStructure& node, std::vector<std::uint32_t> path,
                                               std::string_view type, std::string_view subtype) {
  switch (node.kind) {
    case BodyStructure::Kind::multipart:
      return first_child(node, path, [&](const BodyStructure& child, std::vector<std::uint32_t> p) {
        return find_structure_part(child, std::move(p), type, subtype);
      });
    case BodyStructure::Kind::message: return std::nullopt;
    default:
      if (!iequals(node.type, type) || !iequals(node.subtype, subtype)) return std::nullopt;
      return part_ref(node, std::move(path), std::string(type) + "/" + std::string(subtype));
  }
}

std::uint32_t structure_attachment_count(const BodyStructure& node) {
  if (node.kind == BodyStructure::Kind::multipart) {
    std::uint32_t sum = 0;
    for (const auto& child : node.parts) sum += structure_attachment_count(child);
    return sum;
  }
  if (node.disposition && ascii_lower(node.disposition->type) == "attachment") return 1;
  const bool embedded_image = iequals(node.type, "image") && node.id.has_value();
  return has_name_param(node) && !iequals(node.type, "text") && !embedded_image ? 1 : 0;
}

Result<FolderFetch> sync_folder_headers(ImapSession& session, const std::string& path,
                                        const std::map<std::uint32_t, RemoteFlags>& stored, std::uint32_t window,
                                        std::string_view account, const std::function<bool()>& meanwhile,
                                        bool made_later) {
  bool go_on = true;
  const auto run_meanwhile = [&] {
    if (meanwhile) go_on = meanwhile();
  };
  const auto window_start = [window](std::uint32_t exists) { return exists < window ? 1 : exists - window + 1; };
  const auto flags_fetch = [](std::string set) {
    return std::vector<imap::Arg>{imap::atom(std::move(set)), imap::atom("(UID FLAGS)")};
  };
  // Where the window began the last time this connection looked: the
  // window's FETCH goes right behind the SELECT, one round trip for both,
  // and is mended below when the folder has changed since.
  std::optional<std::uint32_t> guess;
  if (const auto seen = session.exists_seen.find(path); seen != session.exists_seen.end() && seen->second > 0 && window > 0)
    guess = window_start(seen->second);
  // The window's answers are read as they come, a line that holds only
  // the UID and the flags in place; the later FETCH below asks for lower
  // sequence numbers, whose lines go first.
  struct WindowLine {
    std::uint32_t seq = 0;
    std::uint32_t uid = 0;
    RemoteFlags flags;
  };
  std::vector<WindowLine> guessed, lower;
  std::vector<WindowLine>* lines = &guessed;
  const auto is_deleted = [](std::string_view flag) { return iequals(flag, "\\Deleted"); };
  const imap::FetchReader reader{
      .line =
          [&](std::string_view line) {
            imap::FlagsFetch f;
            if (!imap::read_flags_fetch(line, f)) return false;
            if (!f.uid) return true;
            const std::string_view flags = f.flags.value_or(std::string_view{});
            bool deleted = false;
            imap::for_each_flag(flags, [&](std::string_view flag) { deleted = deleted || is_deleted(flag); });
            if (!deleted) lines->push_back({.seq = f.seq, .uid = *f.uid, .flags = remote_flags_from_list(flags)});
            return true;
          },
      .parsed =
          [&](FetchData&& f) {
            if (!f.uid) return;
            const auto& list = f.flags.value_or(std::vector<std::string>{});
            if (std::any_of(list.begin(), list.end(), is_deleted)) return;
            lines->push_back({.seq = f.seq, .uid = *f.uid, .flags = remote_flags_from_imap(list)});
          },
  };
  std::optional<FolderState> state;
  if (guess) {
    auto opened = open_remote_folder_then(session, path, "FETCH", flags_fetch(std::to_string(*guess) + ":*"),
                                          fetches_only, &reader, run_meanwhile);
    if (!opened) return std::unexpected(opened.error());
    state = std::move(opened->first);
    if (!opened->second) {
      const auto kind = opened->second.error().kind;
      if (kind != imap::ImapFailure::Kind::no && kind != imap::ImapFailure::Kind::bad)
        return fail(imap_error_text(opened->second.error()));
      guessed.clear();
      guess.reset();  // refused (an emptied folder): asked again below when there is anything
    }
  } else {
    run_meanwhile();
    auto opened = open_remote_folder(session, path);
    if (!opened) return std::unexpected(opened.error());
    state = std::move(*opened);
  }
  FolderFetch out{.uid_validity = state->uid_validity, .uid_next = state->uid_next};
  // A window of nothing would make the set "EXISTS+1:*", which a server
  // reads as its last message; look at none instead.
  if (state->exists == 0 || window == 0) return out;

  const std::uint32_t first = window_start(state->exists);
  // "n:*" past the last message is read as "*:n": the guess covered the
  // window from there, or only its last message. What lies below is asked.
  const std::uint32_t covered = guess ? std::min(*guess, state->exists) : state->exists + 1;
  if (first < covered) {
    const std::string set = std::to_string(first) + (guess ? ":" + std::to_string(covered - 1) : ":*");
    lines = &lower;
    auto rest = session.client.command("FETCH", flags_fetch(set), fetches_only, &reader);
    if (!rest) return fail(imap_error_text(rest.error()));
  }
  out.window_flags.reserve(lower.size() + guessed.size());
  for (std::vector<WindowLine>* answer : {&lower, &guessed})
    for (WindowLine& line : *answer)
      if (line.seq >= first) out.window_flags.emplace_back(line.uid, std::move(line.flags));

  if (!go_on) return out;
  const std::vector<std::uint32_t> fresh = uids_not_stored(out.window_flags, stored);
  if (fresh.empty()) return out;
  std::unordered_map<std::uint32_t, const RemoteFlags*> by_uid;
  for (const auto& [uid, f] : out.window_flags) by_uid.try_emplace(uid, &f);
  std::vector<std::vector<std::uint32_t>> chunks;
  for (std::size_t at = 0; at < fresh.size(); at += header_chunk)
    chunks.emplace_back(fresh.begin() + static_cast<std::ptrdiff_t>(at),
                        fresh.begin() + static_cast<std::ptrdiff_t>(std::min(fresh.size(), at + header_chunk)));
  auto maker = std::make_shared<MessagesInMaking>(account);
  std::optional<imap::ImapResult<imap::Completion>> headers;
  if (!chunks.empty()) headers = session.client.command("UID FETCH", header_fetch(chunks.front()), fetches_only);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!*headers) return fail(imap_error_text(headers->error()));
    imap::Completion these = std::move(**headers);
    headers.reset();
    auto answers = fetch_chunk(session, chunks[i], these, i + 1 < chunks.size() ? &chunks[i + 1] : nullptr, headers,
                               by_uid, out);
    if (!answers) return std::unexpected(answers.error());
    maker->add(std::move(*answers));
  }
  out.making = std::move(maker);
  if (!made_later) finish_new_messages(out);
  return out;
}

}  // namespace pelgo
