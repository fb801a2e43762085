// The program installed the way a desktop gets it: `cmake --install` of
// this build into a scratch folder, judged by the desktop entry's and the
// software centre's validators, and the Debian package made from the same
// build, judged by lintian, listed and unpacked into a scratch root, where
// its program runs and says that the system's package manager updates it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/window_program.h"
#include "util/file_replace.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using pelgo::Json;
using pelgo::testing::run_command;
using pelgo::testing::TempDir;

const std::string id = "com.pelgoworks.mail";
const std::vector<int> icon_sides = {16, 22, 24, 32, 48, 64, 96, 128, 256, 512};

std::string slurp(const fs::path& path) { return pelgo::read_whole_file(path).value_or("<missing>"); }

// Every file (not folder) under `root`, as paths below it.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) out.insert(fs::relative(entry.path(), root).string());
  return out;
}

// What `cmake --install --prefix /usr` puts down.
std::set<std::string> installed_tree() {
  std::set<std::string> tree = {
      "usr/bin/pelgomail",
      "usr/bin/pelgo-mail-host",
      "usr/share/applications/" + id + ".desktop",
      "usr/share/metainfo/" + id + ".metainfo.xml",
      "usr/share/icons/hicolor/scalable/apps/" + id + ".svg",
      "usr/share/doc/pelgomail/copyright",
      "usr/share/doc/pelgomail/changelog.gz",
      "usr/share/man/man1/pelgomail.1.gz",
      "usr/share/man/man1/pelgo-mail-host.1.gz",
  };
  for (int side : icon_sides)
    tree.insert("usr/share/icons/hicolor/" + std::to_string(side) + "x" + std::to_string(side) + "/apps/" + id + ".png");
  return tree;
}

// "WxH" from a PNG's header.
std::string png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) return "not a PNG";
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(png[at + i]);
    return v;
  };
  return std::to_string(be32(16)) + "x" + std::to_string(be32(20));
}

// The value of `key` in the desktop entry's main group.
std::string desktop_value(const std::string& entry, const std::string& key) {
  std::istringstream in(entry);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "<no " + key + ">";
}

// The lines of a checker's report that carry a finding ("E: ...",
// "W: ...", "I: ...", "P: ..."), without its summary and notices.
std::vector<std::string> findings(const std::string& report) {
  std::vector<std::string> out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);)
    if (line.size() > 2 && std::string_view("EWIPX").find(line[0]) != std::string_view::npos && line[1] == ':')
      out.push_back(line);
  return out;
}

std::string command_output(const std::vector<std::string>& argv, int* status = nullptr,
                           const std::map<std::string, std::string>& env = {}) {
  std::string out;
  const int code = run_command(argv, &out, env);
  if (status) *status = code;
  return out;
}

