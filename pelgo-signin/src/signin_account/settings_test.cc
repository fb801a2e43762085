/*
 * Checks the settings store against real files: which keys the window may read or write, the exact
 * bytes and permissions on disk, and what happens with malformed files, failed writes, many
 * threads and a killed process. The fixture points XDG_DATA_HOME at a temporary folder, so the
 * library calls and the direct file reads meet at the same settings.json. Window calls resolve
 * that path themselves, while save_setting, load_settings and clear_account are handed it. The
 * crash case runs this same test program again as a child and kills it in the middle of its
 * writes.
 */
#include "signin_account/settings.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/rerun.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Reads in binary and unparsed, so comparisons see the exact bytes, including a trailing newline
// if there were one.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each case gets its own data folder through XDG_DATA_HOME.
struct Settings : ::testing::Test {
  // The variable has to be set before a case resolves the settings path, since both the window
  // calls and settings_file_path depend on it.
  void SetUp() override { setenv("XDG_DATA_HOME", dir.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_DATA_HOME"); }
  std::filesystem::path folder() const { return dir / "com.pelgoworks.mail"; }
  std::filesystem::path file() const { return folder() / "settings.json"; }
  // Goes around save_setting on purpose: a case can plant text the store would never produce. The
  // folder is created here because a fresh data folder does not have it yet.
  void write(std::string_view text) {
    std::filesystem::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << text;
  }
  TempDir dir;
};

TEST_F(Settings, FirstWriteCreatesAPrivateFileInAPrivateFolder) {
  // Reading a key that was never set gives null rather than an error, and the next check shows
  // that a read does not create the file.
  EXPECT_EQ(get_window_setting("titlebar").value(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(file()));
  ASSERT_TRUE(set_window_setting("titlebar", "system"));
  EXPECT_EQ(read_text(file()), "{\n  \"titlebar\": \"system\"\n}");
  struct stat st{};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The mask keeps only the permission bits, because st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Writing null removes the key instead of storing a null, which is why the file ends as an empty
  // object.
  ASSERT_TRUE(set_window_setting("titlebar", nullptr));
  EXPECT_EQ(get_window_setting("titlebar").value(), nullptr);
  EXPECT_EQ(read_text(file()), "{}");
}

TEST_F(Settings, WritesSortedPrettyUtf8WithoutTrailingNewline) {
  const auto path = settings_file_path().value();
  // The input has b before a, so the expected text below shows that nested keys are sorted too,
  // and that empty arrays and objects stay on one line.
  ASSERT_TRUE(save_setting(path, "viewPrefs", Json::parse(R"({"b":[1,{}],"a":"é","c":[]})")));
  ASSERT_TRUE(save_setting(path, "accountName", "Zoë"));
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"accountName\": \"Zoë\",\n"
            "  \"viewPrefs\": {\n"
            "    \"a\": \"é\",\n"
            "    \"b\": [\n"
            "      1,\n"
            "      {}\n"
            "    ],\n"
            "    \"c\": []\n"
            "  }\n"
            "}");
  for (const auto& entry : std::filesystem::directory_iterator(folder()))
    EXPECT_EQ(entry.path().filename(), "settings.json");  // no temporary file left
}

TEST_F(Settings, WindowKeys) {
  struct Case {
    std::string key;
    bool read, write;
  };
  // The two long keys pin the length limit: 64 characters after the "ui." prefix pass and 65 do
  // not. The others show that case matters, that the part after the prefix may not be empty, and
  // that spaces and non-ASCII letters are refused.
  const Case cases[] = {
      {"uiTheme", true, true},        {"titlebar", true, true},
      {"viewPrefs", true, true},      {"accountName", true, true},
      {"accountState", true, true},   {"accountCache", true, true},
      {"accountSite", true, false},   {"accountToken", false, false},
      {"UITheme", false, false},      {"ui.a", true, true},
      {"ui.Dark-mode_2.1", true, true}, {"ui.", false, false},
      {"ui.dark mode", false, false}, {"ui.caf\xc3\xa9", false, false},
      {"ui." + std::string(64, 'x'), true, true}, {"ui." + std::string(65, 'x'), false, false},
      {"UI.a", false, false},         {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(window_setting_readable(c.key), c.read);
    EXPECT_EQ(window_setting_allowed(c.key), c.write);
  }
}

TEST_F(Settings, TheWindowCanReadTheSiteButNeverTheToken) {
  const auto path = settings_file_path().value();
  ASSERT_TRUE(save_setting(path, "accountSite", "https://site.example"));
  ASSERT_TRUE(save_setting(path, "accountToken", "secret-token"));
  // Taken before the refused writes and compared at the end, so a refusal that still touched the
  // content would show.
  const std::string before = read_text(file());

  EXPECT_EQ(get_window_setting("accountSite").value(), "https://site.example");
  for (const char* key : {"accountSite", "accountToken"}) {
    auto refused = set_window_setting(key, "https://elsewhere.example");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "That setting is not available to the window.");
  }
  auto hidden = get_window_setting("accountToken");
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error(), "That setting is not available to the window.");
  EXPECT_EQ(read_text(file()), before);
}

TEST_F(Settings, MalformedFilesReadAsEmptyAndAreReplaced) {
  using namespace std::string_literals;
  // The s suffix gives the strings with an embedded NUL their full length. Without it they would
  // be cut at the NUL, leaving valid JSON and testing nothing.
  const std::string contents[] = {
      "[1,2]", "not json", "{\"a\":1} trailing", "{\"a\":\"\xff\"}", "\"text\"",
      // The reader underneath would stop at the NUL and skip the mark.
      "{\"accountSite\":\"https://a.example\"}\0{\"accountSite\":\"https://evil.example\"}"s,
      "{\"titlebar\":\"system\"}\0"s, "\xEF\xBB\xBF{\"titlebar\":\"system\"}",
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(::testing::PrintToString(content));
    write(content);
    EXPECT_EQ(load_settings(file()), Json::object());
    // A write on top of unreadable content starts from an empty object, so only the new key is in
    // the file afterwards.
    ASSERT_TRUE(set_window_setting("uiTheme", "dark"));
    EXPECT_EQ(read_text(file()), "{\n  \"uiTheme\": \"dark\"\n}");
  }
}

TEST_F(Settings, ClearAccountRemovesOnlyTheAccountKeys) {
  // All four account keys are present next to two that must survive: the site and a window
  // preference.
  write(R"({"accountToken":"t","accountState":{"name":"n"},"accountCache":[1],"accountName":"x",
            "accountSite":"https://s.example","titlebar":"integrated"})");
  ASSERT_TRUE(clear_account(file()));
  EXPECT_EQ(load_settings(file()), Json::parse(R"({"accountSite":"https://s.example","titlebar":"integrated"})"));
  ASSERT_TRUE(clear_account(file()));  // nothing to remove: still written, still fine
}

TEST_F(Settings, TokenCountsOnlyAsANonEmptyText) {
  const auto path = settings_file_path().value();
  EXPECT_FALSE(has_account_token(path));
  // Each value is raw JSON spliced into the file, so the first one yields an accountToken holding
  // an empty text and the second one the number 5.
  for (const char* value : {R"("")", "5", R"({"t":"x"})", "null"}) {
    SCOPED_TRACE(value);
    write(std::string(R"({"accountToken":)") + value + "}");
    EXPECT_FALSE(has_account_token(path));
    EXPECT_FALSE(is_account_signed_in());
  }
  write(R"({"accountToken":"tok"})");
  EXPECT_TRUE(has_account_token(path));
  EXPECT_TRUE(is_account_signed_in());
}

TEST_F(Settings, PathFailuresAreSentences) {
  unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  // With both variables gone there is nothing left to derive a data folder from.
  unsetenv("HOME");
  auto unresolved = settings_file_path();
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_THAT(unresolved.error(), HasSubstr("Failed to resolve app config dir: "));

  // A file where the folder should be.
  std::ofstream(dir / "blocked") << "x";
  setenv("XDG_DATA_HOME", (dir / "blocked").c_str(), 1);
  auto uncreated = set_window_setting("titlebar", "system");
  ASSERT_FALSE(uncreated.has_value());
  EXPECT_THAT(uncreated.error(), HasSubstr("Failed to create app config dir: "));
  EXPECT_EQ(get_window_setting("titlebar").value(), nullptr);  // reading never fails
  if (!saved.empty()) setenv("HOME", saved.c_str(), 1);
}

TEST_F(Settings, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const auto path = settings_file_path().value();
  ASSERT_TRUE(save_setting(path, "uiTheme", "dark"));
  // Renaming a file onto a non-empty folder fails.
  std::filesystem::path blocked = folder() / "blocked.json";
  std::filesystem::create_directories(blocked / "inside");
  auto failed = save_setting(blocked, "uiTheme", "light");
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().empty());
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder())) ++entries;
  // A leftover temporary file would make this three.
  EXPECT_EQ(entries, 2);  // settings.json and the folder in the way
  EXPECT_EQ(load_settings(path)["uiTheme"], "dark");
}

