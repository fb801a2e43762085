/*
 * Exercises the updater end to end: real minisign keys, real archives and a loopback HTTPS server
 * stand behind a temporary program folder holding two old files. A test places an archive or a
 * manifest in the server's folder, signs it, then runs the check or the install and compares the
 * outcome, the exact error text and the folder's content. The server and its keys are shared by
 * the suite while the program folder is made anew for each test, so tests use archive names of
 * their own and rewrite the manifest before a check reads it.
 */
#include "update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "update/update_testing.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace pelgo {
namespace {

using testing::listing;
using testing::make_archive;
using testing::slurp;

// Keys, the HTTPS update server and a program folder holding the old files.
class Updater : public ::testing::Test {
 protected:
  // Generating two key pairs and starting the server is slow, so it happens once for the suite. If
  // the constructor throws, server_ stays null.
  static void SetUpTestSuite() { server_ = new testing::UpdateTestServer(PELGO_UPDATE_SERVER); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Replacing the optional deletes the previous folder, so a test may call this again midway to
  // get the old files back. The host file keeps its default mode while the program gets 0755,
  // which lets the install test see the mode being set on the host.
  void SetUp() override {
    program_dir_.emplace();
    testing::write_test_file(program_dir_->path() / "pelgomail", "old program");
    testing::write_test_file(program_dir_->path() / "pelgo-mail-host", "old host");
    fs::permissions(program_dir_->path() / "pelgomail", fs::perms(0755));
  }

  static fs::path www() { return server_->www(); }
  static std::string base() { return server_->base(); }

  // Takes the program path from the current folder, so it must be called again after a repeated
  // SetUp(); a config made earlier would name a deleted folder.
  UpdaterConfig config() const {
    UpdaterConfig c{.endpoints = {base() + "/manifest/{{target}}/{{arch}}/{{current_version}}"},
                    .pubkey = server_->pubkey(),
                    .program = program_dir_->path() / "pelgomail",
                    .current_version = "0.8.0"};
    c.check_limits.total = 10s;
    c.download_limits.total = 30s;
    // Far below the 30 s total, so a silent server is reported as a stall and not as a timeout,
    // and the stalled cases cost about a second each.
    c.download_limits.stall = 1s;
    return c;
  }

  static std::string sign(const std::string& name, const std::string& key = "key", bool legacy = false) {
    return server_->sign(name, key, legacy);
  }

  // A good release archive in www/NAME, signed.
  static AvailableUpdate release(const std::string& name, const std::string& route = "files") {
    // The archive must be written before it is signed, since the signature covers its bytes. The
    // route picks how the server delivers the same file, for example with or without its length.
    make_archive(www() / name, {"file:pelgomail:new program", "file:pelgo-mail-host:new host"});
    return AvailableUpdate{.version = "0.9.0", .url = base() + "/" + route + "/" + name, .signature = sign(name)};
  }

  // The exact listing also catches a temporary file left behind by a failed install. It is sorted
  // by byte, and '-' comes before 'm', hence the host first.
  void expect_old_files() const {
    EXPECT_EQ(slurp(program_dir_->path() / "pelgomail"), "old program");
    EXPECT_EQ(slurp(program_dir_->path() / "pelgo-mail-host"), "old host");
    EXPECT_EQ(listing(program_dir_->path()), (std::vector<std::string>{"pelgo-mail-host", "pelgomail"}));
  }

  static inline testing::UpdateTestServer* server_ = nullptr;
  std::optional<testing::TempDir> program_dir_;
};

TEST(UpdateVersions, OnlyAStrictlyNewerVersionIsAnUpdate) {
  struct Case {
    const char *candidate, *current;
    bool newer;
  };
  // The rows follow semantic version precedence. Fields compare as numbers, so 0.8.10 beats 0.8.9
  // although it sorts lower as text. A pre-release ranks below its release, a longer pre-release
  // beats its own prefix, a word beats a number (alpha.beta over alpha.1), and build metadata
  // counts for nothing. A leading "v" or a missing third field does not parse, which gives false.
  const Case cases[] = {
      {"0.9.0", "0.8.0", true},          {"0.8.0", "0.8.0", false},
      {"0.7.9", "0.8.0", false},         {"1.0.0", "0.99.99", true},
      {"0.8.10", "0.8.9", true},         {"nonsense", "0.8.0", false},
      {"v0.9.0", "0.8.0", false},        {"0.9", "0.8.0", false},
      {"0.9.0", "garbage", false},       {"0.8.0-rc.1", "0.8.0", false},
      {"0.8.0", "0.8.0-rc.1", true},     {"0.9.0-beta", "0.8.0", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true}, {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-beta.11", "1.0.0-beta.2", true}, {"1.0.0-rc.1", "1.0.0-beta.11", true},
      {"0.8.0+build.5", "0.8.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " over " + c.current);
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer);
  }
}

TEST(UpdateEvents, TheirJsonForThePage) {
  using Kind = DownloadEvent::Kind;
  EXPECT_EQ(json_compact(download_event_json({.kind = Kind::started, .content_length = 42})),
            R"({"data":{"contentLength":42},"event":"Started"})");
  // An unknown length leaves the key out, so the page sees an empty object and not a null or a
  // zero.
  EXPECT_EQ(json_compact(download_event_json({.kind = Kind::started})), R"({"data":{},"event":"Started"})");
  EXPECT_EQ(json_compact(download_event_json({.kind = Kind::progress, .chunk_length = 7})),
            R"({"data":{"chunkLength":7},"event":"Progress"})");
  EXPECT_EQ(json_compact(download_event_json({.kind = Kind::finished})), R"({"data":{},"event":"Finished"})");
}

TEST_F(Updater, CheckReadsTheServersAnswer) {
  const std::string update = R"({"version":"0.9.0","notes":"Faster.","pub_date":"2026-12-01T10:00:00Z",)"
                             R"("url":"https://example.invalid/a.tar.gz","signature":"untrusted comment: x"})";
  testing::write_test_file(www() / "manifest", update);
  // Clears the request log so that the exact comparison below sees this one check. Removing a file
  // that does not exist is no error here.
  fs::remove(www() / "requests");
  const auto found = check_for_update(config());
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.9.0");
  EXPECT_EQ((*found)->notes, "Faster.");
  EXPECT_EQ((*found)->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ((*found)->url, "https://example.invalid/a.tar.gz");
  EXPECT_EQ((*found)->signature, "untrusted comment: x");
  // Shows the three placeholders of the endpoint filled in from the config: its default target and
  // arch, then the current version.
  EXPECT_EQ(slurp(www() / "requests"), "/manifest/linux/x86_64/0.8.0\n");

  struct Case {
    const char* name;
    std::string manifest;
    std::string endpoint;               // empty: the manifest route
    std::optional<std::string> error;   // none: no update
  };
  // A version that is equal, older or unparsable is a normal "no update", while an answer without
  // the needed fields is an error. The rows with an endpoint of their own leave the manifest
  // empty.
  const Case cases[] = {
      {"204", "204", "", std::nullopt},
      {"same version", R"({"version":"0.8.0","url":"https://x/a","signature":"s"})", "", std::nullopt},
      {"older", R"({"version":"0.7.9","url":"https://x/a","signature":"s"})", "", std::nullopt},
      {"unparsable version", R"({"version":"soon","url":"https://x/a","signature":"s"})", "", std::nullopt},
      {"not JSON", "<html>oops</html>", "", "The update server's answer is not an update description."},
      {"no signature", R"({"version":"0.9.0","url":"https://x/a"})", "",
       "The update server's answer is not an update description."},
      {"500", "", base() + "/status/500", "The update server answered with status 500."},
      {"redirect", "", base() + "/redirect/manifest", "The update server answered with status 302."},
      {"http", "", "http://127.0.0.1:" + std::to_string(server_->port()) + "/manifest/x",
       "The update address http://127.0.0.1:" + std::to_string(server_->port()) + "/manifest/x does not use https."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty manifest leaves the previous row's file in place, which does not matter to those
    // rows because their endpoint decides the answer.
    if (!c.manifest.empty()) testing::write_test_file(www() / "manifest", c.manifest);
    UpdaterConfig cfg = config();
    if (!c.endpoint.empty()) cfg.endpoints = {c.endpoint};
    const auto answer = check_for_update(cfg);
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      // Two layers are checked: the call succeeded, and the optional inside it is empty.
      EXPECT_FALSE(answer->has_value());
    }
  }
  UpdaterConfig closed = config();
  // Nothing is expected to listen on a port just found free, so the connection fails. The rest of
  // the message comes from the HTTP layer, so its start alone is compared.
  closed.endpoints = {"https://127.0.0.1:" + std::to_string(testing::free_port()) + "/x"};
  EXPECT_THAT(check_for_update(closed).error(), StartsWith("Could not reach the update server: "));
}

TEST_F(Updater, InstallsASignedRelease) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // The first pass installs the new files, so the second needs a fresh folder with the old ones.
    SetUp();
    AvailableUpdate update = release("good.tar.gz");
    // release() has already signed in the prehashed form; signing the same archive again replaces
    // that signature with the legacy one.
    if (legacy) update.signature = sign("good.tar.gz", "key", true);
    std::vector<DownloadEvent> events;
    const Status done = download_and_install(config(), update, [&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_TRUE(done) << done.error();

    const std::uint64_t size = fs::file_size(www() / "good.tar.gz");
    // One started, at least one progress and one finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::started);
    EXPECT_EQ(events.front().content_length, size);
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::finished);
    std::uint64_t sum = 0;
    // Walks the events between the first and the last. Their chunk lengths must add up to the
    // file's size, so no byte goes unreported or is counted twice.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, DownloadEvent::Kind::progress);
      sum += events[i].chunk_length;
    }
    EXPECT_EQ(sum, size);

    EXPECT_EQ(slurp(program_dir_->path() / "pelgomail"), "new program");
    EXPECT_EQ(slurp(program_dir_->path() / "pelgo-mail-host"), "new host");
    // make_archive() packs these members with mode 0644, so 0755 here proves that the installer
    // sets the mode itself and does not take it from the archive.
    for (const char* name : {"pelgomail", "pelgo-mail-host"})
      EXPECT_EQ(fs::status(program_dir_->path() / name).permissions(), fs::perms(0755)) << name;
    EXPECT_EQ(listing(program_dir_->path()), (std::vector<std::string>{"pelgo-mail-host", "pelgomail"}));
  }
}

TEST_F(Updater, AnUnknownLengthStartsWithoutOne) {
  // The archive and its signature are as good as in the ordinary case; the route alone differs,
  // and the install must still succeed.
  const AvailableUpdate update = release("nolength.tar.gz", "nolength");
  std::vector<DownloadEvent> events;
  ASSERT_TRUE(download_and_install(config(), update, [&](const DownloadEvent& e) { events.push_back(e); }));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, DownloadEvent::Kind::started);
  EXPECT_EQ(events.front().content_length, std::nullopt);
  EXPECT_EQ(json_compact(download_event_json(events.front())), R"({"data":{},"event":"Started"})");
  EXPECT_EQ(slurp(program_dir_->path() / "pelgomail"), "new program");
}

TEST_F(Updater, RefusesAnythingNotSignedAndWhole) {
  const AvailableUpdate good = release("base.tar.gz");
  // The same bytes with one flipped.
  std::string flipped = slurp(www() / "base.tar.gz");
  // Flips the lowest bit of the middle byte. The size stays the same, so the signature has to
  // catch the change.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  testing::write_test_file(www() / "flipped.tar.gz", flipped);

  std::string edited = good.signature;
  // The trusted comment is "release base.tar.gz"; its first 12 characters are swapped for 12
  // others. The file's own signature still holds, so the global signature is what must refuse
  // this.
  edited.replace(edited.find("release base"), 12, "release evil");

  // Signs a bad archive with the accepted key, so the signature check passes and the refusal has
  // to come from the look at the entries.
  const auto signed_archive = [&](const std::string& name, const std::vector<std::string>& members) {
    make_archive(www() / name, members);
    return AvailableUpdate{.version = "0.9.0", .url = base() + "/files/" + name, .signature = sign(name)};
  };
  const auto with = [&](std::string url, std::string signature) {
    return AvailableUpdate{.version = "0.9.0", .url = std::move(url), .signature = std::move(signature)};
  };
  // A well-formed archive with a valid signature, but by the second key pair, which the config
  // does not name.
  make_archive(www() / "other.tar.gz", {"file:pelgomail:new program", "file:pelgo-mail-host:new host"});
  const std::string by_other = sign("other.tar.gz", "other");

  struct Case {
    const char* name;
    AvailableUpdate update;
    std::string error;
  };
  // The archives are made and signed while this table is built, before the first row runs, so each
  // needs a distinct name. The rows cover the signature, the transfer and the archive's entries in
  // turn; "twice" shows that even an expected name is refused the second time.
  const Case cases[] = {
      {"flipped byte", with(base() + "/files/flipped.tar.gz", good.signature),
       "The update's signature does not match its file."},
      {"another key", with(base() + "/files/other.tar.gz", by_other), "The update is signed by another key."},
      {"edited trusted comment", with(good.url, edited),
       "The update's trusted comment does not match its signature."},
      {"not a signature", with(good.url, "hello"), "The update's signature cannot be read."},
      {"truncated", with(base() + "/truncated/base.tar.gz", good.signature), "The update could not be downloaded: "},
      {"stalled", with(base() + "/stall/base.tar.gz", good.signature),
       "The update's download stalled and was stopped."},
      {"http", with("http://127.0.0.1:" + std::to_string(server_->port()) + "/files/base.tar.gz", good.signature),
       "The update address http://127.0.0.1:" + std::to_string(server_->port()) + "/files/base.tar.gz does not use https."},
      {"redirect", with(base() + "/redirect/base.tar.gz", good.signature),
       "The update's download answered with status 302."},
      {"500", with(base() + "/status/500", good.signature), "The update's download answered with status 500."},
      {"../ name",
       signed_archive("dotdot.tar.gz", {"file:../pelgomail:evil", "file:pelgomail:new", "file:pelgo-mail-host:new"}),
       "The update's archive holds an unexpected entry: ../pelgomail"},
      {"symlink", signed_archive("link.tar.gz", {"symlink:pelgomail:/bin/sh", "file:pelgo-mail-host:new"}),
       "The update's archive holds an unexpected entry: pelgomail"},
      {"missing file", signed_archive("missing.tar.gz", {"file:pelgomail:new"}),
       "The update's archive lacks pelgo-mail-host."},
      {"third file",
       signed_archive("third.tar.gz", {"file:pelgomail:new", "file:pelgo-mail-host:new", "file:README:hi"}),
       "The update's archive holds an unexpected entry: README"},
      {"twice", signed_archive("twice.tar.gz", {"file:pelgomail:a", "file:pelgomail:b", "file:pelgo-mail-host:c"}),
       "The update's archive holds an unexpected entry: pelgomail"},
      {"folder", signed_archive("folder.tar.gz", {"dir:pelgomail", "file:pelgo-mail-host:c"}),
       "The update's archive holds an unexpected entry: pelgomail"},
      {"empty archive", signed_archive("bare.tar.gz", {}), "The update's archive lacks pelgomail."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty callback is deliberate input: calling an empty std::function throws, so the
    // installer has to test it first.
    const Status done = download_and_install(config(), c.update, {});
    ASSERT_FALSE(done);
    // Compares the start because the "truncated" row ends in text from the HTTP layer.
    EXPECT_THAT(done.error(), StartsWith(c.error));
    expect_old_files();
  }
}

TEST_F(Updater, AFolderThatCannotBeWrittenKeepsTheOldFiles) {
  const AvailableUpdate update = release("ro.tar.gz");
  const fs::path folder = program_dir_->path();
  fs::permissions(folder, fs::perms(0555));
  // The superuser writes through modes; an immutable folder stops it too.
  const bool root = ::geteuid() == 0;
  // Runs chattr for the superuser alone. Where it fails, the mode is put back before skipping, so
  // the folder can be deleted.
  if (root && testing::run_command({"chattr", "+i", folder.string()}) != 0) {
    fs::permissions(folder, fs::perms(0755));
    GTEST_SKIP() << "this file system cannot make a folder immutable";
  }
  const Status done = download_and_install(config(), update, {});
  // The immutable flag goes first, since the mode cannot be changed while it is set. Both are
  // undone before the assertions, because a failing ASSERT returns at once and would leave a
  // folder that cannot be removed.
  if (root) testing::run_command({"chattr", "-i", folder.string()});
  fs::permissions(folder, fs::perms(0755));
  ASSERT_FALSE(done);
  // The mode bits give the first message, the immutable flag the second.
  EXPECT_THAT(done.error(), ::testing::AnyOf("Could not write in the program's folder: Permission denied",
                                             "Could not write in the program's folder: Operation not permitted"));
  expect_old_files();
}

TEST_F(Updater, TheSessionInstallsOnlyWhatItsCheckFoundAndOneAtATime) {
  const AvailableUpdate good = release("session.tar.gz");
  // Rewrites the single manifest with another address but the same signature, so the next check
  // finds the same release by a different route.
  const auto manifest = [&](const std::string& url) {
    testing::write_test_file(www() / "manifest", json_compact(Json{{"version", "0.9.0"},
                                                                   {"notes", "Faster."},
                                                                   {"pub_date", "2026-12-01T10:00:00Z"},
                                                                   {"url", url},
                                                                   {"signature", good.signature}}));
  };
  UpdaterSession session(config());
  manifest(good.url);
  const Result<Json> found = session.check();
  ASSERT_TRUE(found) << found.error();
  // The first find gets number 1. The address and the signature are absent from what the page
  // receives.
  EXPECT_EQ(json_compact(*found),
            R"({"body":"Faster.","currentVersion":"0.8.0","date":"2026-12-01T10:00:00Z","rid":1,"version":"0.9.0"})");
  // 7 was never handed out, so it is refused without a download.
  EXPECT_EQ(session.download_and_install(7, {}).error(), "That update is no longer known; check for updates again.");

  // A second install while the first is under way is refused, not run beside it.
  manifest(base() + "/stall/session.tar.gz");
  const Result<Json> stalling = session.check();
  ASSERT_TRUE(stalling) << stalling.error();
  std::promise<void> started;
  std::thread first([&] {
    bool told = false;
    const Status done = session.download_and_install(stalling->at("rid").get<std::uint64_t>(), [&](const DownloadEvent&) {
      // The callback may run several times, but setting a promise twice throws. The exchange
      // returns false the first time and true from then on, so the promise is set once.
      if (!std::exchange(told, true)) started.set_value();
    });
    EXPECT_EQ(done.error(), "The update's download stalled and was stopped.");
  });
  // Waits for the first event, so the other install is certainly under way when the next call is
  // made.
  started.get_future().wait();
  // Number 1 is still known from the first check, so this refusal can come only from the install
  // in progress.
  EXPECT_EQ(session.download_and_install(1, {}).error(), "An update is already being installed.");
  first.join();
  expect_old_files();

  // A later check and a failed install leave number 1 usable, and the end of that failed install
  // lets a new one start.
  ASSERT_TRUE(session.download_and_install(1, {}));
  EXPECT_EQ(slurp(program_dir_->path() / "pelgomail"), "new program");

  // Brings the old files back, and must come before config() so that the second session gets the
  // new folder.
  SetUp();
  UpdaterSession closing(config());
  manifest(good.url);
  ASSERT_TRUE(closing.check());
  // Cancelling before the download begins still counts: the request is remembered, and the install
  // that follows stops with the closing message. Numbers start at 1 again in each session.
  closing.cancel();
  EXPECT_EQ(closing.download_and_install(1, {}).error(),
            "The update's download was stopped because the program is closing.");
  expect_old_files();
}

TEST(UpdateRelaunch, StartsTheProgramWithThisEnvironment) {
  testing::TempDir dir;
  const fs::path script = dir / "program";
  // The script writes its own path, its first argument and the marker variable beside itself,
  // which shows what the new process was given.
  testing::write_test_file(script, "#!/bin/sh\necho \"$0 $1 $PELGO_RELAUNCH_MARK\" > \"$(dirname \"$0\")/ran\"\n");
  fs::permissions(script, fs::perms(0755));
  ::setenv("PELGO_RELAUNCH_MARK", "kept", 1);
  // The first element is argv[0], so "--flag" arrives as $1.
  const std::vector<std::string> args = {script.string(), "--flag"};
  ASSERT_TRUE(relaunch_program(script, args));
  ::unsetenv("PELGO_RELAUNCH_MARK");
  // The relaunch does not wait for the child, so the test polls. The shell creates the file before
  // echo fills it, hence the wait for the closing newline and not for mere existence.
  ASSERT_TRUE(testing::wait_until([&] { return slurp(dir / "ran").ends_with("\n"); }, 10s));
  EXPECT_EQ(slurp(dir / "ran"), script.string() + " --flag kept\n");
  EXPECT_THAT(relaunch_program(dir / "absent", args).error(),
              HasSubstr("Could not start the new version: No such file or directory"));

  EXPECT_TRUE(check_relaunch(script));
  EXPECT_EQ(check_relaunch(dir / "absent").error(), "Could not start the new version: No such file or directory");
  // A folder exists and may carry execute bits, so it needs the separate test for a regular file
  // and gets its own message.
  EXPECT_EQ(check_relaunch(dir.path()).error(),
            "Could not start the new version: " + dir.path().string() + " is not a program file.");
}

}  // namespace
}  // namespace pelgo