TEST(Install, PutsTheProgramItsIconAndItsDesktopFilesWhereTheDesktopLooks) {
  TempDir dest;
  int status = -1;
  const std::string log =
      command_output({"cmake", "--install", PELGO_BUILD_DIR, "--prefix", "/usr"}, &status, {{"DESTDIR", dest.path().string()}});
  ASSERT_EQ(status, 0) << log;
  // No marker: a copy installed by hand is no package manager's.
  EXPECT_EQ(files_under(dest.path()), installed_tree());
  const fs::path usr = dest / "usr";
  for (const char* program : {"pelgomail", "pelgo-mail-host"})
    EXPECT_NE(fs::status(usr / "bin" / program).permissions() & fs::perms::others_exec, fs::perms::none) << program;
  for (int side : icon_sides) {
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    EXPECT_EQ(png_size(slurp(usr / "share/icons/hicolor" / size / "apps" / (id + ".png"))), size);
  }

  const fs::path desktop = usr / "share/applications" / (id + ".desktop");
  EXPECT_EQ(command_output({"desktop-file-validate", desktop.string()}, &status), "");
  EXPECT_EQ(status, 0);
  const std::string entry = slurp(desktop);
  EXPECT_EQ(desktop_value(entry, "Name"), "PelgoWorks Mail");
  EXPECT_EQ(desktop_value(entry, "Categories"), "Network;Email;");
  EXPECT_TRUE(fs::exists(usr / "bin" / desktop_value(entry, "Exec")));
  EXPECT_EQ(desktop_value(entry, "Icon"), id);

  // Not even a pedantic hint.
  const fs::path metainfo = usr / "share/metainfo" / (id + ".metainfo.xml");
  const std::string validation =
      command_output({"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.string()}, &status);
  EXPECT_EQ(status, 0) << validation;
  EXPECT_THAT(findings(validation), ::testing::IsEmpty()) << validation;
  EXPECT_THAT(slurp(metainfo), HasSubstr("<release version=\"0.8.0\" date=\""));
  // The README's first paragraph, whole, as one line.
  const std::string readme = slurp(PELGO_README);
  const auto start = readme.find("\n\n") + 2;
  std::string paragraph = readme.substr(start, readme.find("\n\n", start) - start);
  std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
  EXPECT_THAT(slurp(metainfo), HasSubstr("<p>" + paragraph + "</p>"));
}

TEST(Package, ListsTheTreeAndItsProgramLeavesUpdatesToThePackageManager) {
  // Neither the environment nor this machine may say "managed" already:
  // then only the unpacked package's own marker can.
  pelgo::testing::ScopedEnv variable("PELGOWORKS_PACKAGE_MANAGED", std::nullopt);
  for (const char* marker : {"/usr/share/pelgoworks/package-managed", "/etc/pelgoworks/package-managed"})
    ASSERT_FALSE(fs::exists(marker)) << marker << " on this machine would make the check below prove nothing";

  TempDir out;
  int status = -1;
  const std::string log = command_output(
      {"cpack", "--config", std::string(PELGO_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.path().string()}, &status);
  ASSERT_EQ(status, 0) << log;
  std::vector<fs::path> debs;
  for (const auto& entry : fs::directory_iterator(out.path()))
    if (entry.path().extension() == ".deb") debs.push_back(entry.path());
  ASSERT_EQ(debs.size(), 1u) << log;
  const std::string deb = debs[0].string();

  // dpkg-deb -c: "-rwxr-xr-x root/root 123 2026-01-01 00:00 ./usr/bin/pelgomail"
  std::set<std::string> listed;
  std::istringstream lines(command_output({"dpkg-deb", "-c", deb}, &status));
  ASSERT_EQ(status, 0);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string mode, owner, size, date, time, path;
    words >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode[0] != 'd') listed.insert(path.substr(2));
  }
  auto expected = installed_tree();
  expected.insert("usr/share/pelgoworks/package-managed");
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(command_output({"dpkg-deb", "-f", deb, "Package", "Version"}), "Package: pelgomail\nVersion: 0.8.0\n");
  // Debian's own checks find nothing, not even a pedantic or informational
  // note: the copyright file, the changelog, the manual pages and the
  // programs' hardening included.
  const std::string lint =
      command_output({"lintian", "--pedantic", "--display-info", "--display-experimental", deb}, &status);
  EXPECT_EQ(status, 0) << lint;
  EXPECT_THAT(findings(lint), ::testing::IsEmpty()) << lint;
  EXPECT_THAT(command_output({"dpkg-deb", "-f", deb, "Maintainer"}),
              ::testing::MatchesRegex(".+ <.+@.+>\n"));
  // The dependencies come from what the programs link.
  const std::string depends = command_output({"dpkg-deb", "-f", deb, "Depends"});
  for (const char* library : {"libc6", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libsqlite3-0", "libgmime-3.0-0"})
    EXPECT_THAT(depends, HasSubstr(library));

  TempDir root;
  ASSERT_EQ(run_command({"dpkg", "-x", deb, root.path().string()}), 0);
  pelgo::testing::WindowProgram p((root / "usr/bin/pelgomail").string());
  auto& c = p.client();
  ASSERT_TRUE(pelgo::testing::wait_until(
      [&] { return c.eval("return typeof window.checkForUpdates;").value_or(Json()) == "function"; }, 60s))
      << "the page's update check never loaded";
  auto check = c.eval(
      "const told = [];"
      "const update = await window.checkForUpdates({ interactive: true, report: (kind, detail) => told.push([kind, detail]) });"
      "return { managed: await shell.core.invoke('package_managed', {}), update, told };");
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(*check, Json::parse(R"({"managed": true, "update": null,
      "told": [["managed", "Updates for this copy come from your system's package manager"]]})"));

  // The launcher and the window are one: the window's class is the entry's.
  std::string window;
  ASSERT_EQ(p.x_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Mail$"}, &window), 0);
  window = window.substr(0, window.find('\n'));
  std::string wm_class, icons;
  p.x_tool({"xprop", "-id", window, "WM_CLASS"}, &wm_class);
  const std::string startup = desktop_value(slurp(root / "usr/share/applications" / (id + ".desktop")), "StartupWMClass");
  EXPECT_EQ(wm_class, "WM_CLASS(STRING) = \"" + startup + "\", \"" + startup + "\"\n");
  // And it shows the program's icon at the sizes panels and switchers take
  // (xprop reads no more than 64 KiB of a property unless told).
  p.x_tool({"xprop", "-len", "4000000", "-id", window, "-notype", "_NET_WM_ICON"}, &icons);
  std::vector<std::string> sizes;
  for (std::size_t at = icons.find("Icon ("); at != std::string::npos; at = icons.find("Icon (", at + 1))
    sizes.push_back(icons.substr(at + 6, icons.find(')', at) - at - 6));
  EXPECT_EQ(sizes, (std::vector<std::string>{"16 x 16", "32 x 32", "48 x 48", "64 x 64", "128 x 128", "256 x 256"}));
  (void)c.call("quit");
  EXPECT_EQ(p.process().wait(), 0) << p.output();
}

}  // namespace
