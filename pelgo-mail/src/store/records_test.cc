/*
 * Pins down the stored bytes and the accepted inputs of the record JSON functions. Writer tests
 * compare exact strings, so a changed key order or escape shows up. Reader tests run tables of
 * short texts and look for the record read or for a fragment of the error. The person tests also
 * hold the compact reader, the full reader and the as-written check to one another, with odd cases
 * picked by hand and random bytes from fixed seeds. The tests share no state; the sample account
 * is built anew on each call.
 */
#include "store/records.h"

#include <functional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/utf8.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;

// Leaves auth and the optionals unset, so writing it gives the smallest set of keys. The quotes in
// the name exercise escaping, and the empty smtp security shows that its key is written all the
// same.
AccountConfig password_account() {
  AccountConfig a;
  a.email = "ann@example.org";
  a.name = "Ann \"A\" Example";
  a.label = "Work";
  a.color = "#3b8beb";
  a.backend = "imap";
  a.imap = {"imap.example.org", 993, "tls"};
  a.smtp = {"smtp.example.org", 587, ""};
  return a;
}

// The password is set so that its absence from the expected text means something: the eight keys
// end at user.
TEST(AccountConfigJson, PasswordAccountHasTheEightKeys) {
  AccountConfig a = password_account();
  a.password = "secret";
  EXPECT_EQ(account_config_json(a),
            R"({"email":"ann@example.org","name":"Ann \"A\" Example","label":"Work",)"
            R"("color":"#3b8beb","backend":"imap",)"
            R"("imap":{"host":"imap.example.org","port":993,"security":"tls"},)"
            R"("smtp":{"host":"smtp.example.org","port":587,"security":""},"user":""})");
}

// An empty thunderbird must be written and read back as set, not as none. The full comparison at
// the end holds because the sample has no password, which a round trip would lose.
TEST(AccountConfigJson, OptionalKeysFollowUserInOrder) {
  AccountConfig a = password_account();
  a.auth = "oauth";
  a.provider = "google";
  a.thunderbird = "";
  a.identity = "id1";
  const std::string text = account_config_json(a);
  EXPECT_THAT(text, HasSubstr(R"("user":"","auth":"oauth","provider":"google","thunderbird":"","identity":"id1"})"));
  auto back = account_config_from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, a);
}

