#include "commands/result_records.h"

#include <array>
#include <cassert>
#include <bit>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>

#include "util/json.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace pelgo {

namespace {

// Writes into room made beforehand, without a check: whoever makes it
// makes room for the most the writes can take.
struct Room {
  char* at;
  void append(const char* bytes, std::size_t n) {
    std::memcpy(at, bytes, n);
    at += n;
  }
  Room& operator+=(char c) {
    *at++ = c;
    return *this;
  }
  Room& operator+=(std::string_view bytes) {
    append(bytes.data(), bytes.size());
    return *this;
  }
};

template <class Out>
void append_escape(Out& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u00";
  out += hex[c >> 4];
  out += hex[c & 0xF];
}

template <class Out, std::integral N>
void append_number(Out& out, N value) {
  if constexpr (std::same_as<Out, Room>) {
    out.at = std::to_chars(out.at, out.at + 24, value).ptr;
    return;
  }
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// The characters of a JSON string: '"', '\\' and controls escaped, invalid
// UTF-8 replaced with U+FFFD, at most six bytes out for each byte in (and,
// into room made beforehand, sixteen spare: see json_plain_copy).
template <class Out>
void json_chars(Out& out, std::string_view text) {
  constexpr bool room = std::same_as<Out, Room>;
  const char* const data = text.data();
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0;;) {
    if constexpr (room) {
      const std::size_t plain = json_plain_copy(out.at, text, i);
      out.at += plain - i;
      i = run = plain;
    } else {
      i = json_plain_end(text, i);
    }
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      std::size_t invalid = 0;
      if (const std::size_t length = utf8_sequence_here(text, i, invalid)) {
        if constexpr (room) {
          for (std::size_t k = 0; k < length; ++k) out.at[k] = data[i + k];
          out.at += length;
          run = i + length;
        }
        i += length;
        continue;
      }
      out.append(data + run, i - run);
      out += "\xEF\xBF\xBD";
      i += invalid;
      run = i;
      continue;
    }
    out.append(data + run, i - run);
    append_escape(out, c);
    run = ++i;
  }
  // Into room, every byte passed is copied already.
  if constexpr (!room) out.append(data + run, text.size() - run);
}

template <class Out>
void json_text(Out& out, std::string_view text) {
  out += '"';
  json_chars(out, text);
  out += '"';
}

// A member's key as it goes out, comma first: `,"name":`. Made when the
// program is compiled, so that each key is one append.
struct Key {
  template <std::size_t N>
  consteval Key(const char (&name)[N]) : size(N + 3) {  // NOLINT: literals convert on purpose
    static_assert(N + 3 < sizeof(text));
    text[0] = ',';
    text[1] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) text[2 + i] = name[i];
    text[N + 1] = '"';
    text[N + 2] = ':';
  }
  char text[24] = {};
  std::size_t size;
};

// A summary's keys, as objects of their own: a key made at the call would
// be built on the stack for every row and read back at once, a read the
// processor cannot take from the stores still in flight.
namespace summary_key {
constexpr Key id = "id";
constexpr Key account = "account";
constexpr Key role = "role";
constexpr Key folder = "folder";
constexpr Key from = "from";
constexpr Key to = "to";
constexpr Key cc = "cc";
constexpr Key subject = "subject";
constexpr Key preview = "preview";
constexpr Key date = "date";
constexpr Key seen = "seen";
constexpr Key flagged = "flagged";
constexpr Key answered = "answered";
constexpr Key draft = "draft";
constexpr Key attachments = "attachments";
constexpr Key list = "list";
constexpr Key labels = "labels";
constexpr Key snoozed_until = "snoozedUntil";
constexpr Key message_id = "messageId";
}  // namespace summary_key

// A stored JSON text in its written form is already the record's JSON.
// Room is made only for rows whose texts are all in that form.
template <class Out, class Record>
void append_json(Out& out, const ListedJson<Record>& value) {
  if constexpr (std::same_as<Out, std::string>) {
    if (!value.as_written) return append_json(out, value.record);
  }
  assert(value.as_written);
  out += value.text;
}

