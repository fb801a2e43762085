// The window's synchronous commands, through the stdio harness (which has
// no window, so no caption either).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "commands/commands.h"
#include "commands/stdio_harness.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/file_replace.h"

namespace pelgo {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;
using testing::err;
using testing::Harness;
using testing::ok;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test has a temporary home of its own, and the program is pointed at it through the
// environment, so settings stored by one test are not seen by another.
class WindowCommands : public ::testing::Test {
 protected:
  // The folder the program uses below XDG_DATA_HOME; tests put settings.json here before starting
  // it.
  fs::path data() const { return home_.path() / "com.pelgoworks.mail"; }
  std::unique_ptr<Harness> start(std::map<std::string, std::string> env = {}) {
    // Set last, so it replaces an XDG_DATA_HOME given by the caller; the caller's other variables
    // stay.
    env["XDG_DATA_HOME"] = home_.path().string();
    return std::make_unique<Harness>(std::move(env));
  }
  // Calls one command and gives its answer line.
  static Json run(Harness& harness, const std::string& cmd, const std::string& args = "{}") {
    // Counts on across tests from 1001, which keeps clear of the small ids, such as 1, 3 and 90,
    // that tests choose when they need the raw line.
    static int id = 1000;
    harness.call(++id, cmd, args);
    return harness.answer(id);
  }