TEST_F(Settings, EightConcurrentWritersKeepEveryKey) {
  const auto path = settings_file_path().value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each thread has its own keys, so 8 threads times 20 writes give 160 different ones. The
        // first write of thread 0 goes to accountToken instead, leaving 159 ui keys plus the
        // token. A load and save that interleaved with another would lose some of them.
        const std::string key = "ui.t" + std::to_string(t) + "-" + std::to_string(i);
        // One of them plays the code exchange, which writes the token.
        EXPECT_TRUE(t == 0 && i == 0 ? save_setting(path, "accountToken", "tok") : set_window_setting(key, i));
      }
    });
  for (auto& th : threads) th.join();
  const Json all = load_settings(path);
  EXPECT_EQ(all.size(), 160u);
  EXPECT_EQ(all["accountToken"], "tok");
}

TEST(SettingsCrash, Child) {
  // In an ordinary run this case skips itself, because the loop below ends only when the process
  // is killed.
  if (!testing::child_of("SettingsCrash.Child")) GTEST_SKIP() << "runs as a child";
  const std::string big(64 * 1024, 'y');
  // Keys repeat after 40, which bounds the file at roughly 40 times 64 KiB, while the appended
  // counter makes the values differ from write to write. Large values keep the writer busy for
  // longer, so a kill is likelier to land inside a write.
  for (int i = 0;; ++i) (void)set_window_setting("ui.k" + std::to_string(i % 40), big + std::to_string(i));
}

TEST_F(Settings, KilledWriterAlwaysLeavesValidJson) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    testing::Process child = testing::start_self("SettingsCrash.Child", {{"XDG_DATA_HOME", dir.path().string()}});
    // The size to wait for grows with the round: more than 64 KiB in round 0 and more than 384 KiB
    // in round 5. The folder is shared by the rounds, so the file carries over from one to the
    // next.
    const auto grown = [&] { return read_text(file()).size() > static_cast<std::size_t>(round + 1) * 64 * 1024; };
    ASSERT_TRUE(testing::wait_until(grown, std::chrono::seconds(120)));
    ::kill(child.pid(), SIGKILL);
    child.wait();
    // Parsed strictly rather than through load_settings, which would turn a torn file into an
    // empty object and hide the damage.
    auto parsed = json_parse_strict(read_text(file()));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(parsed->is_object());
    EXPECT_FALSE(parsed->empty());
  }
}

}  // namespace
}  // namespace pelgo