// One object being written: each member writes its key, then its value.
// Keys are this file's own ASCII names and need no escaping.
template <class Out = std::string>
class Members {
 public:
  explicit Members(Out& out) : out_(out) { out_ += '{'; }
  void end() { out_ += '}'; }

  Out& key(const Key& name) {
    if constexpr (std::same_as<Out, Room>) {
      // Room has bytes to spare: one copy of a fixed size, of which the
      // key's own bytes stay.
      std::memcpy(out_.at, name.text + first_, sizeof name.text - 1);
      out_.at += name.size - first_;
    } else {
      out_.append(name.text + first_, name.size - first_);
    }
    first_ = false;
    return out_;
  }
  void text(const Key& name, std::string_view value) { json_text(key(name), value); }
  void boolean(const Key& name, bool value) { key(name) += value ? "true" : "false"; }
  template <std::integral N>
  void number(const Key& name, N value) {
    append_number(key(name), value);
  }
  template <class Text>
  void text_or_null(const Key& name, const std::optional<Text>& value) {
    if (value) text(name, *value);
    else key(name) += "null";
  }
  void text_if_given(const Key& name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }
  template <class Record>
  void record(const Key& name, const Record& value) {
    append_json(key(name), value);
  }
  void texts(const Key& name, const std::vector<std::string>& values) { append_texts(key(name), values); }
  void texts(const Key& name, const ListedJson<std::vector<std::string>>& values) {
    Out& out = key(name);
    if constexpr (std::same_as<Out, std::string>) {
      if (!values.as_written) return append_texts(out, values.record);
    }
    assert(values.as_written);
    out += values.text;
  }
  template <class Record>
  void records(const Key& name, const std::vector<Record>& values) {
    append_list(key(name), values);
  }
  // Free-form: nlohmann's object keeps its keys in ascending byte order.
  void free_form(const Key& name, const Json& value) { key(name) += json_compact(value); }

  static void append_texts(Out& out, const std::vector<std::string>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      json_text(out, values[i]);
    }
    out += ']';
  }

  template <class Record>
  static void append_list(Out& out, const std::vector<Record>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      append_json(out, values[i]);
    }
    out += ']';
  }

 private:
  Out& out_;
  bool first_ = true;
};

void id_member(Members<>& m, const MessageSummary& s) { m.text(summary_key::id, s.id); }

// The id's text is its account's, then ":" and two numbers, which need
// no escaping.
template <class Out>
void id_member(Members<Out>& m, const ListedMessage& s) {
  Out& out = m.key(summary_key::id);
  out += '"';
  json_chars(out, s.account);
  out += ':';
  append_number(out, s.folder_id);
  out += ':';
  append_number(out, s.uid);
  out += '"';
}

template <class Out, class Summary>
void summary_members(Members<Out>& m, const Summary& s) {
  id_member(m, s);
  m.text(summary_key::account, s.account);
  m.text_or_null(summary_key::role, s.role);
  m.text(summary_key::folder, s.folder);
  m.record(summary_key::from, s.from);
  m.record(summary_key::to, s.to);
  m.record(summary_key::cc, s.cc);
  m.text(summary_key::subject, s.subject);
  m.text(summary_key::preview, s.preview);
  m.number(summary_key::date, s.date);
  m.boolean(summary_key::seen, s.seen);
  m.boolean(summary_key::flagged, s.flagged);
  m.boolean(summary_key::answered, s.answered);
  m.boolean(summary_key::draft, s.draft);
  m.number(summary_key::attachments, s.attachments);
  m.boolean(summary_key::list, s.list);
  m.texts(summary_key::labels, s.labels);
  if (s.snoozed_until) m.number(summary_key::snoozed_until, *s.snoozed_until);
  else m.key(summary_key::snoozed_until) += "null";
  m.text_or_null(summary_key::message_id, s.message_id);
}

// Room for a record's text: its texts' bytes and a little for the keys.
// Escapes and repairs may still grow it; the string then grows as usual.
std::size_t people_size(const std::vector<Person>& people) {
  std::size_t n = 2;
  for (const Person& p : people) n += p.name.size() + p.address.size() + 24;
  return n;
}

