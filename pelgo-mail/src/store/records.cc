/*
 * Turns the store's records into JSON text and reads them back. The writers build an ordered
 * document key by key and pass it to json_compact, so the order of the assignments is the byte
 * order of the stored text. Persons and string lists are first read by a scanner for the compact
 * form; when it declines, the same text is parsed strictly and matched to a key table that words
 * the errors. The other text readers go straight to the strict parse. A second scanner builds no
 * record and tells whether a text already equals the writers' output. The person's keys are
 * spelled out in both scanners, the key table and the writer, so these must change together.
 */
#include "store/records.h"

#include <array>
#include <cstring>
#include <span>

#include "store/try.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace pelgo {

namespace {

// Words for the error messages. Signed and unsigned integers both fall to the default, so -1 and 7
// are each "an integer".
const char* type_word(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    case Json::value_t::number_float: return "a floating point number";
    default: return "an integer";
  }
}

// The values of one record, found by key in an object or by position in
// the array form.
class Fields {
 public:
  // Keeps pointers into the given value, so that value must outlive the returned Fields. The
  // readers below hold the parsed document in a local until they return.
  static Result<Fields> of(const Json& v, std::span<const std::string_view> keys,
                           std::string_view record) {
    Fields f(keys);
    if (v.is_object()) {
      // Just the listed keys are looked up: an unknown key is ignored, and an absent one leaves
      // its slot null.
      for (std::size_t i = 0; i < keys.size(); ++i) {
        auto it = v.find(std::string(keys[i]));
        if (it != v.end()) f.values_[i] = &*it;
      }
      return f;
    }
    if (v.is_array()) {
      // A shorter array is accepted and its missing tail counts as absent, so ["e"] reads as an
      // account with just an email. One element too many, 14 for the 13 account keys, refuses the
      // record.
      if (v.size() > keys.size())
        return fail("invalid length " + std::to_string(v.size()) + ", expected struct " +
                    std::string(record) + " with " + std::to_string(keys.size()) + " elements");
      for (std::size_t i = 0; i < v.size(); ++i) f.values_[i] = &v[i];
      return f;
    }
    return fail(std::string("invalid type: ") + type_word(v) + ", expected struct " +
                std::string(record));
  }

  // Null means the key was absent. A JSON null in the text gives a real pointer to a null value
  // instead.
  const Json* at(std::size_t i) const { return values_[i]; }

  // Tests presence and nothing else. A JSON null passes here and is then refused by the type test
  // in boolean(), port() or strings_of().
  Result<const Json*> required(std::size_t i) const {
    if (!values_[i]) return fail("missing field `" + std::string(keys_[i]) + "`");
    return values_[i];
  }

  // A text; absent gives the empty text unless the key is required.
  Result<std::string> text(std::size_t i, bool is_required = false) const {
    const Json* v = values_[i];
    if (!v) {
      if (is_required) return fail("missing field `" + std::string(keys_[i]) + "`");
      return std::string();
    }
    // A JSON null counts as present, so "name":null is refused here although the key itself may be
    // left out.
    if (!v->is_string()) return wrong(*v, "a string");
    return v->get<std::string>();
  }

  // An optional text: absent and null both mean none.
  Result<std::optional<std::string>> optional_text(std::size_t i) const {
    const Json* v = values_[i];
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return wrong(*v, "a string");
    // An empty string is a value of its own, so "" and none stay apart through a round trip.
    return std::optional<std::string>(v->get<std::string>());
  }

  Result<bool> boolean(std::size_t i) const {
    auto v = required(i);
    if (!v) return fail(v.error());
    if (!(*v)->is_boolean()) return wrong(**v, "a boolean");
    return (*v)->get<bool>();
  }

