/*
 * Checks the bridge set-up functions, from the ZIP writer up to the whole command, with real files
 * in temporary folders. Archives are compared with known checksums and read back by unzip, zipinfo
 * and python3, so those programs must be on the machine. Tests that look up a profile through HOME
 * point it at a temporary folder first, which keeps them out of the user's own Thunderbird. The
 * steps after registration are tested through place_thunderbird_addon directly, because
 * install_thunderbird_addon ends at the registration error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bridge/setup.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/file_replace.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace pelgo {
namespace {

// Makes the parent folders first, so a test can name a nested path in an empty folder; a file
// already there is truncated and written anew.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A failed read becomes the text "<missing>", so the comparison fails with a readable difference
// rather than on an absent value.
std::string slurp(const fs::path& path) { return read_whole_file(path).value_or("<missing>"); }

// Every entry of the folder tree, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  // Folders are listed as well as files, so an empty folder left behind shows up too. Directory
  // iteration has no set order, hence the sort.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Zip, Crc32OfKnownInputs) {
  // The customary check value for this CRC. The empty input below gives 0 because the initial and
  // final complements cancel out: 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
  EXPECT_EQ(zip_crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(zip_crc32(""), 0u);
  EXPECT_EQ(zip_crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(Zip, NoEntriesIsTheBareEndRecord) {
  const Result<std::string> zip = write_zip({});
  ASSERT_TRUE(zip) << zip.error();
  // The end record is 22 bytes: a 4-byte signature, then 18 bytes of disk numbers, counts,
  // directory size, directory offset and comment length, which are all zero when there are no
  // entries.
  EXPECT_EQ(*zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(Zip, ToolsAcceptThePackage) {
  testing::TempDir dir;
  std::string binary;
  // One of each byte value, NUL and newline included, so a writer that handled the data as text or
  // stopped at a NUL would be caught.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  const std::vector<ZipEntry> entries = {
      {"manifest.json", "{\"name\": \"x\"}\n"}, {"empty.txt", ""}, {"icons/icon-32.png", binary}};
  const Result<std::string> zip = write_zip(entries);
  ASSERT_TRUE(zip) << zip.error();
  write_file(dir / "p.xpi", *zip);

  std::string out;
  EXPECT_EQ(testing::run_command({"unzip", "-t", (dir / "p.xpi").string()}, &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("No errors detected"));

  EXPECT_EQ(testing::run_command({"zipinfo", "-v", (dir / "p.xpi").string()}, &out), 0) << out;
  std::size_t dated = 0, stored = 0;
  // The condition moves `at` to the match and ++at steps past it; without that step the search
  // would find the same text again without end.
  for (std::size_t at = 0; (at = out.find("1980 Jan 1 00:00:00", at)) != std::string::npos; ++at) ++dated;
  // The run of blanks is zipinfo's own column padding and has to match exactly for the count to
  // work.
  for (std::size_t at = 0; (at = out.find("compression method:                             none (stored)", at)) !=
                           std::string::npos;
       ++at)
    ++stored;
  EXPECT_EQ(dated, 3u) << out;
  EXPECT_EQ(stored, 3u) << out;

  // Python's reader checks every CRC and reports the entries as it read them.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, hex(i.CRC), i.file_size, i.compress_size, i.compress_type, i.date_time, len(z.read(i)))\n";
  EXPECT_EQ(testing::run_command({"python3", "-c", script, (dir / "p.xpi").string()}, &out), 0) << out;
  // Stored entries show compression type 0 and equal sizes before and after. manifest.json is 14
  // bytes: 13 characters of JSON and the newline.
  EXPECT_EQ(out,
            "manifest.json 0x21f1a029 14 14 0 (1980, 1, 1, 0, 0, 0) 14\n"
            "empty.txt 0x0 0 0 0 (1980, 1, 1, 0, 0, 0) 0\n"
            "icons/icon-32.png 0x29058c73 256 256 0 (1980, 1, 1, 0, 0, 0) 256\n");
}

TEST(Zip, InputsPastTheFieldsAreRefused) {
  // One more than the 65535 that a 16-bit length field can hold; the 65534-byte name below still
  // fits and is accepted.
  const std::string long_name(65536, 'n');
  EXPECT_EQ(write_zip(std::vector<ZipEntry>{{long_name, "x"}}).error(), zip_too_large_sentence);
  EXPECT_TRUE(write_zip(std::vector<ZipEntry>{{std::string_view(long_name).substr(0, 65534), "x"}}));

  // Only the count can be the cause here: with one-letter names and no data, the local headers
  // take 65536 * 31 bytes, about 2 MB, far below the 32-bit limits.
  const std::vector<ZipEntry> many(65536, ZipEntry{"a", ""});
  EXPECT_EQ(write_zip(many).error(), zip_too_large_sentence);

  // 4 GiB of address space that faults if touched: the refusal must come
  // before any byte is read.
  constexpr std::size_t big = (std::size_t{1} << 32) + 1;
  // PROT_NONE makes a read of the region fault, and MAP_NORESERVE asks for no swap to be set
  // aside, so the size costs address space only.
  void* region = ::mmap(nullptr, big, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(region), big);
  EXPECT_EQ(write_zip(std::vector<ZipEntry>{{"big", huge}}).error(), zip_too_large_sentence);
  // Two entries that fit alone but whose offsets do not.
  const std::string_view half = huge.substr(0, std::size_t{1} << 31);
  // Each local header takes 30 bytes plus the 1-byte name, so b would start at 2^31 + 31, which
  // fits, but the central directory would start at 2^32 + 62, which does not.
  EXPECT_EQ(write_zip(std::vector<ZipEntry>{{"a", half}, {"b", half}}).error(), zip_too_large_sentence);
  ::munmap(region, big);
}

TEST(ProfilesIni, ParsingRules) {
  const std::vector<IniSection> s =
      parse_ini("ignored=before\r\n[General]\r\n  StartWithLastProfile = 1  \r\n;Path=x\r\nno pair\r\n"
                "[ Profile0]\r\n[]\r\nk=a=b\r\nk=second\r\n[General]\r\nlast=line");
  // The two [General] sections stay separate, and the pair ahead of the first header belongs to no
  // section and is dropped.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].name, "General");
  // With no comment syntax, ";Path" is an ordinary key. The line "no pair" has no "=" and adds
  // nothing.
  EXPECT_EQ(s[0].pairs, (std::map<std::string, std::string>{{"StartWithLastProfile", "1"}, {";Path", "x"}}));
  // Text inside the brackets is kept untrimmed, so this name begins with a blank and
  // profile_sections passes it over below.
  EXPECT_EQ(s[1].name, " Profile0");
  EXPECT_EQ(s[2].name, "");
  // The first "=" ends the key, so "k=a=b" sets k to "a=b"; the later "k=second" then replaces it.
  EXPECT_EQ(s[2].pairs, (std::map<std::string, std::string>{{"k", "second"}}));
  EXPECT_EQ(s[3].pairs.at("last"), "line");
  EXPECT_TRUE(profile_sections(s).empty());
  // The match is by prefix, so "Profiles" counts along with "Profile1".
  EXPECT_EQ(profile_sections(parse_ini("[Profile1]\n[Install]\n[Profiles]\n")).size(), 2u);
}

TEST(ProfilesIni, ChoosingTheDefaultProfile) {
  struct Case {
    const char* name;
    std::string ini;
    // Only an Install section's folder has to exist to be chosen. A Profile's Path is answered
    // unchecked, which is why many cases make no folder.
    std::vector<std::string> folders;  // made under the Thunderbird folder
    std::optional<std::string> answer;  // joined to the Thunderbird folder unless as_written
    bool as_written = false;
  };
  // The fallback for the Install cases: an answer of p/other means the Install section was passed
  // over in favour of Default=1.
  const std::string other = "[Profile0]\nName=other\nIsRelative=1\nPath=p/other\nDefault=1\n";
  // In "install without Default", InstallY names an existing folder and still loses: only the
  // first Install section is consulted, and when it yields nothing the profiles decide.
  const Case cases[] = {
      {"install beats Default=1", "[Install4F96D1932A9F858E]\nDefault=p/used\nLocked=1\n\n" + other,
       {"p/used", "p/other"}, "p/used"},
      {"install after the profiles", other + "[InstallX]\nDefault=p/used\n", {"p/used"}, "p/used"},
      {"install folder missing", "[InstallX]\nDefault=p/gone\n" + other, {}, "p/other"},
      {"install without pairs", "[InstallX]\n" + other, {}, "p/other"},
      {"install without Default", "[InstallX]\nLocked=1\n[InstallY]\nDefault=p/used\n" + other, {"p/used"},
       "p/other"},
      {"default trimmed", "[Profile0]\nPath=a\n[Profile1]\nPath=b\n  Default =  1 \n", {}, "b"},
      {"true is not 1", "[Profile0]\nPath=a\n[Profile1]\nPath=b\nDefault=true\n", {}, "a"},
      {"no default: first", "[Profile0]\nPath=a\n[Profile1]\nPath=b\n", {}, "a"},
      {"IsRelative 0 as written", "[Profile0]\nIsRelative=0\nPath=rel/x\n", {}, "rel/x", true},
      {"IsRelative 0 absolute", "[Profile0]\nIsRelative=0\nPath=/abs/x\n", {}, "/abs/x", true},
      {"IsRelative other", "[Profile0]\nIsRelative=yes\nPath=x\n", {}, "x"},
      {"lower-case path", "[Profile0]\npath=x\n", {}, std::nullopt},
      {"blank inside bracket", "[ Profile0]\nPath=x\n", {}, std::nullopt},
      {"no profile", "[General]\nStartWithLastProfile=1\n", {}, std::nullopt},
      {"CRLF, no final newline", "[Profile0]\r\nPath=a\r\n[Profile1]\r\nPath=b\r\nDefault=1", {}, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_file(dir / "profiles.ini", c.ini);
    for (const auto& f : c.folders) fs::create_directories(dir / f);
    std::optional<fs::path> expected;
    // A relative answer is joined to this round's temporary folder, so "b" is expected as <dir>/b,
    // while the IsRelative=0 cases expect the Path unjoined, even the relative "rel/x".
    if (c.answer) expected = c.as_written ? fs::path(*c.answer) : dir.path() / *c.answer;
    EXPECT_EQ(read_profiles_ini(dir.path()), expected);
  }
}

TEST(ProfilesIni, UnreadableFilesGiveNone) {
  testing::TempDir dir;
  EXPECT_EQ(read_profiles_ini(dir.path()), std::nullopt);  // missing
  // In UTF-8 the byte E9 must be followed by continuation bytes, and here a newline follows.
  // Path=a would otherwise be a usable answer, so none shows that the whole file is refused.
  write_file(dir / "profiles.ini", "[Profile0]\nName=caf\xe9\nPath=a\n");
  EXPECT_EQ(read_profiles_ini(dir.path()), std::nullopt);  // Latin-1, not UTF-8
  fs::remove(dir / "profiles.ini");
  // A folder under the file's name: it exists, but it cannot be read as a file.
  fs::create_directory(dir / "profiles.ini");
  EXPECT_EQ(read_profiles_ini(dir.path()), std::nullopt);

  // An absolute Install folder is taken as written.
  testing::TempDir abs;
  write_file(abs / "profiles.ini", "[InstallX]\nDefault=" + (abs / "elsewhere").string() + "\n");
  // Needed because an Install folder that does not exist is passed over.
  fs::create_directory(abs / "elsewhere");
  EXPECT_EQ(read_profiles_ini(abs.path()), abs / "elsewhere");
}

TEST(ProfilesIni, FoundUnderHome) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(find_thunderbird_profile(), std::nullopt);
  // The folder x.default is not made, yet it is the answer: the lookup reports what profiles.ini
  // names, not what is on disk.
  write_file(home / ".thunderbird/profiles.ini", "[Profile0]\nPath=x.default\n");
  EXPECT_EQ(find_thunderbird_profile(), home / ".thunderbird/x.default");
  env.set(std::nullopt);
  EXPECT_EQ(find_thunderbird_profile(), std::nullopt);
  // An empty HOME counts the same as an unset one.
  env.set("");
  EXPECT_EQ(find_thunderbird_profile(), std::nullopt);
}

TEST(InstallAddon, WritesThePackageAndTellsTheLockState) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::optional<std::string> link;  // a dangling "lock" symlink
    bool running;
  };
  // Either parent.lock or an entry named "lock" means running; .parentlock alone does not.
  const Case cases[] = {
      {"no lock", {}, std::nullopt, false},
      {"parent.lock", {"parent.lock"}, std::nullopt, true},
      {"dangling lock link", {}, "127.0.1.1:+4242", true},
      {"only .parentlock", {".parentlock"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir profile;
    for (const auto& f : c.files) write_file(profile / f, "");
    // The link's target does not exist, so a check that follows links would report no lock; the
    // link itself has to be looked at.
    if (c.link) fs::create_symlink(*c.link, profile / "lock");
    const Result<bool> running = install_addon(profile.path(), "package one");
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(*running, c.running);
    // The test makes no extensions folder, so this also shows that install_addon creates it.
    EXPECT_EQ(slurp(profile / "extensions/pelgomail@pelgoworks.com.xpi"), "package one");
    // A second run replaces the package, and leaves no temporary file.
    ASSERT_TRUE(install_addon(profile.path(), "package two"));
    EXPECT_EQ(slurp(profile / "extensions/pelgomail@pelgoworks.com.xpi"), "package two");
    EXPECT_EQ(tree(profile / "extensions"), std::vector<std::string>{"pelgomail@pelgoworks.com.xpi"});
  }
}

TEST(InstallAddon, FailuresKeepTheSystemsWords) {
  testing::TempDir dir;
  write_file(dir / "profile-is-a-file", "");
  // A folder cannot be made beneath a plain file, so the failure comes at the extensions folder,
  // before any package is written.
  EXPECT_EQ(install_addon(dir / "profile-is-a-file", "p").error(),
            "Could not open Thunderbird's add-on folder: Not a directory");

  // A folder that is not empty stands at the package's own name, so the final rename cannot
  // replace it.
  fs::create_directories(dir / "p/extensions/pelgomail@pelgoworks.com.xpi/inner");
  EXPECT_THAT(install_addon(dir / "p", "p").error(),
              StartsWith("Could not put the add-on in Thunderbird: "));
  // After the failed rename the blocking folder is intact and no temporary file remains.
  EXPECT_EQ(tree(dir / "p/extensions"), (std::vector<std::string>{"pelgomail@pelgoworks.com.xpi",
                                                                  "pelgomail@pelgoworks.com.xpi/inner"}));
}

TEST(BridgeSetup, TheAddonTravelsWhole) {
  const std::vector<std::string> names = {"manifest.json", "background.js", "icons/icon-32.png", "icons/icon-48.png",
                                          "icons/icon-96.png"};
  const std::span<const ZipEntry> files = thunderbird_addon_files();
  // The loop indexes `files` by the positions in `names`, so a difference in size has to end the
  // test here.
  ASSERT_EQ(files.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(files[i].first, names[i]);
    // Compares the embedded bytes with the source files; the build must define PELGO_ADDON_DIR as
    // their folder.
    EXPECT_EQ(files[i].second, slurp(fs::path(PELGO_ADDON_DIR) / names[i]));
  }
}

TEST(BridgeSetup, ManifestKeysAndValues) {
  // Comparing the whole compact text checks the ascending key order along with the values.
  EXPECT_EQ(json_compact(native_host_manifest("/opt/pelgo/pelgo-mail-host")),
            "{\"allowed_extensions\":[\"pelgomail@pelgoworks.com\"],\"description\":\"PelgoMail's bridge to "
            "Thunderbird\",\"name\":\"com.pelgoworks.mail\",\"path\":\"/opt/pelgo/pelgo-mail-host\",\"type\":"
            "\"stdio\"}");
}

TEST(BridgeSetup, TheCommandStopsAtRegistration) {
  testing::TempDir dir, home;
  testing::ScopedEnv env("HOME", home.path().string());
  const fs::path program = dir / "pelgomail";
  write_file(program, "");
  const Result<fs::path> data = dir / "data";

  EXPECT_EQ(install_thunderbird_addon(program, dir / "Downloads", data).error(),
            "The bridge program is missing; it should be at " + (dir / "pelgo-mail-host").string() + ".");
  EXPECT_EQ(bridge_program_path(program).error(),
            "The bridge program is missing; it should be at " + (dir / "pelgo-mail-host").string() + ".");
  // When the program's own path is unknown, its error reaches the user unchanged, with no sentence
  // around it.
  EXPECT_EQ(install_thunderbird_addon(fail("No such file or directory"), std::nullopt, data).error(),
            "No such file or directory");

  for (const bool as_folder : {true, false}) {
    SCOPED_TRACE(as_folder ? "a folder" : "a file");
    if (as_folder) fs::create_directory(dir / "pelgo-mail-host");
    else write_file(dir / "pelgo-mail-host", "#!/bin/sh\n");
    EXPECT_EQ(bridge_program_path(program), dir / "pelgo-mail-host");
    EXPECT_EQ(install_thunderbird_addon(program, dir / "Downloads", data).error(),
              "Registering the Thunderbird bridge is not done yet on linux.");
    // Clears the name for the next round, and leaves only pelgomail for the listing after the
    // loop.
    fs::remove(dir / "pelgo-mail-host");
  }
  // Nothing appeared under HOME, and neither Downloads nor data was made: the command stops before
  // it packs or places anything.
  EXPECT_TRUE(tree(home.path()).empty());
  EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"pelgomail"});
  // This is the test executable's own file name, so renaming the build target means changing it
  // here.
  EXPECT_EQ(running_program_path().value().filename(), "bridge_test");
}

TEST(BridgeSetup, StepsAfterRegistration) {
  testing::TempDir dir, home;
  testing::ScopedEnv env("HOME", home.path().string());
  const std::vector<ZipEntry> files = {{"manifest.json", "{}"}, {"background.js", "//"}};
  // write_zip gives the same bytes for the same entries, its date being fixed, so written packages
  // can be compared with this one whole.
  const std::string package = write_zip(files).value();
  const fs::path downloads = dir / "Downloads";
  const Result<fs::path> data = dir / "data";

  // No profile: Downloads, else the data folder, else the resolver's words.
  EXPECT_EQ(place_thunderbird_addon(files, downloads, data).value(),
            "Thunderbird's profile was not found, so the add-on is saved at " +
                (downloads / "pelgomail-thunderbird.xpi").string() +
                ". In Thunderbird, open Add-ons and Themes, choose Install Add-on From File, and pick it.");
  EXPECT_EQ(slurp(downloads / "pelgomail-thunderbird.xpi"), package);
  // Different contents, so the next comparison proves that the saved package was replaced and not
  // left as it was.
  const std::vector<ZipEntry> changed = {{"manifest.json", "{\"v\": 2}"}};
  ASSERT_TRUE(place_thunderbird_addon(changed, downloads, data));
  EXPECT_EQ(slurp(downloads / "pelgomail-thunderbird.xpi"), write_zip(changed).value());
  EXPECT_EQ(tree(downloads), std::vector<std::string>{"pelgomail-thunderbird.xpi"});

  EXPECT_THAT(place_thunderbird_addon(files, std::nullopt, data).value(),
              HasSubstr("saved at " + (dir / "data/pelgomail-thunderbird.xpi").string() + ". In Thunderbird"));
  EXPECT_EQ(slurp(dir / "data/pelgomail-thunderbird.xpi"), package);
  EXPECT_EQ(place_thunderbird_addon(files, std::nullopt, fail("HOME is not set")).error(), "HOME is not set");

  write_file(dir / "file", "");
  // Failing to make the folder gives the system's bare text, while failing to write the package
  // into it, as below, puts "Could not save the add-on: " in front.
  EXPECT_EQ(place_thunderbird_addon(files, dir / "file/sub", data).error(), "Not a directory");
  fs::create_directories(dir / "blocked/pelgomail-thunderbird.xpi/x");
  EXPECT_THAT(place_thunderbird_addon(files, dir / "blocked", data).error(), StartsWith("Could not save the add-on: "));

  // A profile: the install sentences by lock state.
  write_file(home / ".thunderbird/profiles.ini", "[Profile0]\nPath=abc.default\nDefault=1\n");
  // From here on a profile is found, so `downloads` is passed but not used. The profile folder
  // does not exist yet; the install makes it along with extensions.
  const fs::path profile = home / ".thunderbird/abc.default";
  const std::string menu =
      "Thunderbird's menu button (\xe2\x98\xb0, top right) shows a dot: open the menu and turn on PelgoMail.";
  EXPECT_EQ(place_thunderbird_addon(files, downloads, data).value(),
            "The PelgoMail add-on is in Thunderbird. Open Thunderbird. " + menu);
  EXPECT_EQ(slurp(profile / "extensions/pelgomail@pelgoworks.com.xpi"), package);
  fs::create_symlink("127.0.0.1:+1", profile / "lock");
  EXPECT_EQ(place_thunderbird_addon(files, downloads, data).value(),
            "The PelgoMail add-on is in Thunderbird. Close Thunderbird and open it again. " + menu);
  fs::remove(profile / "lock");
  // profiles.ini still names this path, now a plain file. A failed install is reported as an error
  // and does not fall back to Downloads.
  fs::remove_all(profile);
  write_file(profile, "");
  EXPECT_THAT(place_thunderbird_addon(files, downloads, data).error(),
              StartsWith("Could not open Thunderbird's add-on folder: "));
}

}  // namespace
}  // namespace pelgo
