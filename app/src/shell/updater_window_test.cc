// The self-updater in the real window: the page checks, downloads with
// progress, installs into the program's own folder and restarts into the
// new program, against an HTTPS update server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/window_program.h"
#include "update/update_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelgo::Json;
using pelgo::testing::listing;
using pelgo::testing::slurp;
using pelgo::testing::WindowProgram;

// Takes down whatever of the relaunched program is left: it is no child of
// this test, only of the program's process group.
struct GroupGuard {
  // Zero means no group yet. The destructor tests for it because kill() with 0 would signal the
  // test's own process group.
  pid_t group = 0;
  ~GroupGuard() {
    // The minus sign addresses the whole group, so a program that restarted within it is killed
    // even though its pid was never learnt here.
    if (group > 0) ::kill(-group, SIGKILL);
  }
};

// Whether `pid` has ended; a zombie nobody reaped yet counts as ended.
bool ended(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid can be signalled, so a failing call is
  // read as the process being gone.
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which stands in parentheses and may itself hold ")
  // ", hence the search from the end. For "7 (a) b) Z 1" the last match leads to Z. If the process
  // vanishes before the read, the text is empty and the answer is false; a polling caller then
  // learns of the end from kill() on its next try.
  const auto close = stat.rfind(") ");
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
}