  // The kind of number is decided before its range. 993.5 and 1e3 are floats and fail as a wrong
  // type; 65536 and -1 are integers and fail as an invalid value.
  Result<std::uint16_t> port(std::size_t i) const {
    auto v = required(i);
    if (!v) return fail(v.error());
    const Json& j = **v;
    if (j.is_number_unsigned() && j.get<std::uint64_t>() <= 65535)
      return static_cast<std::uint16_t>(j.get<std::uint64_t>());
    // The minus sign makes the parser store a signed integer, so without this branch -0 would miss
    // the unsigned test above and be refused.
    if (j.is_number_integer() && !j.is_number_unsigned() && j.get<std::int64_t>() == 0)
      return std::uint16_t{0};  // "-0"
    // is_number_integer() is true for unsigned numbers as well, so this catches both 65536 and -1.
    if (j.is_number_integer())
      return fail("invalid value: integer `" + j.dump() + "`, expected u16");
    return wrong(j, "u16");
  }

  Result<std::vector<std::string>> strings(std::size_t i) const {
    auto v = required(i);
    if (!v) return fail(v.error());
    return strings_of(**v);
  }

  // Static, so that strings_from_json can use it on a bare array that has no key table. One
  // element of another type refuses the whole list.
  static Result<std::vector<std::string>> strings_of(const Json& v) {
    if (!v.is_array()) return wrong(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const Json& e : v) {
      if (!e.is_string()) return wrong(e, "a string");
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  // Returns just the error half of a Result, which converts to whichever Result type the calling
  // reader returns.
  static std::unexpected<std::string> wrong(const Json& v, std::string_view expected) {
    return fail(std::string("invalid type: ") + type_word(v) + ", expected " +
                std::string(expected));
  }

 private:
  // The slots start out null, which means absent; of() fills in those it finds.
  explicit Fields(std::span<const std::string_view> keys)
      : keys_(keys), values_(keys.size(), nullptr) {}
  // A view of the caller's table, not a copy. The tables used here are the constexpr arrays below,
  // which live as long as the program.
  std::span<const std::string_view> keys_;
  // Slot i belongs to keys_[i]. The readers ask by number, so reordering a key array silently
  // shifts what they read.
  std::vector<const Json*> values_;
};

// Reads exactly the compact form the writers produce, which is what the
// message rows hold, without building a document: the list reads four of
// these per row. Anything else (white space, other key orders, the array
// form, errors) is left to the full reader, so the results are the same.
class CompactReader {
 public:
  explicit CompactReader(std::string_view text) : t_(text) {}

  // The literal's size is known here, so the comparison needs no call.
  template <std::size_t N>
  bool take(const char (&s)[N]) {
    // N counts the literal's closing NUL: "[" arrives as N = 2 and one byte is compared.
    constexpr std::size_t size = N - 1;
    // i_ stays within the text, so the subtraction cannot wrap. A failed match leaves i_ in place,
    // which lets list() try "]" and "," as alternatives.
    if (t_.size() - i_ < size || std::memcmp(t_.data() + i_, s, size) != 0) return false;
    i_ += size;
    return true;
  }
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  // Refuses leftover bytes after the value. UTF-8 is checked once for the whole text, and just
  // when a high byte was seen, so a result must not be used before this returns true.
  bool finished() const { return i_ == t_.size() && (!high_ || utf8_valid(t_)); }

  // Appends runs of plain bytes in one piece and decodes the escapes between them. False means
  // that this reader declines, not that the text is wrong; out may then hold a part, which the
  // callers discard.
  bool string(std::string& out) {
    if (!take("\"")) return false;
    out.clear();
    for (;;) {
      const std::size_t start = i_;
      while (i_ < t_.size()) {
        const auto c = static_cast<unsigned char>(t_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high_ |= c >= 0x80;
        ++i_;
      }
      out.append(t_.substr(start, i_ - start));
      if (i_ >= t_.size()) return false;
      const char c = t_[i_++];
      if (c == '"') return true;
      if (c != '\\' || i_ >= t_.size()) return false;  // a raw control character, or a cut
      const char e = t_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // The low half of a surrogate pair with no high half before it.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!take("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8_append(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // Demands the keys in the order person_value writes them. {"address":"x","name":"A"} is declined
  // here and read through the key table instead.
  bool person(Person& p) {
    return take("{\"name\":") && string(p.name) && take(",\"address\":") && string(p.address) &&
           take("}");
  }

  // "[" item ("," item)* "]" or "[]".
  template <class Item, class Read>
  bool list(std::vector<Item>& out, Read read) {
    // The empty list is tried first because the loop demands an item. A trailing comma fails for
    // the same reason: the next read meets "]".
    if (!take("[")) return false;
    if (take("]")) return true;
    do {
      Item item;
      if (!read(item)) return false;
      out.push_back(std::move(item));
    } while (take(","));
    return take("]");
  }

 private:
  // Takes four digits in either case, each shifting the earlier ones left: 00E9 grows as 0, 0,
  // 0xE, 0xE9. i_ may have moved on failure, and string() then gives up.
  bool hex4(std::uint32_t& v) {
    if (i_ + 4 > t_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  bool high_ = false;  // a byte outside ASCII was seen: check the UTF-8
};

// Checks a text against the writers' own form, byte by byte.
class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : t_(text) {}

  // The literal's size is known here, so the comparison needs no call.
  template <std::size_t N>
  bool take(const char (&s)[N]) {
    constexpr std::size_t size = N - 1;
    if (t_.size() - i_ < size || std::memcmp(t_.data() + i_, s, size) != 0) return false;
    i_ += size;
    return true;
  }
  // No UTF-8 check is left to do, unlike in CompactReader: string() tests the multi-byte sequences
  // as it meets them.
  bool finished() const { return i_ == t_.size(); }

  // json_plain_end skips the bytes that need no look; what stops it must be the closing quote, a
  // multi-byte sequence or an escape the writers make.
  bool string() {
    if (!take("\"")) return false;
    for (;;) {
      i_ = json_plain_end(t_, i_);
      if (i_ >= t_.size()) return false;
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c >= 0x80) {
        // The call needs this variable, but its value is not read: a length of 0 is what refuses
        // the text.
        std::size_t invalid = 0;
        const std::size_t length = utf8_sequence_here(t_, i_, invalid);
        if (length == 0) return false;
        i_ += length;
        continue;
      }
      if (c != '\\' || !escape()) return false;  // a raw control character, or an escape of another form
    }
  }

  // Follows the key order of person_value. If the two drift apart, the writers' own texts no
  // longer pass.
  bool person() {
    return take("{\"name\":") && string() && take(",\"address\":") && string() && take("}");
  }

  template <class Item>
  bool list(Item item) {
    if (!take("[")) return false;
    if (take("]")) return true;
    do {
      if (!item()) return false;
    } while (take(","));
    return take("]");
  }

 private:
  // At a backslash: the short escapes, or \u00XY for the other control
  // characters, lower-case.
  bool escape() {
    if (t_.size() - i_ < 2) return false;
    switch (t_[i_ + 1]) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': i_ += 2; return true;
      case 'u': break;
      // \/ is valid JSON but lands here, because the writers leave a slash bare.
      default: return false;
    }
    if (t_.size() - i_ < 6 || t_.substr(i_ + 2, 2) != "00") return false;
    const char high = t_[i_ + 4], low = t_[i_ + 5];
    int code = 0;
    if (high == '1') code = 16;
    else if (high != '0') return false;
    if (low >= '0' && low <= '9') code += low - '0';
    else if (low >= 'a' && low <= 'f') code += low - 'a' + 10;
    else return false;
    if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
    i_ += 6;
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

constexpr std::array<std::string_view, 3> server_keys{"host", "port", "security"};
// The order serves the array form and the indexes 0 to 12 in account_config_from_json. "password"
// is read at 8, though account_config_value never writes it.
constexpr std::array<std::string_view, 13> account_keys{
    "email", "name",     "label", "color",    "backend",     "imap",    "smtp",
    "user",  "password", "auth",  "provider", "thunderbird", "identity"};
constexpr std::array<std::string_view, 2> person_keys{"name", "address"};
constexpr std::array<std::string_view, 5> flags_keys{"seen", "flagged", "answered", "draft",
                                                     "labels"};
constexpr std::array<std::string_view, 5> view_keys{"id", "name", "icon", "color", "query"};

}  // namespace

OrderedJson server_to_json(const Server& s) {
  OrderedJson o = OrderedJson::object();
  o["host"] = s.host;
  o["port"] = s.port;
  o["security"] = s.security;
  return o;
}

// The password is left out, so it does not survive a round trip. An empty auth is dropped, while
// the three optionals are dropped when unset: a thunderbird of "" is still written.
OrderedJson account_config_value(const AccountConfig& a) {
  OrderedJson o = OrderedJson::object();
  o["email"] = a.email;
  o["name"] = a.name;
  o["label"] = a.label;
  o["color"] = a.color;
  o["backend"] = a.backend;
  o["imap"] = server_to_json(a.imap);
  o["smtp"] = server_to_json(a.smtp);
  o["user"] = a.user;
  if (!a.auth.empty()) o["auth"] = a.auth;
  if (a.provider) o["provider"] = *a.provider;
  if (a.thunderbird) o["thunderbird"] = *a.thunderbird;
  if (a.identity) o["identity"] = *a.identity;
  return o;
}

OrderedJson person_value(const Person& p) {
  OrderedJson o = OrderedJson::object();
  o["name"] = p.name;
  o["address"] = p.address;
  return o;
}

OrderedJson people_value(const std::vector<Person>& people) {
  OrderedJson a = OrderedJson::array();
  for (const Person& p : people) a.push_back(person_value(p));
  return a;
}

// All five keys are written even at their defaults; remote_flags_from_json refuses a record that
// lacks one.
OrderedJson remote_flags_value(const RemoteFlags& f) {
  OrderedJson o = OrderedJson::object();
  o["seen"] = f.seen;
  o["flagged"] = f.flagged;
  o["answered"] = f.answered;
  o["draft"] = f.draft;
  o["labels"] = f.labels;
  return o;
}

// An unset icon or color leaves its key out, and an empty one is written as "".
OrderedJson view_value(const View& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.id;
  o["name"] = v.name;
  if (v.icon) o["icon"] = *v.icon;
  if (v.color) o["color"] = *v.color;
  o["query"] = v.query;
  return o;
}

std::string account_config_json(const AccountConfig& a) { return json_compact(account_config_value(a)); }
std::string view_body_json(const View& v) { return json_compact(view_value(v)); }
std::string person_to_json(const Person& p) { return json_compact(person_value(p)); }
std::string people_json(const std::vector<Person>& people) { return json_compact(people_value(people)); }
// An empty vector converts to an empty array, so the text is [] and not null.
std::string strings_json(const std::vector<std::string>& texts) { return json_compact(OrderedJson(texts)); }
std::string remote_flags_json(const RemoteFlags& f) { return json_compact(remote_flags_value(f)); }
// Json keeps object keys sorted, unlike OrderedJson, so the order in which they were set does not
// reach the text.
std::string setting_value_json(const Json& value) { return json_compact(value); }

// person() alone would pass a complete record with a tail, such as a trailing space; finished()
// refuses it.
bool person_json_as_written(std::string_view text) {
  WrittenForm w(text);
  return w.person() && w.finished();
}

bool people_json_as_written(std::string_view text) {
  WrittenForm w(text);
  return w.list([&] { return w.person(); }) && w.finished();
}

bool strings_json_as_written(std::string_view text) {
  WrittenForm w(text);
  return w.list([&] { return w.string(); }) && w.finished();
}

// host and port must be present, while security may be absent and stays empty. Works on a parsed
// value because an account nests two of these.
Result<Server> server_from_json(const Json& value) {
  auto f = Fields::of(value, server_keys, "Server");
  if (!f) return fail(f.error());
  Server s;
  PELGO_TRY(s.host, f->text(0, true));
  PELGO_TRY(s.port, f->port(1));
  PELGO_TRY(s.security, f->text(2));
  return s;
}

Result<AccountConfig> account_config_from_json(std::string_view text) {
  auto value = json_parse_strict(text);
  if (!value) return fail(value.error());
  auto f = Fields::of(*value, account_keys, "AccountConfig");
  if (!f) return fail(f.error());
  AccountConfig a;
  PELGO_TRY(a.email, f->text(0, true));
  PELGO_TRY(a.name, f->text(1));
  PELGO_TRY(a.label, f->text(2));
  PELGO_TRY(a.color, f->text(3));
  PELGO_TRY(a.backend, f->text(4));
  // An absent imap or smtp keeps the default server with port 0. A present one must be complete,
  // so null and {} are refused.
  if (f->at(5)) PELGO_TRY(a.imap, server_from_json(*f->at(5)));
  if (f->at(6)) PELGO_TRY(a.smtp, server_from_json(*f->at(6)));
  PELGO_TRY(a.user, f->text(7));
  PELGO_TRY(a.password, f->text(8));
  PELGO_TRY(a.auth, f->text(9));
  PELGO_TRY(a.provider, f->optional_text(10));
  PELGO_TRY(a.thunderbird, f->optional_text(11));
  PELGO_TRY(a.identity, f->optional_text(12));
  return a;
}

namespace {

// The stored form's reader; the window's records have a reader of their own.
Result<Person> person_from_stored_value(const Json& value) {
  auto f = Fields::of(value, person_keys, "Person");
  if (!f) return fail(f.error());
  Person p;
  PELGO_TRY(p.name, f->text(0));
  PELGO_TRY(p.address, f->text(1, true));
  return p;
}

}  // namespace

// A refusal by the compact reader is no error. Its half-filled person is dropped with the inner
// scope, and the full reader starts again from the first byte and words the message.
Result<Person> person_from_json(std::string_view text) {
  {
    CompactReader r(text);
    Person p;
    if (r.person(p) && r.finished()) return p;
  }
  auto value = json_parse_strict(text);
  if (!value) return fail(value.error());
  return person_from_stored_value(*value);
}

Result<std::vector<Person>> people_from_json(std::string_view text) {
  {
    CompactReader r(text);
    std::vector<Person> people;
    if (r.list(people, [&](Person& p) { return r.person(p); }) && r.finished()) return people;
  }
  auto value = json_parse_strict(text);
  if (!value) return fail(value.error());
  if (!value->is_array()) return Fields::wrong(*value, "a sequence");
  // A fresh vector, because the compact attempt may have stored some people before it gave up.
  std::vector<Person> out;
  out.reserve(value->size());
  for (const Json& e : *value) {
    auto p = person_from_stored_value(e);
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// Both steps give the same result for the same list: "[ ]" fails the compact attempt on its space
// and comes out empty from the second.
Result<std::vector<std::string>> strings_from_json(std::string_view text) {
  {
    CompactReader r(text);
    std::vector<std::string> texts;
    if (r.list(texts, [&](std::string& t) { return r.string(t); }) && r.finished()) return texts;
  }
  auto value = json_parse_strict(text);
  if (!value) return fail(value.error());
  return Fields::strings_of(*value);
}

// id, name and query must be present. icon and color may be absent or null, which both read as
// none.
Result<View> view_from_json(std::string_view text) {
  auto value = json_parse_strict(text);
  if (!value) return fail(value.error());
  auto f = Fields::of(*value, view_keys, "View");
  if (!f) return fail(f.error());
  View v;
  PELGO_TRY(v.id, f->text(0, true));
  PELGO_TRY(v.name, f->text(1, true));
  PELGO_TRY(v.icon, f->optional_text(2));
  PELGO_TRY(v.color, f->optional_text(3));
  PELGO_TRY(v.query, f->text(4, true));
  return v;
}

// Nothing has a default here: a missing flag, a 0 in place of false or absent labels refuses the
// record.
Result<RemoteFlags> remote_flags_from_json(std::string_view text) {
  auto value = json_parse_strict(text);
  if (!value) return fail(value.error());
  auto f = Fields::of(*value, flags_keys, "RemoteFlags");
  if (!f) return fail(f.error());
  RemoteFlags r;
  PELGO_TRY(r.seen, f->boolean(0));
  PELGO_TRY(r.flagged, f->boolean(1));
  PELGO_TRY(r.answered, f->boolean(2));
  PELGO_TRY(r.draft, f->boolean(3));
  PELGO_TRY(r.labels, f->strings(4));
  return r;
}

}  // namespace pelgo
