// Against Debian's Thunderbird, headless, in a temporary HOME. Its start-up
// takes a minute on a loaded machine, hence the long waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "bridge/setup.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/file_replace.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pelgo {
namespace {

testing::Process start_thunderbird(const fs::path& home) {
  return testing::Process(testing::ProcessOptions{
      .argv = {"thunderbird", "--headless"},
      .env = {{"HOME", home.string()},
              {"XDG_CONFIG_HOME", (home / ".config").string()},
              {"XDG_CACHE_HOME", (home / ".cache").string()},
              {"MOZ_CRASHREPORTER_DISABLE", "1"}},
      .cwd = home,
      .log = home / "thunderbird.log"});
}

// The profile folder holding Thunderbird's live "lock" link.
std::optional<fs::path> locked_profile(const fs::path& home) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / ".thunderbird", ec)) {
    std::error_code lec;
    if (e.is_directory() && fs::is_symlink(fs::symlink_status(e.path() / "lock", lec))) return e.path();
  }
  return std::nullopt;
}

// The add-on as extensions.json lists it, or null.
Json listed_addon(const fs::path& profile) {
  const Result<Json> parsed = json_parse(read_whole_file(profile / "extensions.json").value_or(""));
  if (!parsed) return nullptr;
  const Json& db = *parsed;
  if (!db.is_object() || !db.contains("addons") || !db["addons"].is_array()) return nullptr;
  for (const Json& a : db["addons"])
    if (a.is_object() && a.value("id", "") == addon_identifier) return a;
  return nullptr;
}

TEST(Thunderbird, FindsItsProfileTakesThePackageAndStartsTheAddon) {
  testing::TempDir home;
  fs::path used;
  {
    testing::Process tb = start_thunderbird(home.path());
    ASSERT_TRUE(testing::wait_until([&] { return locked_profile(home.path()).has_value(); }, 180s))
        << read_whole_file(home / "thunderbird.log").value_or("");
    used = *locked_profile(home.path());

    // Thunderbird's own profiles.ini names another folder Default=1 beside
    // the Install section of the folder it really uses.
    const std::string ini = read_whole_file(home / ".thunderbird/profiles.ini").value_or("");
    ASSERT_THAT(ini, ::testing::HasSubstr("[Install"));
    bool other_default = false;
    for (const IniSection& p : profile_sections(parse_ini(ini)))
      if (p.pairs.contains("Default") && p.pairs.at("Default") == "1" && home / ".thunderbird" / p.pairs.at("Path") != used)
        other_default = true;
    EXPECT_TRUE(other_default) << ini;
    testing::ScopedEnv env("HOME", home.path().string());
    EXPECT_EQ(find_thunderbird_profile(), used);

    const Result<std::string> package = write_zip(thunderbird_addon_files());
    ASSERT_TRUE(package);
    EXPECT_EQ(install_addon(used, *package), Result<bool>(true));
    tb.stop(20s);
    EXPECT_EQ(install_addon(used, *package), Result<bool>(false));
  }

  // Add-ons placed in the profile wait for the user's word unless this
  // preference says otherwise.
  {
    std::ofstream(used / "user.js") << "user_pref(\"extensions.autoDisableScopes\", 0);\n";
    testing::Process tb = start_thunderbird(home.path());
    const bool listed = testing::wait_until(
        [&] {
          const Json a = listed_addon(used);
          return a.is_object() && a.value("active", false);
        },
        180s);
    EXPECT_TRUE(listed) << read_whole_file(used / "extensions.json").value_or("<no extensions.json>");
    const Json a = listed_addon(used);
    if (a.is_object()) {
      EXPECT_EQ(a.value("location", ""), "app-profile");
    }
    tb.stop(20s);
  }
}

}  // namespace
}  // namespace pelgo
