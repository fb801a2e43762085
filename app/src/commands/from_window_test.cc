/*
 * Runs each strict reader over a table of JSON texts, where a row pairs one input with the exact
 * record or the exact error text it must give. The helper `check` parses the input, calls the
 * reader, and compares records by rendering both sides to JSON through the `shown` overloads. A
 * record field left out of its `shown` overload would therefore go unchecked. The tables fix the
 * readers' shared rules: which keys may be absent or null, how short and long arrays are reported,
 * and which error comes first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/from_window.h"
#include "util/json.h"

namespace pelgo::from_window {
namespace {

// Every field of a record as JSON, so that a failed comparison prints both
// records and where they differ.
Json shown(const std::string& text) { return text; }
// A string literal would land here too, as a pointer turns into bool more readily than into
// std::string, so pass a real std::string to get text.
Json shown(bool value) { return value; }
// These declarations must stay above the templates. A template body looks names up where it is
// written, and an overload declared further down would be found only through the argument type's
// own namespace, which for a std::vector is std.
Json shown(const Person& person);
Json shown(const Server& server);
Json shown(const DraftFile& file);
template <class T>
Json shown(const std::vector<T>& values);
template <class T>
Json shown(const std::optional<T>& value) {
  // An empty optional becomes null, so it prints differently from an optional holding "" or an
  // empty list, and a reader that mixed them up would fail the comparison.
  return value ? shown(*value) : Json(nullptr);
}
template <class T>
Json shown(const std::vector<T>& values) {
  // Starting from an explicit array makes an empty list print as []. A default Json would print
  // null and look like an absent list.
  Json out = Json::array();
  for (const T& v : values) out.push_back(shown(v));
  return out;
}

// Each inner pair starts with a string, which is what makes the braces an object and not an array
// of arrays.
Json shown(const Person& person) { return {{"name", person.name}, {"address", person.address}}; }
Json shown(const Server& server) {
  return {{"host", server.host}, {"port", server.port}, {"security", server.security}};
}
Json shown(const DraftFile& file) {
  return {{"name", file.name},         {"type", file.type}, {"size", file.size}, {"data", shown(file.data)},
          {"fromMessage", shown(file.from_message)}, {"fileId", shown(file.file_id)}};
}
Json shown(const Scope& scope) {
  return {{"role", shown(scope.role)}, {"folder", shown(scope.folder)}, {"accounts", shown(scope.accounts)}};
}
Json shown(const View& view) {
  return {{"id", view.id},
          {"name", view.name},
          {"icon", shown(view.icon)},
          {"color", shown(view.color)},
          {"query", view.query}};
}
Json shown(const AccountConfig& a) {
  // The provider, thunderbird and identity fields are listed although no case fills them: the
  // comparison then proves that the reader leaves them at their defaults. The password is printed
  // on a mismatch, so cases should hold made-up ones.
  return {{"email", a.email},       {"name", a.name},         {"label", a.label},
          {"color", a.color},       {"backend", a.backend},   {"imap", shown(a.imap)},
          {"smtp", shown(a.smtp)},  {"user", a.user},         {"password", a.password},
          {"auth", a.auth},         {"provider", shown(a.provider)}, {"thunderbird", shown(a.thunderbird)},
          {"identity", shown(a.identity)}};
}
Json shown(const Target& target) { return {{"role", shown(target.role)}, {"folder", shown(target.folder)}}; }
Json shown(const Flags& flags) {
  return {{"seen", shown(flags.seen)},
          {"flagged", shown(flags.flagged)},
          {"answered", shown(flags.answered)},
          {"labels", shown(flags.labels)}};
}
Json shown(const Draft& d) {
  return {{"account", d.account}, {"to", shown(d.to)},       {"cc", shown(d.cc)},
          {"bcc", shown(d.bcc)},  {"subject", d.subject},    {"text", d.text},
          {"html", shown(d.html)}, {"files", shown(d.files)}, {"inReplyTo", shown(d.in_reply_to)},
          {"draftOf", shown(d.draft_of)}};
}
// Every field goes through the optional overload, so "not in the patch" prints as null and stays
// apart from a value that is present but empty.
Json shown(const AccountPatch& p) {
  return {{"label", shown(p.label)}, {"color", shown(p.color)}, {"name", shown(p.name)},
          {"user", shown(p.user)},   {"imap", shown(p.imap)},   {"smtp", shown(p.smtp)},
          {"password", shown(p.password)}};
}

// Input JSON against the exact record, or the exact error text.
template <class R>
struct Case {
  std::string json;
  // The alternative held decides what is tested: a record means the reader must succeed, a text
  // means it must fail with exactly that text.
  std::variant<R, std::string> want;
};

template <class R>
void check(Result<R> (*reader)(const Json&), const std::vector<Case<R>>& cases) {
  for (const Case<R>& c : cases) {
    // All rows share the same assertions below, so a failure could not be told apart by its line;
    // the trace adds the input that caused it.
    SCOPED_TRACE(c.json);
    Result<R> got = reader(Json::parse(c.json));
    if (const auto* error = std::get_if<std::string>(&c.want)) {
      // The ASSERT guards the access to the error on the next line. It returns from `check`, so
      // the remaining rows of the table are not run, while an EXPECT mismatch lets them go on.
      ASSERT_FALSE(got) << "read although it should fail";
      EXPECT_EQ(got.error(), *error);
    } else {
      ASSERT_TRUE(got) << got.error();
      // Comparing the printed JSON needs no equality operator on the records, and key order cannot
      // matter because both sides come from the same `shown` overload.
      EXPECT_EQ(shown(*got).dump(), shown(std::get<R>(c.want)).dump());
    }
  }
}

using Texts = std::vector<std::string>;

// An absent key and a null both leave a field empty, while "accounts":[] stays a list with nothing
// in it. Keys match by exact case, so "Role":5 is ignored like any unknown key and its wrong kind
// raises no error. The array form must have all three elements, even if they are null.
TEST(FromWindow, Scope) {
  check<Scope>(scope_from_value, {
      {R"({"role":"inbox","accounts":null})", Scope{"inbox", {}, {}}},
      {R"({})", Scope{}},
      {R"({"role":null,"folder":"Lists/rust","accounts":["a1"]})", Scope{{}, "Lists/rust", Texts{"a1"}}},
      {R"({"accounts":[],"Role":5,"extra":[1,{"x":null}]})", Scope{{}, {}, Texts{}}},
      {R"(null)", "invalid type: null, expected struct Scope"},
      {R"("inbox")", "invalid type: string \"inbox\", expected struct Scope"},
      {R"({"accounts":["a1",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"accounts":"a1"})", "invalid type: string \"a1\", expected a sequence"},
      {R"({"role":false})", "invalid type: boolean `false`, expected a string"},
      // ascending key order: "accounts" is read before "role"
      {R"({"role":1,"accounts":{}})", "invalid type: map, expected a sequence"},
      {R"(["sent",null,null])", Scope{"sent", {}, {}}},
      {R"(["sent",null])", "invalid length 2, expected struct Scope with 3 elements"},
      {R"([null,null,null,null])", "invalid length 4, expected fewer elements in array"},
  });
}

// A name may be absent and becomes "", but null is refused; an address is required. The length in
// an array error is the position of the first missing element that has no default, not the array's
// size: [] fills in the name at position 0 and stops at the address, so it reports 1.
TEST(FromWindow, Person) {
  check<Person>(person_from_value, {
      {R"({"name":"Ann","address":"ann@example.com"})", Person{"Ann", "ann@example.com"}},
      {R"({"address":"ann@example.com"})", Person{"", "ann@example.com"}},
      {R"({"name":"Ann"})", "missing field `address`"},
      {R"({"name":null,"address":"a@b"})", "invalid type: null, expected a string"},
      {R"(["Ann","ann@example.com"])", Person{"Ann", "ann@example.com"}},
      {R"([])", "invalid length 1, expected struct Person with 2 elements"},
      {R"(["Ann"])", "invalid length 1, expected struct Person with 2 elements"},
      {R"("ann@example.com")", "invalid type: string \"ann@example.com\", expected struct Person"},
  });
}

// In the array form icon and color may be left out, but query may not. ["v-1","n"] therefore
// passes over positions 2 and 3 and fails at position 4, which is the length reported.
TEST(FromWindow, View) {
  const View sent{"v-lq3k", "Lists", "view", {}, "is:list"};
  check<View>(view_from_value, {
      {R"({"id":"v-lq3k","name":"Lists","icon":"view","query":"is:list"})", sent},
      {R"({"id":"v-lq3k","name":"Lists","icon":null,"color":"#f00","query":"q"})", View{"v-lq3k", "Lists", {}, "#f00", "q"}},
      {R"({"id":"v-lq3k","name":"Lists","icon":"view"})", "missing field `query`"},
      {R"({"id":"v","name":"n","query":"q","color":7})", "invalid type: integer `7`, expected a string"},
      {R"(["v-1","n",null,null,"q"])", View{"v-1", "n", {}, {}, "q"}},
      {R"(["v-1","n"])", "invalid length 4, expected struct View with 5 elements"},
  });
}

// The port must be a whole number from 0 to 65535. An integer outside that range, such as 65536 or
// -1, is an "invalid value", while a fraction or a quoted number is an "invalid type". When both
// host and port are missing, host is the one named.
TEST(FromWindow, Server) {
  check<Server>(server_from_value, {
      {R"({"host":"imap.example.com","port":993,"security":"tls"})", Server{"imap.example.com", 993, "tls"}},
      {R"({"host":"h","port":0})", Server{"h", 0, ""}},
      {R"({"host":"h","port":65535})", Server{"h", 65535, ""}},
      {R"({"host":"h","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"host":"h","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"host":"h","port":993.5})", "invalid type: floating point `993.5`, expected u16"},
      {R"({"host":"h","port":"993"})", "invalid type: string \"993\", expected u16"},
      {R"({"host":"h","security":"tls"})", "missing field `port`"},
      {R"({"port":993})", "missing field `host`"},
      {R"({})", "missing field `host`"},
      {R"(["h",993])", Server{"h", 993, ""}},
      {R"(["h"])", "invalid length 1, expected struct Server with 3 elements"},
      {R"(["h",993,"tls",1])", "invalid length 4, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct Server"},
  });
}

// Only the email is required. Null is accepted for provider but refused for auth and for a server.
// A password of the wrong kind is reported by kind alone, without the value that other fields
// show, so 12345 and hunter2 stay out of the error.
TEST(FromWindow, AccountConfig) {
  AccountConfig only_email;
  only_email.email = "ann@example.com";
  AccountConfig sent;
  sent.email = "ann@example.com";
  sent.name = "Ann";
  sent.label = "Work";
  sent.color = "#06c";
  sent.backend = "imap";
  sent.imap = {"imap.example.com", 993, "tls"};
  sent.smtp = {"smtp.example.com", 465, ""};
  sent.user = "ann";
  sent.password = "s3cret";
  // The closing brace is left off so that rows can either close the object or append further keys
  // first. The appended "Email", "PASSWORD" and "Imap" differ in case from the real keys and must
  // change nothing.
  const std::string sent_json =
      R"({"email":"ann@example.com","name":"Ann","user":"ann","label":"Work","color":"#06c","backend":"imap",)"
      R"("auth":"","provider":null,"imap":{"host":"imap.example.com","port":993,"security":"tls"},)"
      R"("smtp":{"host":"smtp.example.com","port":465,"security":""},"password":"s3cret")";
  check<AccountConfig>(account_config_from_value, {
      {R"({"email":"ann@example.com"})", only_email},
      {R"(["ann@example.com"])", only_email},
      {sent_json + "}", sent},
      {sent_json + R"(,"Email":"x","PASSWORD":1,"Imap":null})", sent},
      {R"({"name":"Ann"})", "missing field `email`"},
      {R"({"email":"a","provider":null})", AccountConfig{.email = "a"}},
      {R"({"email":"a","auth":null})", "invalid type: null, expected a string"},
      {R"({"email":"a","imap":null})", "invalid type: null, expected struct Server"},
      {R"({"email":"a","smtp":{"host":"h"}})", "missing field `port`"},
      {R"({"email":"a","password":12345})", "invalid type: integer, expected a string"},
      {R"({"email":"a","password":["hunter2"]})", "invalid type: sequence, expected a string"},
      {R"(42)", "invalid type: integer `42`, expected struct AccountConfig"},
  });
}


// As an object both keys may be missing, but the array form needs both elements: ["inbox"] fails
// at position 1, and ["inbox",null] is read.
TEST(FromWindow, Target) {
  check<Target>(target_from_value, {
      {R"({"role":"archive"})", Target{"archive", {}}},
      {R"({"role":"inbox","folder":"INBOX"})", Target{"inbox", "INBOX"}},
      {R"({})", Target{}},
      {R"(["inbox"])", "invalid length 1, expected struct Target with 2 elements"},
      {R"(["inbox",null])", Target{"inbox", {}}},
      {R"([null,null,null])", "invalid length 3, expected fewer elements in array"},
      {R"({"folder":3})", "invalid type: integer `3`, expected a string"},
  });
}

// False and an empty label list are values of their own, distinct from null. In the array form the
// third element has a default and the fourth has none, so arrays of two and of three elements both
// report length 3.
TEST(FromWindow, Flags) {
  check<Flags>(flags_from_value, {
      {R"({"seen":true})", Flags{true, {}, {}, {}}},
      {R"({"seen":null})", Flags{}},
      {R"({"labels":["$label1"],"flagged":false})", Flags{{}, false, {}, Texts{"$label1"}}},
      {R"({"seen":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"labels":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"([true,null])", "invalid length 3, expected struct Flags with 4 elements"},
      {R"([true,null,null])", "invalid length 3, expected struct Flags with 4 elements"},
      {R"([true,false,null,[]])", Flags{true, false, {}, Texts{}}},
  });
}

// The size 18446744073709551615 is the largest unsigned 64-bit value; it would not survive a
// detour through a signed integer or a double. The data stays the text it was sent as.
TEST(FromWindow, DraftFile) {
  check<DraftFile>(draft_file_from_value, {
      {R"({"name":"a.txt"})", DraftFile{.name = "a.txt"}},
      {R"({"name":"a.pdf","type":"application/pdf","size":18446744073709551615,"data":"QQ=="})",
       DraftFile{"a.pdf", "application/pdf", 18446744073709551615u, "QQ==", {}, {}}},
      {R"({"name":"b","fromMessage":"a1:2:3","fileId":"1.2"})",
       DraftFile{.name = "b", .from_message = "a1:2:3", .file_id = "1.2"}},
      {R"({"name":"a","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"text/plain"})", "missing field `name`"},
  });
}

// Present values are read before missing fields are reported, so {"to":5} names the bad list and
// not the absent account. Errors from nested people and files come up unchanged, without saying
// where they were.
TEST(FromWindow, Draft) {
  Draft only_account;
  only_account.account = "a1";
  Draft reply = only_account;
  reply.to = {{"Ann", "ann@example.com"}};
  reply.subject = "Re: hi";
  reply.text = "ok";
  reply.in_reply_to = "a1:4:17";
  // Left open like the account text above, so that a row can add keys the reader does not know.
  // Those are ignored whatever their kind, as with "forwardFiles":[1].
  const std::string reply_json =
      R"({"account":"a1","to":[{"name":"Ann","address":"ann@example.com"}],"cc":[],"subject":"Re: hi",)"
      R"("text":"ok","html":null,"inReplyTo":"a1:4:17","draftOf":null)";
  check<Draft>(draft_from_value, {
      {R"({"account":"a1"})", only_account},
      {reply_json + "}", reply},
      {reply_json + R"(,"messageId":"<x@y>","references":["<a>"],"forwardOf":null,"forwardFiles":[1],)"
                    R"("draftMessageId":7})", reply},
      {R"({"Account":"a1"})", "missing field `account`"},
      {R"({})", "missing field `account`"},
      {R"({"to":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"account":"a1","to":null})", "invalid type: null, expected a sequence"},
      {R"({"account":"a1","subject":null})", "invalid type: null, expected a string"},
      {R"({"account":"a1","cc":[1],"subject":2})", "invalid type: integer `1`, expected struct Person"},
      {R"({"account":"a1","to":[{"name":"Ann"}]})", "missing field `address`"},
      {R"({"account":"a1","to":["ann@example.com"]})",
       "invalid type: string \"ann@example.com\", expected struct Person"},
      {R"({"account":"a1","files":[{"name":"a","size":"9"}]})", "invalid type: string \"9\", expected u64"},
      {R"({"account":"a1","files":["x"]})", "invalid type: string \"x\", expected struct DraftFile"},
      {R"(["a1"])", "invalid length 8, expected struct Draft with 10 elements"},
      {R"(["a1",[],[],[],"","",null,[],null])", only_account},
  });
  // Looks at the field itself and not at its printed form: a null html must leave it empty, not
  // holding an empty text.
  auto html = draft_from_value(Json::parse(R"({"account":"a1","html":null})"));
  ASSERT_TRUE(html);
  EXPECT_FALSE(html->html);
}

// Null and absent both mean that a field is not in the patch, but an empty password is kept as a
// value. A server is read whole even here, so one without a port fails. The array form needs all
// seven elements: six nulls report length 6.
TEST(FromWindow, AccountPatch) {
  AccountPatch server_only;
  server_only.imap = Server{"imap.example.com", 143, "starttls"};
  AccountPatch empty_password;
  empty_password.password = "";
  check<AccountPatch>(account_patch_from_value, {
      {R"({})", AccountPatch{}},
      {R"({"imap":null,"label":null})", AccountPatch{}},
      {R"({"imap":{"host":"imap.example.com","port":143,"security":"starttls"}})", server_only},
      {R"({"imap":{"host":"imap.example.com","security":"tls"}})", "missing field `port`"},
      {R"({"password":""})", empty_password},
      {R"({"password":1234})", "invalid type: integer, expected a string"},
      {R"([null,null,null,null,null,null])", "invalid length 6, expected struct AccountPatch with 7 elements"},
      {R"([null,null,null,null,null,null,null])", AccountPatch{}},
      {R"("x")", "invalid type: string \"x\", expected struct AccountPatch"},
  });
}

}  // namespace
}  // namespace pelgo::from_window