TEST(UpdaterWindow, ChecksInstallsAndRestartsIntoTheNewProgram) {
  pelgo::testing::UpdateTestServer server(PELGO_UPDATE_SERVER);
  pelgo::testing::TempDir folder;
  const fs::path program = folder / "pelgomail";
  fs::copy_file(PELGOMAIL_UPDATE_TEST, program);
  fs::permissions(program, fs::perms(0755));
  pelgo::testing::write_test_file(folder / "pelgo-mail-host", "old host");
  fs::permissions(folder / "pelgo-mail-host", fs::perms(0755));
  // Kept in memory because the file is replaced later; the refused update is compared with these
  // bytes.
  const std::string old_program = slurp(program);

  // The new version's program starts the test build afresh, so its window
  // answers automation like the old one.
  const fs::path launcher = server.www() / "launcher";
  // exec keeps the script's pid for the program it starts, and "$@" passes the restart's arguments
  // through. The script's bytes differ from the old program's, so comparing files later shows
  // whether the install took place.
  pelgo::testing::write_test_file(launcher, "#!/bin/sh\nexec '" + std::string(PELGOMAIL_UPDATE_TEST) + "' \"$@\"\n");
  pelgo::testing::make_archive(server.www() / "release.tar.gz",
                               {"path:pelgomail:" + launcher.string(), "file:pelgo-mail-host:new host"});
  // Made over the intact archive and used in both offers, so the altered archive arrives with a
  // signature that cannot match it.
  const std::string signature = server.sign("release.tar.gz");
  std::string flipped = slurp(server.www() / "release.tar.gz");
  // One flipped bit in the middle leaves the size as it was, so only the content is wrong.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  pelgo::testing::write_test_file(server.www() / "flipped.tar.gz", flipped);
  // Each call overwrites the manifest, so the next check sees the archive named last. The file
  // must already lie in the server's folder.
  const auto offer = [&](const std::string& file) {
    pelgo::testing::write_test_file(server.www() / "manifest",
                                    pelgo::json_compact(Json{{"version", "0.9.0"},
                                                             {"notes", "Faster."},
                                                             {"pub_date", "2026-12-01T10:00:00Z"},
                                                             {"url", server.base() + "/files/" + file},
                                                             {"signature", signature}}));
  };

  pelgo::testing::WindowProgramOptions options;
  // The braces are left for the program to fill in; the request log is checked below for linux,
  // x86_64 and 0.8.0 in their places.
  options.env = {{"PELGO_MAIL_TEST_UPDATE_ENDPOINT", server.base() + "/manifest/{{target}}/{{arch}}/{{current_version}}"},
                 {"PELGO_MAIL_TEST_UPDATE_PUBKEY", server.pubkey()},
                 {"SSL_CERT_FILE", pelgo::testing::shared_test_ca().cert().string()}};
  WindowProgram p(program.string(), options);
  // Takes the pid while the first program runs, as the group its successor stays in. Being
  // declared after p, it is destroyed first, so the group is killed before p is torn down.
  GroupGuard relaunched{p.process().pid()};
  auto& c = p.client();

  offer("release.tar.gz");
  // Without an update, u is null and && returns that null, so the comparison fails with a readable
  // value instead of a script error.
  auto found = c.eval("const u = await shell.updater.check(); return u && [u.version, u.currentVersion, u.body];");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, Json::parse(R"(["0.9.0", "0.8.0", "Faster."])"));
  EXPECT_THAT(slurp(server.www() / "requests"), ::testing::HasSubstr("/manifest/linux/x86_64/0.8.0\n"));

  // Both outcomes of the promise become a value, {ok} or {err}, so a refused command still counts
  // as a successful eval and its exact sentence can be compared. If the eval itself fails,
  // value_or gives null, which equals neither.
  const auto answer = [&](const std::string& cmd, Json args) {
    return c.eval("return shell.core.invoke(args.cmd, args.args).then((ok) => ({ok}), (err) => ({err}));",
                  {{"cmd", cmd}, {"args", std::move(args)}});
  };
  // The rid is the string "1", so the argument check must refuse it; the next call passes a proper
  // number that no check has handed out.
  EXPECT_EQ(answer("plugin:updater|download_and_install", {{"rid", "1"}, {"channel", 1}}).value_or(Json()),
            Json({{"err", "A download needs the update's number and a channel number."}}));
  EXPECT_EQ(answer("plugin:updater|download_and_install", {{"rid", 99}, {"channel", 1}}).value_or(Json()),
            Json({{"err", "That update is no longer known; check for updates again."}}));
  // Stands in for a server that answers with a web page; the next offer() puts a valid manifest
  // back.
  pelgo::testing::write_test_file(server.www() / "manifest", "<html>oops</html>");
  EXPECT_EQ(answer("plugin:updater|check", Json::object()).value_or(Json()),
            Json({{"err", "The update server's answer is not an update description."}}));

  // A refusal reaches the page as the updater's sentence and changes nothing.
  offer("flipped.tar.gz");
  auto refused = c.eval(
      "const u = await shell.updater.check();"
      "try { await u.downloadAndInstall(() => {}); return 'installed'; } catch (e) { return String(e); }");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, "The update's signature does not match its file.");
  // The exact listing also proves that the refused download left no extra file behind.
  EXPECT_EQ(listing(folder.path()), (std::vector<std::string>{"pelgo-mail-host", "pelgomail"}));
  EXPECT_TRUE(slurp(program) == old_program);
  EXPECT_EQ(slurp(folder / "pelgo-mail-host"), "old host");

  offer("release.tar.gz");
  auto events = c.eval(
      "const u = await shell.updater.check(); const seen = [];"
      "await u.downloadAndInstall((e) => seen.push(e)); return seen;");
  ASSERT_TRUE(events) << events.error();
  const std::uint64_t size = fs::file_size(server.www() / "release.tar.gz");
  // Started, at least one Progress and Finished. It is an assertion because front() and back()
  // below need a filled list.
  ASSERT_GE(events->size(), 3u);
  EXPECT_EQ(events->front(), Json::parse(R"({"event": "Started", "data": {"contentLength": )" +
                                         std::to_string(size) + "}}"));
  EXPECT_EQ(events->back(), Json::parse(R"({"event": "Finished", "data": {}})"));
  std::uint64_t received = 0;
  // Skips the first and last events; with three events only index 1 is visited. The chunks must
  // add up to the archive's size, so each length is that of one chunk and not a running total.
  for (std::size_t i = 1; i + 1 < events->size(); ++i) {
    ASSERT_EQ((*events)[i]["event"], "Progress");
    received += (*events)[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, size);
  EXPECT_EQ(listing(folder.path()), (std::vector<std::string>{"pelgo-mail-host", "pelgomail"}));
  // The file on disk is the launcher by now, while the process still answering is the old program.
  EXPECT_EQ(slurp(program), slurp(launcher));
  EXPECT_EQ(slurp(folder / "pelgo-mail-host"), "new host");
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));

  // The offer bar applies it as the user would, and the program restarts.
  auto bar = c.eval(
      "await window.checkForUpdates({ interactive: true });"
      "const text = document.getElementById('update-text').textContent;"
      "document.getElementById('update-install').click(); return text;");
  ASSERT_TRUE(bar) << bar.error();
  EXPECT_EQ(*bar, "Mail 0.9.0 is available.");
  // Read before the program is waited for, to be compared with the successor's pid.
  const pid_t old_pid = p.process().pid();
  ASSERT_TRUE(pelgo::testing::wait_until([&] { return !p.process().running(); }, 120s)) << p.output();
  // Status 0 shows that the old program ended by itself for the restart and did not crash.
  EXPECT_EQ(p.process().wait(), 0);

  // This client's connection belongs to the program that has ended; the successor is reached
  // through a new one on the same socket path.
  p.drop_client();
  std::unique_ptr<pelgo::testing::AutomationClient> next;
  const bool up = pelgo::testing::wait_until(
      [&] {
        // Connecting may throw while the new program is not listening yet, and eval may fail or
        // return false while its page loads. Either way the client is dropped and the next round
        // connects afresh; only a complete page keeps it.
        try {
          next = std::make_unique<pelgo::testing::AutomationClient>(p.socket_path());
          auto ready = next->eval("return typeof shell === 'object' && document.readyState === 'complete';");
          if (ready && *ready == true) return true;
        } catch (const std::exception&) {
        }
        next.reset();
        return false;
      },
      120s);
  ASSERT_TRUE(up) << p.output();
  // The new program is not a child of the test, so its pid has to come from the connection.
  const pid_t new_pid = next->peer_pid();
  EXPECT_GT(new_pid, 0);
  EXPECT_NE(new_pid, old_pid);
  auto title = next->eval("return document.title;");
  EXPECT_EQ(title.value_or(Json()), "Mail");
  (void)next->call("quit");
  // For the same reason it cannot be waited for as a child, and its end is polled by pid.
  EXPECT_TRUE(pelgo::testing::wait_until([&] { return ended(new_pid); }, 60s));
}

}  // namespace