  testing::TempDir home_;
};

TEST_F(WindowCommands, FixedAnswersAndTheAboutRecord) {
  auto harness = start();
  // These commands do not read their arguments, so even an array in place of an object is no
  // error.
  for (const char* cmd : {"titlebar_default", "can_update_in_place"})
    for (const char* args : {"{}", R"({"anything":[1,2]})", "[]"}) EXPECT_EQ(ok(run(*harness, cmd, args)), true) << cmd;
  EXPECT_EQ(ok(run(*harness, "titlebar_max_hovered")), false);
  // Compared as raw text, so that the order of the keys and the spacing count too, which a
  // comparison of parsed values could miss.
  harness->call(3, "titlebar_appearance");
  harness->answer(3);
  EXPECT_EQ(harness->raw(3), R"({"id":3,"ok":{"platform":"linux","style":"system","layout":":minimize,maximize,close",)"
                             R"("icons":{},"cornerRadius":0}})");

  harness->call(1, "about_info");
  harness->call(2, "about_info");
  Json first = harness->answer(1), second = harness->answer(2);
  // Cuts the line off before ,"ok": because the ids differ; what is left must be the same text for
  // both calls.
  const auto value_of = [&](int id) { return harness->raw(id).substr(harness->raw(id).find(",\"ok\":")); };
  EXPECT_EQ(value_of(1), value_of(2));
  const Json about = ok(first);
  EXPECT_THAT(harness->raw(1), StartsWith(R"({"id":1,"ok":{"app":"Mail","version":"0.8.0","suiteVersion":"0.8.0",)"));
  EXPECT_THAT(harness->raw(1), EndsWith(R"(,"shellVersion":""}})"));
  // The raw checks cover only the start and end of the record; the count notices a field added or
  // dropped in between.
  EXPECT_EQ(about.size(), 13u);
  EXPECT_TRUE(about["modified"].is_boolean());
}

TEST_F(WindowCommands, CaptionCommandsWithoutAWindowAndTheirArguments) {
  auto harness = start();
  EXPECT_EQ(err(run(*harness, "titlebar_install")), no_integrated_caption);
  // All four numbers are acceptable, so the error comes from the window itself and not from
  // reading the arguments.
  EXPECT_EQ(err(run(*harness, "titlebar_set_max_button", R"({"x":1,"y":2,"width":3,"height":4})")),
            no_integrated_caption);
  // The first bad key is named; the later, missing ones are never read.
  EXPECT_EQ(err(run(*harness, "titlebar_set_max_button", R"({"x":"10"})")),
            "invalid args `x` for command `titlebar_set_max_button`: invalid type: string \"10\", expected f64");
  // x and y are read first and pass; width is third in line, so it is the one named although
  // height is there.
  EXPECT_EQ(err(run(*harness, "titlebar_set_max_button", R"({"x":1,"y":2,"height":4})")),
            "command titlebar_set_max_button missing required key width");
}

TEST_F(WindowCommands, SettingsTheWindowMayAndMayNotTouch) {
  fs::create_directories(data());
  // Kept as text so that the file can be compared byte for byte after each refused write.
  const std::string stored = R"({"accountToken":"secret-token","titlebar":"system"})";
  std::ofstream(data() / "settings.json") << stored;
  auto harness = start();
  // A setting that was never stored answers null and not an error.
  EXPECT_EQ(ok(run(*harness, "get_setting", R"({"key":"uiTheme"})")), Json());
  EXPECT_EQ(ok(run(*harness, "get_setting", R"({"key":"titlebar"})")), "system");
  EXPECT_EQ(err(run(*harness, "get_setting", R"({"key":"accountToken"})")),
            "That setting is not available to the window.");
  EXPECT_EQ(err(run(*harness, "set_setting", R"({"key":"accountToken","value":"x"})")),
            "That setting is not available to the window.");
  EXPECT_EQ(read_whole_file(data() / "settings.json"), stored);
  // A missing value is refused before the file is touched, unlike the explicit null further down.
  EXPECT_EQ(err(run(*harness, "set_setting", R"({"key":"uiTheme"})")), "command set_setting missing required key value");
  EXPECT_EQ(read_whole_file(data() / "settings.json"), stored);

  EXPECT_EQ(ok(run(*harness, "set_setting", R"({"key":"uiTheme","value":{"b":1,"a":2}})")), Json());
  EXPECT_EQ(ok(run(*harness, "get_setting", R"({"key":"uiTheme"})")), Json::parse(R"({"a":2,"b":1})"));
  // After null is stored, the setting reads the same as one that was never set.
  EXPECT_EQ(ok(run(*harness, "set_setting", R"({"key":"titlebar","value":null})")), Json());
  EXPECT_EQ(ok(run(*harness, "get_setting", R"({"key":"titlebar"})")), Json());
  // The token in the file counts as signed in, and it is still found after the two writes to other
  // keys.
  EXPECT_EQ(ok(run(*harness, "account_signed_in")), true);
}

TEST_F(WindowCommands, SignedInAndPackageManagedFollowTheirSources) {
  {
    // Spaces around the 1 are ignored, while "true" below does not count. The inner block ends
    // this harness before the next one starts on the same home.
    auto harness = start({{"PELGOWORKS_PACKAGE_MANAGED", " 1 "}});
    EXPECT_EQ(ok(run(*harness, "account_signed_in")), false);
    EXPECT_EQ(ok(run(*harness, "package_managed")), true);
  }
  auto harness = start({{"PELGOWORKS_PACKAGE_MANAGED", "true"}});
  EXPECT_EQ(ok(run(*harness, "package_managed")), false);
}

TEST_F(WindowCommands, LinksOpenOnlyWhereEachCommandAllows) {
  testing::TempDir bin;
  const fs::path record = bin.path() / "opened";
  const fs::path script = bin.path() / "xdg-open";
  // A fake xdg-open that records its argument count and first argument. It writes to a .tmp name
  // and then renames it, so the waiting test cannot see a half-written record.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" << record.string() << ".tmp\"\nmv \""
                        << record.string() << ".tmp\" \"" << record.string() << "\"\n";
  fs::permissions(script, fs::perms::owner_all);
  // The fake comes first on PATH and so is found before a real one; the system folders stay
  // because the script needs mv.
  auto harness = start({{"PATH", bin.path().string() + ":/usr/bin:/bin"}});

  const std::string remote = R"({"url":"http://example.org/page"})";
  EXPECT_EQ(err(run(*harness, "open_in_browser", remote)), "Only a secure web address can be opened");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(ok(run(*harness, "mail_open_link", remote)), Json());
  // The command's answer may arrive before the script has finished, so the record is polled for.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record); }, 10s));
  // The 1 shows that the address arrived as a single argument.
  EXPECT_EQ(read_whole_file(record), "1|http://example.org/page");

  // A refusal is a plain JSON string.
  harness->call(90, "mail_open_link", R"({"url":"mailto:ann@example.org"})");
  const Json refused = harness->answer(90);
  EXPECT_EQ(refused["err"], "Only web addresses can be opened from here.");
  EXPECT_TRUE(refused["err"].is_string());
}

// The bridge host is looked for beside the running program, so the harness
// runs from a folder of its own; neither outcome may leave a file behind.
TEST_F(WindowCommands, BridgeSetupLooksForTheHostBesideTheProgramAndWritesNothing) {
  testing::TempDir folder;
  const fs::path program = folder.path() / "pelgo-command-stdio";
  std::error_code linked;
  // A link avoids copying the program but fails across file systems. The error code overload
  // reports that without throwing, and the copy takes over.
  fs::create_hard_link(PELGO_COMMAND_STDIO, program, linked);
  if (linked) fs::copy_file(PELGO_COMMAND_STDIO, program);
  const fs::path downloads = home_.path() / "Downloads";
  fs::create_directories(downloads);
  // Built directly and not through start, which passes neither a downloads folder nor another
  // program path.
  Harness harness({{"XDG_DATA_HOME", home_.path().string()}, {"HOME", home_.path().string()}},
                  {"--downloads", downloads.string()}, program.string());
  EXPECT_EQ(ok(run(harness, "titlebar_default")), true);  // started: its own files are in place

  // The service keeps its own files in the data folder; only a saved
  // package may appear there.
  const auto files = [&] {
    std::vector<fs::path> all;
    for (const fs::path& root : {folder.path(), home_.path()})
      for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // The data folder itself is listed but not entered, so files the service writes there
        // cannot upset the comparison; the saved package is looked for by name below.
        if (it->path() == data()) it.disable_recursion_pending();
        all.push_back(it->path());
      }
    if (fs::exists(data() / "pelgomail-thunderbird.xpi")) all.push_back(data() / "pelgomail-thunderbird.xpi");
    // Directory iteration has no set order, so two listings compare equal only once sorted.
    std::ranges::sort(all);
    return all;
  };
  const std::vector<fs::path> before = files();
  const fs::path host = folder.path() / "pelgo-mail-host";
  EXPECT_EQ(err(run(harness, "mail_thunderbird_setup")),
            "The bridge program is missing; it should be at " + host.string() + ".");
  EXPECT_EQ(files(), before);

  // The mere presence of a file is enough to get past the missing-program error and reach the next
  // one. The listing is taken again because this file is new.
  std::ofstream(host) << "#!/bin/sh\n";
  const std::vector<fs::path> with_host = files();
  EXPECT_EQ(err(run(harness, "mail_thunderbird_setup")), "Registering the Thunderbird bridge is not done yet on linux.");
  EXPECT_EQ(files(), with_host);
}

}  // namespace
}  // namespace pelgo
