// Subjects and display names written as several encoded words, read by us
// and by Python's email package.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "message/message.h"
#include "support/process.h"
#include "util/codec.h"
#include "util/json.h"

namespace pelgo {
namespace {

// One word per piece, in the charset given: the pieces' ends fall where a
// long text is cut, and a piece whose length is not a multiple of three
// ends in "=" padding.
std::string b_words(std::initializer_list<std::string_view> pieces, std::string_view charset = "UTF-8") {
  std::string out;
  for (std::string_view p : pieces) {
    if (!out.empty()) out += "\r\n ";
    out += "=?" + std::string(charset) + "?B?" + base64_encode(p) + "?=";
  }
  return out;
}

// How Python reads each header: a Subject with its default policy, a
// display name with its RFC 2047 header decoder (the default policy's
// address parser puts a space between neighbouring encoded words).
std::vector<std::string> python_reads(const std::vector<std::pair<std::string, std::string>>& headers) {
  static constexpr const char* script = R"(
import email, email.header, email.policy, email.utils, json, sys
for arg in sys.argv[1:]:
    kind, raw = json.loads(arg)
    if kind == "Subject":
        m = email.message_from_bytes(("Subject: " + raw + "\r\n\r\n").encode(), policy=email.policy.default)
        print(json.dumps(str(m["Subject"])))
    else:
        name = email.utils.getaddresses([raw])[0][0]
        print(json.dumps(str(email.header.make_header(email.header.decode_header(name)))))
)";
  std::vector<std::string> argv{"python3", "-c", script};
  for (const auto& [kind, raw] : headers) argv.push_back(json_compact(Json::array({kind, raw})));
  std::string output;
  EXPECT_EQ(testing::run_command(argv, &output), 0) << output;
  std::vector<std::string> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (auto v = json_parse_strict(line)) out.push_back(v->get<std::string>());
  return out;
}

TEST(EncodedWords, SeveralWordsReadWholeAsPythonReadsThem) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Subject", b_words({"\xC3\x84nderung der ", "Besprechungszeit f\xC3\xBCr die ", "n\xC3\xA4" "chste Woche"})},
      {"Subject", b_words({"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB3\xD0\xBB\xD0\xB0\xD1\x88\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5 "
                           "\xD0\xBD\xD0\xB0 ",
                           "\xD0\xB2\xD1\x81\xD1\x82\xD1\x80\xD0\xB5\xD1\x87\xD1\x83 \xD0\xB2 ",
                           "\xD0\xBF\xD1\x8F\xD1\x82\xD0\xBD\xD0\xB8\xD1\x86\xD1\x83"})},
      {"Subject", b_words({"F\xEAte \xE0 ", "Gen\xE8ve"}, "ISO-8859-1") + " " + b_words({"\xE2\x9C\x93"})},
      {"Subject", "=?iso-8859-1?q?F=EAte_=E0?= Gen=?utf-8?q?=C3=A8ve?= now"},
      {"Subject", "=?UTF-8?B?w4Q=?= =?UTF-8?B?w4Q=?=  plain  =?UTF-8?Q?=C3=A9?="},
      {"Subject", "=?utf-8?x?not a word?= =?utf-8*de?q?Sprache?="},
      {"Subject", "=?utf-8?q?a?=\r\n =?utf-8?q?b?=\r\n c"},
      {"From", b_words({"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB3\xD0\xBB\xD0\xB0\xD1\x88\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5 "
                        "\xD0\xBD\xD0\xB0 \xD0\xB2\xD1\x81",
                        "\xD1\x82\xD1\x80\xD0\xB5\xD1\x87\xD1\x83 \xD0\xB2 ",
                        "\xD0\xBF\xD1\x8F\xD1\x82\xD0\xBD\xD0\xB8\xD1\x86\xD1\x83"}) +
                   " <inv@example.org>"},
      {"From", b_words({"\xC3\x84nderung ", "M\xC3\xBCller"}) + " <m@example.org>"},
      {"From", "Hans =?utf-8?q?M=C3=BCller?= <h@example.org>"},
      {"From", "\"=?utf-8?b?w4Q=?= =?utf-8?b?w4Q=?=\" <q@example.org>"},
  };
  const std::vector<std::string> want = python_reads(headers);
  ASSERT_EQ(want.size(), headers.size());
  EXPECT_EQ(want[0], "\xC3\x84nderung der Besprechungszeit f\xC3\xBCr die n\xC3\xA4" "chste Woche");
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [kind, raw] = headers[i];
    SCOPED_TRACE(raw);
    const std::string message = kind + ": " + raw + "\r\nReply-To: " +
                                (kind == "From" ? raw : "r@example.org") + "\r\nTo: t@example.org\r\n\r\nbody\r\n";
    const MessageSummary summary = parse_message_record(message, "a1");
    const MessageDetail shown = message_display(message, summary);
    if (kind == "Subject") {
      EXPECT_EQ(summary.subject, want[i]);
      EXPECT_EQ(shown.summary.subject, want[i]);
    } else {
      EXPECT_EQ(summary.from.name, want[i]);
      ASSERT_EQ(shown.reply_to.size(), 1u);
      EXPECT_EQ(shown.reply_to[0].name, want[i]);
    }
  }
}

TEST(EncodedWords, ACharacterSplitBetweenTwoWordsStillReads) {
  // Not allowed by RFC 2047, but written by some mailers; Python shows two
  // replacement characters here.
  const MessageSummary s = parse_message_record("Subject: =?UTF-8?B?w4Q=?= =?UTF-8?B?w4Q=?= " +
                                                    b_words({"\xC3", "\x84" "x"}) + "\r\n\r\n",
                                                "a1");
  EXPECT_EQ(s.subject, "\xC3\x84\xC3\x84\xC3\x84x");
}

}  // namespace
}  // namespace pelgo
