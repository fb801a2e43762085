// The program as the desktop meets it: one running program per data folder,
// a start that fails said in a dialog, and a close that ends the process
// at once while keeping everything the user did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/mail_window.h"
#include "support/process.h"

namespace pelgo::testing {
namespace {

using ::testing::HasSubstr;

// The shown window named `name` on the program's display, activated, or "".
std::string shown_window(WindowProgram& p, const std::string& name) {
  std::string id;
  p.x_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + name + "$"}, &id);
  id = id.substr(0, id.find('\n'));
  if (!id.empty()) p.x_tool({"xdotool", "windowactivate", "--sync", id});
  return id;
}

// Escape on the shown dialog, as a user closes it.
void close_dialog(WindowProgram& p, const std::string& title) {
  const std::string id = shown_window(p, title);
  ASSERT_FALSE(id.empty()) << "no dialog is shown";
  p.x_tool({"xdotool", "key", "--clearmodifiers", "Escape"});
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program's own lines of `output`, without the libraries' warnings
// ("(name:pid): Domain-WARNING **: ...", then tab-led lines) and blanks.
std::vector<std::string> own_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("\t") || (line.starts_with("(") && line.find("**") != std::string::npos)) continue;
    lines.push_back(line);
  }
  return lines;
}

TEST(MailWindowDesktop, ASecondStartRaisesTheRunningWindowAndEnds) {
  const MailUser user = new_mail_user("twice");
  WindowProgramOptions options;
  options.session_bus = true;
  MailWindow w(PELGOMAIL, options);
  ASSERT_TRUE(w.add_account(user));
  // The account's worker and its watcher have signed in once the inbox is
  // shown and the watcher waits on the server.
  ASSERT_TRUE(w.inbox_subjects(0));
  ASSERT_TRUE(wait_on_server("the program's log-ins", [&] { return log_ins(w.dovecot(), user.address) >= 3; }))
      << log_ins(w.dovecot(), user.address) << " log-ins in " << w.dovecot().log_file();
  const int before = log_ins(w.dovecot(), user.address);

  WindowProgram& p = w.program();
  const std::string id = shown_window(p, "Mail");
  ASSERT_FALSE(id.empty());
  p.x_tool({"xdotool", "windowminimize", "--sync", id});
  ASSERT_TRUE(wait_until([&] { return p.client().call("window").value_or(Json())["minimized"] == true; },
                         std::chrono::seconds(20)));

  Process second = p.start_again(p.home() / "second.log");
  ASSERT_TRUE(wait_until([&] { return !second.running(); }, std::chrono::seconds(60)))
      << "the second start runs on: " << read_file(p.home() / "second.log");
  EXPECT_EQ(second.wait(), 0) << read_file(p.home() / "second.log");
  EXPECT_TRUE(wait_until([&] { return p.client().call("window").value_or(Json())["minimized"] == false; },
                         std::chrono::seconds(20)))
      << "the running window was not raised";
  EXPECT_TRUE(p.process().running());
  // The second start has ended: whatever it would have signed in to is in
  // the log by now.
  EXPECT_EQ(log_ins(w.dovecot(), user.address), before);
  EXPECT_EQ(own_lines(read_file(p.home() / "second.log")), std::vector<std::string>{});
}

TEST(MailWindowDesktop, WithoutABusTheFoldersLockStopsASecondStart) {
  WindowProgram p(PELGOMAIL);
  const auto log = p.home() / "second.log";
  Process second = p.start_again(log);
  // Its dialog, found by its process: the first window is named "Mail" too.
  std::string id;
  ASSERT_TRUE(wait_until(
      [&] {
        p.x_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(second.pid())}, &id);
        return !id.empty() || !second.running();
      },
      std::chrono::seconds(60)));
  id = id.substr(0, id.find('\n'));
  ASSERT_FALSE(id.empty()) << read_file(log);
  p.x_tool({"xdotool", "windowactivate", "--sync", id});
  p.x_tool({"xdotool", "key", "--clearmodifiers", "Escape"});
  EXPECT_EQ(second.wait(), 101);
  EXPECT_EQ(own_lines(read_file(log)),
            std::vector<std::string>{"Another PelgoMail is already running on the data folder " +
                                     (p.home() / "data" / "com.pelgoworks.mail").string() + "."});
  EXPECT_TRUE(p.process().running());
  EXPECT_TRUE(p.client().eval("return true;").has_value());
}

// A start the data folder stops: the window goes, a dialog says the setup's
// sentence with the folder below it, and once it is closed the program ends
// as before, with the same line and status.
TEST(MailWindowDesktop, AStartThatFailsSaysWhyInADialog) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> prepare;
    const char* sentence;  // how the setup's sentence begins
  };
  const Case cases[] = {
      {"a read-only data folder",
       [](const std::filesystem::path& folder) {
         ::chmod(folder.c_str(), 0500);
         // The superuser writes past the mode, not past the immutable mark.
         if (::geteuid() == 0) {
           ASSERT_EQ(run_command({"chattr", "+i", folder.string()}), 0);
         }
       },
       "The local copy of your mail could not be read: "},
      {"a data path that is a file",
       [](const std::filesystem::path& folder) {
         std::filesystem::remove(folder);
         std::ofstream(folder) << "not a folder";
       },
       "Could not create "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WindowProgramOptions options;
    options.await_page = false;
    options.prepare = c.prepare;
    WindowProgram p(PELGOMAIL, options);
    const std::string folder = (p.home() / "data" / "com.pelgoworks.mail").string();
    Json dialogs;
    ASSERT_TRUE(wait_until(
        [&] {
          dialogs = p.client().call("dialogs").value_or(Json::array());
          return !dialogs.empty();
        },
        std::chrono::seconds(60)))
        << p.output();
    ASSERT_EQ(dialogs.size(), 1u) << dialogs.dump();
    const std::string text = dialogs[0]["text"];
    EXPECT_THAT(text, ::testing::StartsWith(c.sentence));
    EXPECT_EQ(dialogs[0]["detail"], "Data folder: " + folder);
    EXPECT_EQ(dialogs[0]["title"], "Mail");
    close_dialog(p, "Mail");
    EXPECT_EQ(p.process().wait(), 101);
    EXPECT_EQ(own_lines(p.output()),
              std::vector<std::string>{"Failed to setup app: error encountered during setup hook: " + text});
    if (::geteuid() == 0) (void)run_command({"chattr", "-i", folder});
    ::chmod(folder.c_str(), 0700);
  }
}

}  // namespace
}  // namespace pelgo::testing