// The input names no servers, yet the output holds both in full. An empty host and port 0 are
// written out, so this text can be read again although host and port are required.
TEST(AccountConfigJson, EmailAloneReadsWithDefaults) {
  auto a = account_config_from_json(R"({"email":"x@y"})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->imap, Server{});
  EXPECT_FALSE(a->provider);
  EXPECT_EQ(account_config_json(*a),
            R"({"email":"x@y","name":"","label":"","color":"","backend":"",)"
            R"("imap":{"host":"","port":0,"security":""},)"
            R"("smtp":{"host":"","port":0,"security":""},"user":""})");
}

TEST(AccountConfigJson, ReaderRefusesWhatItMust) {
  struct Case {
    const char* text;
    const char* why;
  };
  // 65536 is one past the largest port, and 1e3 is a whole number that still parses as a float. An
  // empty why matches whatever the message says, so that case asks just for a refusal. The last
  // array has 14 elements for 13 keys.
  const Case cases[] = {
      {R"({"name":"n"})", "missing field `email`"},
      {R"({"email":"e","name":null})", "invalid type"},
      {R"({"email":"e","imap":{"host":"h","port":65536}})", "u16"},
      {R"({"email":"e","imap":{"host":"h","port":-1}})", "u16"},
      {R"({"email":"e","imap":{"host":"h","port":993.5}})", "floating"},
      {R"({"email":"e","imap":{"host":"h","port":"993"}})", "string"},
      {R"({"email":"e","imap":{"host":"h","port":1e3}})", "floating"},
      {R"({"email":"e","imap":{"port":1}})", "missing field `host`"},
      {R"({"email":"e","email":"f"})", "duplicate field `email`"},
      {R"({"email":"e"} x)", ""},
      {R"({"email":"e","auth":true})", "invalid type"},
      {R"("just a string")", "invalid type"},
      {R"(["e","","","","",{"host":"","port":0},{"host":"","port":0},"","","",null,null,null,"extra"])",
       "invalid length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = account_config_from_json(c.text);
    // Has to stop here, since a successful Result holds no error to look at. A text wrongly
    // accepted therefore ends the test before the later cases run.
    ASSERT_FALSE(a);
    EXPECT_THAT(a.error(), HasSubstr(c.why));
  }
}

TEST(AccountConfigJson, LenientWhereItMayBe) {
  // A null provider is no provider; an unknown key is dropped on the next
  // write; the password is read and never written.
  auto a = account_config_from_json(
      R"( {"email":"e","provider":null,"future":[1,{"x":2}],"password":"pw"} )");
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(a->provider);
  EXPECT_EQ(a->password, "pw");
  const std::string again = account_config_json(*a);
  EXPECT_THAT(again, Not(HasSubstr("future")));
  EXPECT_THAT(again, Not(HasSubstr("pw")));
  EXPECT_THAT(again, Not(HasSubstr("provider")));

  // The array form, in declared order, trailing defaults left out.
  auto b = account_config_from_json(R"(["e","Name","L","c","imap",{"host":"h","port":143}])");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->name, "Name");
  // The server object names no security, which reads as the empty text.
  EXPECT_EQ(b->imap, (Server{"h", 143, ""}));
  // The two forms can be mixed: an account in object form holds a server in array form.
  auto s = account_config_from_json(R"({"email":"e","imap":["h",25,"none"]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->imap, (Server{"h", 25, "none"}));
  // A short array is a legal form, but this one leaves out the email, which is required.
  EXPECT_FALSE(account_config_from_json("[]"));
}

// An unset color has no key in the text, while the empty icon and color of the second view are
// written as "". Stored bytes must keep the two apart.
TEST(ViewJson, SeededViewBytes) {
  View v{"v-newsletters", "Newsletters", "newsletter", std::nullopt, "is:list"};
  EXPECT_EQ(view_body_json(v),
            R"({"id":"v-newsletters","name":"Newsletters","icon":"newsletter","query":"is:list"})");
  auto back = view_from_json(view_body_json(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  View empty_icon{"v", "n", "", "", "q"};
  EXPECT_EQ(view_body_json(empty_icon), R"({"id":"v","name":"n","icon":"","color":"","query":"q"})");
  // query is the sole required key left out here, so the message has to name it.
  EXPECT_THAT(view_from_json(R"({"id":"v","name":"n"})").error(), HasSubstr("`query`"));
  auto bare = view_from_json(R"({"id":"v","name":"n","query":"q"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->icon);
  EXPECT_FALSE(bare->color);
}

TEST(RemoteFlagsJson, BytesAndStrictness) {
  EXPECT_EQ(remote_flags_json(RemoteFlags{}),
            R"({"seen":false,"flagged":false,"answered":false,"draft":false,"labels":[]})");
  RemoteFlags f{true, false, true, false, {"$label1", "Work/ü"}};
  EXPECT_EQ(remote_flags_json(f),
            "{\"seen\":true,\"flagged\":false,\"answered\":true,\"draft\":false,"
            "\"labels\":[\"$label1\",\"Work/\xC3\xBC\"]}");
  auto back = remote_flags_from_json(remote_flags_json(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
  // Three refusals with one fault each: labels missing, a number where a boolean belongs, and a
  // number among the labels.
  EXPECT_FALSE(remote_flags_from_json(R"({"seen":false,"flagged":false,"answered":false,"draft":false})"));
  EXPECT_FALSE(remote_flags_from_json(R"({"seen":0,"flagged":false,"answered":false,"draft":false,"labels":[]})"));
  EXPECT_FALSE(remote_flags_from_json(R"({"seen":false,"flagged":false,"answered":false,"draft":false,"labels":[1]})"));
}

TEST(PersonJson, FormsAndLists) {
  EXPECT_EQ(person_to_json({"", "a@b"}), R"({"name":"","address":"a@b"})");
  EXPECT_EQ(people_json({}), "[]");
  EXPECT_EQ(people_json({{"A", "a@b"}, {"", "c@d"}}),
            R"([{"name":"A","address":"a@b"},{"name":"","address":"c@d"}])");
  EXPECT_EQ(strings_json({"x", "y\n"}), R"(["x","y\n"])");
  // An address alone makes a person, whose name is then empty; a name alone does not.
  auto p = person_from_json(R"({"address":"a@b"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Person{"", "a@b"}));
  EXPECT_FALSE(person_from_json(R"({"name":"n"})"));
  // Each element is matched on its own, so one list may mix both forms. The second element makes
  // the compact reader decline the whole text, and the full reader starts over from the first.
  auto list = people_from_json(R"([{"name":"A","address":"a@b"},["B","b@c"]])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_FALSE(people_from_json(R"([{"name":"A"}])"));
}

// The message rows' texts are read by a reader for the exact compact form,
// which must agree with the full reader on everything, the odd cases
// included.
TEST(PersonJson, CompactAndFullReadersAgree) {
  struct Case {
    std::string text;
    std::optional<Person> want;  // none: refused
  };
  // The first three texts are in compact form and are finished by the compact reader. It declines
  // the rest, which the full reader then reads or refuses, so the table covers both paths. Among
  // the refused are halves of surrogate pairs, a raw tab, a bad byte and texts cut short.
  const Case cases[] = {
      {R"({"name":"A\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t","address":"x"})",
       Person{"A\xC3\xA9\xF0\x9F\x98\x80/\"\\\b\f\n\r\t", "x"}},
      {R"({"name":"\u00E9","address":""})", Person{"\xC3\xA9", ""}},
      {"{\"name\":\"\xC3\xA9\",\"address\":\"x\"}", Person{"\xC3\xA9", "x"}},
      {R"({"address":"x","name":"A"})", Person{"A", "x"}},
      {R"( {"name":"A","address":"x"} )", Person{"A", "x"}},
      {R"({"name":"A","address":"x","more":[1]})", Person{"A", "x"}},
      {R"(["A","x"])", Person{"A", "x"}},
      {R"({"name":"A","name":"B","address":"x"})", std::nullopt},
      {R"({"name":"\ud800","address":"x"})", std::nullopt},
      {R"({"name":"\udc00","address":"x"})", std::nullopt},
      {R"({"name":"\ud800\u0041","address":"x"})", std::nullopt},
      {R"({"name":"\x41","address":"x"})", std::nullopt},
      {R"({"name":"\u12","address":"x"})", std::nullopt},
      {"{\"name\":\"a\tb\",\"address\":\"x\"}", std::nullopt},
      {"{\"name\":\"\xFF\",\"address\":\"x\"}", std::nullopt},
      {R"({"name":"A","address":"x"}x)", std::nullopt},
      {R"({"name":"A","address":"x")", std::nullopt},
      {R"({"name":"A","address":"x\")", std::nullopt},
      {R"({"name":"A"})", std::nullopt},
      {R"({"name":null,"address":"x"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto one = person_from_json(c.text);
    // The same text in brackets must fare the same as a list of one, which ties people_from_json
    // to person_from_json.
    auto list = people_from_json("[" + c.text + "]");
    if (c.want) {
      ASSERT_TRUE(one) << one.error();
      EXPECT_EQ(*one, *c.want);
      if (!c.text.empty() && c.text[0] != ' ') {
        ASSERT_TRUE(list) << list.error();
        EXPECT_THAT(*list, ::testing::ElementsAre(*c.want));
      }
    } else {
      EXPECT_FALSE(one);
      // In brackets the empty text becomes [], a valid empty list, so it is left out of this
      // check.
      if (!c.text.empty()) {
        EXPECT_FALSE(list);
      }
    }
  }
  EXPECT_THAT(*strings_from_json(R"(["a","\u0000",""])"), ::testing::ElementsAre("a", std::string("\0", 1), ""));
  EXPECT_THAT(*strings_from_json("[]"), ::testing::IsEmpty());
  EXPECT_THAT(*strings_from_json("[ ]"), ::testing::IsEmpty());
  // A trailing comma, a surplus bracket and a missing one are refused, and null does not pass for
  // an empty list.
  for (const char* bad : {R"(["a",])", "[1]", R"(["a")", R"(["a"]])", "[null]", "{}", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(strings_from_json(bad));
  }
  EXPECT_FALSE(people_from_json("null"));
  EXPECT_FALSE(people_from_json(R"([{"name":"A","address":"x"},])"));

  // Whatever the writers produce reads back the same, bytes of any kind
  // included (they are repaired on the way out).
  std::mt19937 rng(3);
  for (int i = 0; i < 500; ++i) {
    std::string name, address;
    // Names draw on all 256 byte values and are often broken UTF-8; addresses stay below 128,
    // where a byte is valid alone. That is why the checks below expect a repaired name but the
    // address unchanged.
    for (unsigned n = rng() % 12; n > 0; --n) name += static_cast<char>(rng() % 256);
    for (unsigned n = rng() % 12; n > 0; --n) address += static_cast<char>(rng() % 128);
    const Person p{name, address};
    auto back = person_from_json(person_to_json(p));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, (Person{utf8_repair(name), address}));
    auto labels = strings_from_json(strings_json({name, address}));
    ASSERT_TRUE(labels) << labels.error();
    EXPECT_THAT(*labels, ::testing::ElementsAre(utf8_repair(name), address));
  }
}

// The list hands on a stored text as it is only when it is byte for byte
// what the writer gives for the record it reads as: whatever the writers
// make passes, and every other form of the same record is read instead.
TEST(PersonJson, WrittenFormIsExactlyTheWritersOwn) {
  // The seed is fixed, so a failing text comes up again on the next run.
  std::mt19937 rng(5);
  for (int i = 0; i < 500; ++i) {
    std::string name, address;
    for (unsigned n = rng() % 12; n > 0; --n) name += static_cast<char>(rng() % 256);
    // Up to 39 bytes, where the reader test above stops at 11: long enough to span two full steps
    // of the sixteen-byte scan.
    for (unsigned n = rng() % 40; n > 0; --n) address += static_cast<char>(rng() % 128);
    const std::string one = person_to_json({name, address});
    SCOPED_TRACE(one);
    EXPECT_TRUE(person_json_as_written(one));
    // The second person has the fields swapped, so broken bytes land in an address too, and the
    // list has a comma to pass.
    EXPECT_TRUE(people_json_as_written(people_json({{name, address}, {address, name}})));
    EXPECT_TRUE(strings_json_as_written(strings_json({name, address, ""})));
  }
  EXPECT_TRUE(people_json_as_written("[]"));
  EXPECT_TRUE(strings_json_as_written("[]"));

  const std::string_view not_as_written[] = {
      R"( {"name":"A","address":"x"})",
      R"({"name":"A","address":"x"} )",
      R"({"address":"x","name":"A"})",
      R"({"name":"A","address":"x","more":1})",
      R"(["A","x"])",
      R"({"name":"a\/b","address":"x"})",
      R"({"name":"\u0041","address":"x"})",
      R"({"name":"\u001F","address":"x"})",
      R"({"name":"\u0008","address":"x"})",
      R"({"name":"\u000a","address":"x"})",
      R"({"name":"\u00e9","address":"x"})",
      R"({"name":"\ud83d\ude00","address":"x"})",
      R"({"name":"\x41","address":"x"})",
      "{\"name\":\"a\tb\",\"address\":\"x\"}",
      "{\"name\":\"\xFF\",\"address\":\"x\"}",
      "{\"name\":\"\xC3\",\"address\":\"x\"}",
      R"({"name":"A","address":"x\")",
      R"({"name":"A","address":"x")",
      R"({"name":null,"address":"x"})",
      "null",
      "",
  };
  for (std::string_view text : not_as_written) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(person_json_as_written(text));
    // The empty text in brackets would be [], which is just what the writer gives for no people.
    if (!text.empty()) {
      EXPECT_FALSE(people_json_as_written("[" + std::string(text) + "]"));
    }
  }
  // The length of 11 is passed because the text holds a NUL, which would end it early. 0x7F lies
  // above the escaped range and stays raw, as the slash does.
  const std::string controls = person_to_json({std::string("\x1f\0\b\t\n\f\r\"\\/\x7f", 11), ""});
  EXPECT_EQ(controls, R"({"name":"\u001f\u0000\b\t\n\f\r\"\\/)" "\x7f" R"(","address":""})");
  EXPECT_TRUE(person_json_as_written(controls));
  // The last text holds 0x80, a continuation byte with no lead byte before it.
  for (std::string_view text : {"[ ]", R"(["a",])", "[1]", R"(["a")", "[null]", "null", R"(["\/"])", "[\"\x80\"]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(strings_json_as_written(text));
  }
  EXPECT_FALSE(people_json_as_written(R"([{"name":"A","address":"x"},])"));

  // Long texts are checked sixteen bytes at a time: what makes a text the
  // writer's own, or not, counts at every offset.
  const std::string run(40, 'n');
  // Slides the insert through all 41 places in a run of 40 bytes, from before the first to after
  // the last, so it meets the edges of the sixteen-byte steps as well as their insides.
  for (std::size_t at = 0; at <= run.size(); ++at) {
    SCOPED_TRACE(at);
    const auto person = [&](std::string_view inside) {
      return R"({"name":")" + run.substr(0, at) + std::string(inside) + run.substr(at) + R"(","address":"x"})";
    };
    // Forms the writers make themselves: short escapes, the long escape for 0x1F, and raw
    // sequences of two and three bytes.
    for (std::string_view own : {"\\\"", "\\u001f", "\\t", "\xC3\xA9", "\xE2\x80\xA8"})
      EXPECT_TRUE(person_json_as_written(person(own))) << own;
    // A lone C3 is followed by an n or a quote, neither of which can continue it. The bare quote
    // closes the name too early, so what follows does not fit the next key.
    for (std::string_view other : {"\t", "\xFF", "\xC3", "\\/", "\\u0041", "\\u001F", "\\u0009", "\""})
      EXPECT_FALSE(person_json_as_written(person(other))) << other;
  }
}

TEST(RecordsJson, InvalidUtf8InATextIsReplaced) {
  // A subject or name from a broken message must not break a listing.
  Person p{"Bj\xF6rn", "b@example.org"};
  // F6 is ö in Latin-1 but never occurs in valid UTF-8. The writer puts EF BF BD, the replacement
  // character U+FFFD, in its place and keeps the letters around it.
  EXPECT_EQ(person_to_json(p), "{\"name\":\"Bj\xEF\xBF\xBDrn\",\"address\":\"b@example.org\"}");
  // A lead byte with nothing after it also becomes a single replacement character.
  EXPECT_EQ(strings_json({"\xC3"}), "[\"\xEF\xBF\xBD\"]");
}

// Keys sort by byte value, so "B" (0x42) comes before "a" (0x61), and the nested object is sorted
// as well.
TEST(SettingValueJson, ObjectKeysAscending) {
  Json v = Json::parse(R"({"b":1,"a":{"d":true,"c":null},"B":"x"})");
  EXPECT_EQ(setting_value_json(v), R"({"B":"x","a":{"c":null,"d":true},"b":1})");
}

// Exactly one value: a byte-order mark before it, or a NUL byte and a
// second value after it, makes every record unreadable.
TEST(RecordReaders, RefuseAByteOrderMarkAndNulBytes) {
  using Reader = std::function<std::string(std::string_view)>;
  // Folds the readers' different Result types into one text, empty for success, so that a single
  // table can hold them all.
  auto error_of = [](auto result) { return result ? std::string() : result.error(); };
  struct Case {
    const char* name;
    std::string valid;
    Reader read;
  };
  // Each text carries all the keys its reader requires and nothing more.
  const Case readers[] = {
      {"account", R"({"email":"a@x"})", [&](auto t) { return error_of(account_config_from_json(t)); }},
      {"person", R"({"name":"","address":"a@x"})", [&](auto t) { return error_of(person_from_json(t)); }},
      {"people", R"([{"address":"a@x"}])", [&](auto t) { return error_of(people_from_json(t)); }},
      {"strings", R"(["a"])", [&](auto t) { return error_of(strings_from_json(t)); }},
      {"view", R"({"id":"v","name":"n","query":"q"})", [&](auto t) { return error_of(view_from_json(t)); }},
      {"flags", R"({"seen":true,"flagged":false,"answered":false,"draft":false,"labels":[]})",
       [&](auto t) { return error_of(remote_flags_from_json(t)); }},
  };
  for (const Case& r : readers) {
    SCOPED_TRACE(r.name);
    // Shows that the text is accepted by itself, so the refusals below come from the added bytes.
    EXPECT_EQ(r.read(r.valid), "");
    EXPECT_THAT(r.read("\xEF\xBB\xBF" + r.valid), HasSubstr("byte-order mark"));
    // The NUL is built with an explicit count, since appending the literal "\0" would add nothing.
    // It is refused with a second value behind it and, in the next check, as the last byte.
    EXPECT_THAT(r.read(r.valid + std::string(1, '\0') + r.valid), HasSubstr("NUL byte"));
    EXPECT_THAT(r.read(r.valid + std::string(1, '\0')), HasSubstr("NUL byte"));
  }
}

}  // namespace
}  // namespace pelgo