std::size_t summary_size(const MessageSummary& s) {
  std::size_t n = 320 + s.id.size() + s.account.size() + s.folder.size() + s.subject.size() + s.preview.size();
  n += s.from.name.size() + s.from.address.size() + people_size(s.to) + people_size(s.cc);
  for (const std::string& label : s.labels) n += label.size() + 3;
  if (s.message_id) n += s.message_id->size();
  return n;
}

}  // namespace

void append_json_text(std::string& out, std::string_view text) { json_text(out, text); }

void append_json_chars(std::string& out, std::string_view text) { json_chars(out, text); }

void append_json(std::string& out, const Person& person) {
  Members m(out);
  m.text("name", person.name);
  m.text("address", person.address);
  m.end();
}

void append_json(std::string& out, const Server& server) {
  Members m(out);
  m.text("host", server.host);
  m.number("port", server.port);
  m.text("security", server.security);
  m.end();
}

void append_json(std::string& out, const AccountSummary& a) {
  Members m(out);
  m.text("id", a.id);
  m.text("email", a.email);
  m.text("name", a.name);
  m.text("label", a.label);
  m.text("color", a.color);
  m.text("backend", a.backend);
  m.text_or_null("provider", a.provider);
  m.texts("aliases", a.aliases);
  m.text_if_given("error", a.error);
  m.boolean("needsPassword", a.needs_password);
  if (a.imap) m.record("imap", *a.imap);
  if (a.smtp) m.record("smtp", *a.smtp);
  m.text("user", a.user);
  m.end();
}

void append_json(std::string& out, const FolderSummary& f) {
  Members m(out);
  m.text_or_null("role", f.role);
  m.text("name", f.name);
  m.text("path", f.path);
  m.number("total", f.total);
  m.number("unread", f.unread);
  m.end();
}

void append_json(std::string& out, const AccountFolders& folders) {
  Members m(out);
  m.text("account", folders.account);
  m.records("folders", folders.folders);
  m.end();
}

void append_json(std::string& out, const MessageSummary& message) {
  Members m(out);
  summary_members(m, message);
  m.end();
}

// Five thousand rows are most of a list's answer: each is written into
// room made for it once, without a check per piece.
void append_json(std::string& out, const ListedMessage& message) {
  const auto text = [](std::string_view t) { return 6 * t.size(); };
  const auto optional = [&](const std::optional<std::string_view>& t) { return t ? text(*t) : 0; };
  if (!message.from.as_written || !message.to.as_written || !message.cc.as_written ||
      !message.labels.as_written) {
    Members m(out);
    summary_members(m, message);
    m.end();
    return;
  }
  // The keys, numbers, flags and quotes take less than 400 bytes; the rest
  // is for the copies of a fixed size that run ahead of the bytes they keep.
  const std::size_t most = 512 + 2 * text(message.account) + optional(message.role) + text(message.folder) +
                           message.from.text.size() + message.to.text.size() + message.cc.text.size() +
                           text(message.subject) + text(message.preview) + message.labels.text.size() +
                           optional(message.message_id);
  const std::size_t had = out.size();
  // Flattened, the writes' position stays in a register: through a call it
  // would be stored and read back after every byte written.
  out.resize_and_overwrite(had + most, [&](char* data, std::size_t) __attribute__((flatten)) {
    Room room{data + had};
    Members<Room> m(room);
    summary_members(m, message);
    m.end();
    return static_cast<std::size_t>(room.at - data);
  });
}

void append_json(std::string& out, const MessageDetail& d) {
  Members m(out);
  summary_members(m, d.summary);
  m.text_or_null("text", d.text);
  m.text_or_null("html", d.html);
  m.records("files", d.files);
  m.records("replyTo", d.reply_to);
  m.texts("references", d.references);
  m.records("invites", d.invites);
  m.end();
}

void append_json(std::string& out, const AttachmentInfo& f) {
  Members m(out);
  m.text("id", f.id);
  m.text("name", f.name);
  m.text("type", f.type);
  m.number("size", f.size);
  m.boolean("inline", f.is_inline);
  m.text_or_null("cid", f.cid);
  m.text_or_null("url", f.url);
  m.end();
}

