// The odd messages of Python's own e-mail test suite and the RFC 5322 and
// RFC 2047 examples, read by us and by Python's email package, which
// serves as the independent reader for headers and plain-text bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "message/message.h"
#include "support/process.h"
#include "util/json.h"
#include "util/utf8.h"

namespace pelgo {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> corpus_files() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(PYTHON_EMAIL_CORPUS))
    if (entry.path().filename().string().starts_with("msg_")) files.push_back(entry.path());
  for (const auto& entry : std::filesystem::directory_iterator(std::string(MESSAGE_TESTDATA) + "/rfc"))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

Json pairs_json(const std::vector<Person>& people) {
  Json out = Json::array();
  for (const Person& p : people) out.push_back({p.name, p.address});
  return out;
}

std::string unix_lines(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

// Where the two readers part ways on purpose, by file and field.
const std::map<std::pair<std::string, std::string>, std::string> known_differences = {
    // No header at all: the parser makes no message of it, so the record is
    // the unreadable one (Python reads it all as body).
    {{"msg_19.txt", "subject"}, "headerless"},
    {{"msg_19.txt", "text"}, "headerless"},
};

// Python's reader takes no white space before a header's colon (the
// obsolete syntax of RFC 5322 A.6.3); the unit tests check that one.
const std::set<std::string> python_cannot_read = {"rfc5322-a6-3.eml"};

class Corpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = corpus_files();
    std::vector<std::string> argv{"python3", std::string(MESSAGE_TESTDATA) + "/oracle.py"};
    for (const auto& f : files_) argv.push_back(f.string());
    std::string output;
    ASSERT_EQ(testing::run_command(argv, &output), 0) << output;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with('{')) continue;  // a warning on stderr
      auto value = json_parse_strict(line);
      ASSERT_TRUE(value) << line;
      oracle_[std::filesystem::path((*value)["file"].get<std::string>()).filename().string()] = *value;
    }
    ASSERT_EQ(oracle_.size(), files_.size());
  }
  static inline std::vector<std::filesystem::path> files_;
  static inline std::map<std::string, Json> oracle_;
};

TEST_F(Corpus, HeadersAndPlainBodiesAgreeWithPython) {
  std::set<std::string> used_differences;
  for (const auto& file : files_) {
    const std::string name = file.filename().string();
    SCOPED_TRACE(name);
    if (python_cannot_read.contains(name)) continue;
    const std::string raw = read_file(file);
    const Json& want = oracle_.at(name);
    const MessageSummary summary = parse_message_record(raw, "a1");
    const MessageDetail detail = message_display(raw, summary);
    const std::map<std::string, Json> got = {
        {"subject", summary.subject},
        {"from", summary.from.address.empty() ? Json::array() : pairs_json({summary.from})},
        {"to", pairs_json(summary.to)},
        {"cc", pairs_json(summary.cc)},
        {"replyTo", pairs_json(detail.reply_to)},
        {"date", summary.date},
        {"messageId", summary.message_id ? Json(*summary.message_id) : Json()},
        {"references", detail.references},
        {"text", detail.text ? Json(unix_lines(*detail.text)) : Json()},
    };
    for (const auto& [field, value] : got) {
      Json expected = want.at(field);
      if (expected.is_null() && field != "messageId") continue;  // Python could not say
      if (field == "from" && expected.size() > 1) expected = Json::array({expected[0]});
      if (field == "text" && value.is_null()) continue;  // no plain body of ours: HTML-only
      const auto known = known_differences.find({name, field});
      if (known != known_differences.end()) {
        used_differences.insert(name + "/" + field);
        EXPECT_NE(value, expected) << field << " now agrees: drop the known difference";
        continue;
      }
      if (field != "references" && value.is_array() && expected.is_array() && value.size() == expected.size()) {
        // The old form "addr (Name)": the parser takes the comment as the
        // display name, Python leaves it out. Addresses must still agree.
        for (std::size_t i = 0; i < value.size(); ++i) {
          const std::string ours = value[i][0].get<std::string>();
          if (expected[i][0] == "" && !ours.empty() && raw.find("(" + ours + ")") != std::string::npos)
            expected[i][0] = ours;
        }
      }
      EXPECT_EQ(value, expected) << field;
    }
  }
  EXPECT_EQ(used_differences.size(), known_differences.size());
}

}  // namespace
}  // namespace pelgo