void append_json(std::string& out, const InviteInfo& i) {
  Members m(out);
  m.text("method", i.method);
  m.text("uid", i.uid);
  m.text("title", i.title);
  m.number("start", i.start);
  m.number("end", i.end);
  m.boolean("allDay", i.all_day);
  m.text("location", i.location);
  m.record("organizer", i.organizer);
  m.records("attendees", i.attendees);
  m.boolean("cancelled", i.cancelled);
  m.text_if_given("repeats", i.repeats);
  m.end();
}

void append_json(std::string& out, const AttendeeInfo& a) {
  Members m(out);
  m.text("name", a.name);
  m.text("address", a.address);
  m.text("status", a.status);
  m.end();
}

void append_json(std::string& out, const PersonSummary& p) {
  Members m(out);
  m.text("name", p.name);
  m.text("address", p.address);
  m.number("count", p.count);
  m.number("last", p.last);
  m.end();
}

void append_json(std::string& out, const View& v) {
  Members m(out);
  m.text("id", v.id);
  m.text("name", v.name);
  m.text_if_given("icon", v.icon);
  m.text_if_given("color", v.color);
  m.text("query", v.query);
  m.end();
}

void append_json(std::string& out, const MailState& s) {
  Members m(out);
  m.records("accounts", s.accounts);
  m.records("folders", s.folders);
  m.records("views", s.views);
  std::string& agenda = m.key("agenda");
  agenda += '[';
  for (std::size_t i = 0; i < s.agenda.size(); ++i) {
    if (i) agenda += ',';
    agenda += json_compact(s.agenda[i]);
  }
  agenda += ']';
  m.free_form("settings", s.settings);
  m.text("secretStore", s.secret_store);
  m.end();
}

void append_json(std::string& out, const AboutInfo& a) {
  Members m(out);
  m.text("app", a.app);
  m.text("version", a.version);
  m.text("suiteVersion", a.suite_version);
  m.text("release", a.release);
  m.text("build", a.build);
  m.text("commit", a.commit);
  m.text("commitDate", a.commit_date);
  m.boolean("modified", a.modified);
  m.text("gitState", a.git_state);
  m.text("built", a.built);
  m.text("target", a.target);
  m.text("profile", a.profile);
  m.text("shellVersion", a.shell_version);
  m.end();
}

void append_json(std::string& out, const TitlebarAppearance& t) {
  Members m(out);
  m.text("platform", t.platform);
  m.text("style", t.style);
  m.text("layout", t.layout);
  std::string& icons = m.key("icons");
  icons += '{';
  bool first = true;
  for (const auto& [name, url] : t.icons) {  // the map keeps them ascending
    if (!first) icons += ',';
    first = false;
    append_json_text(icons, name);
    icons += ':';
    append_json_text(icons, url);
  }
  icons += '}';
  m.number("cornerRadius", static_cast<unsigned>(t.corner_radius));
  m.end();
}

void append_json(std::string& out, const std::vector<Person>& people) { Members<>::append_list(out, people); }

void append_json(std::string& out, const std::vector<MessageSummary>& messages) {
  Members<>::append_list(out, messages);
}

void append_json(std::string& out, const std::vector<PersonSummary>& people) { Members<>::append_list(out, people); }

std::string record_json(const std::vector<MessageSummary>& messages) {
  std::size_t size = 2;
  for (const MessageSummary& m : messages) size += summary_size(m) + 1;
  std::string out;
  out.reserve(size);
  append_json(out, messages);
  return out;
}

// A picture's data URL may be megabytes: reserving the whole answer first
// keeps growth from holding two copies of it at once.
std::string record_json(const MessageDetail& message) {
  std::size_t size = summary_size(message.summary) + 160 + people_size(message.reply_to);
  if (message.text) size += message.text->size();
  if (message.html) size += message.html->size();
  for (const AttachmentInfo& f : message.files) {
    size += 160 + f.id.size() + f.name.size() + f.type.size();
    if (f.cid) size += f.cid->size();
    if (f.url) size += f.url->size();
  }
  for (const std::string& r : message.references) size += r.size() + 3;
  for (const InviteInfo& i : message.invites)
    size += 400 + i.title.size() + i.location.size() + i.uid.size() + 64 * i.attendees.size();
  std::string out;
  out.reserve(size);
  append_json(out, message);
  return out;
}

}  // namespace pelgo
