// The real program under its automation mode, each session on a display of
// its own with openbox framing the window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/automation.h"
#include "support/temp_dir.h"
#include "support/window_program.h"

namespace {

using ::testing::HasSubstr;
using pelgo::Json;
using pelgo::testing::WindowProgram;

// The search from position 0 can match only at the start, so this asks whether the bytes begin
// with the PNG signature.
bool is_png(const std::string& bytes) { return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

TEST(Automation, SessionsSideBySide) {
  // Problems are gathered as text and not asserted, as a failed ASSERT would leave only this
  // function and could not stop the other thread's session.
  auto session = [](std::string* failure) {
    WindowProgram p(PELGOMAIL);
    auto& c = p.client();
    auto title = c.eval("return document.title;");
    if (!title || *title != "Mail") *failure += "title: " + (title ? title->dump() : title.error()) + "\n";
    auto window = c.call("window");
    auto shot = c.call("snapshot");
    if (!window || !shot) {
      *failure += "window or snapshot failed\n";
      return;
    }
    // The snapshot counts pixels and the inner size the window's own units, so the two agree at a
    // scale of 1 with the view filling the window.
    if ((*shot)["width"] != (*window)["inner"]["width"] || (*shot)["height"] != (*window)["inner"]["height"])
      *failure += "snapshot " + shot->value("width", Json()).dump() + " vs window " + window->dump() + "\n";
    std::string grab;
    // This picture is taken through the display and not by the program, so it shows that something
    // can be grabbed from the screen itself.
    if (p.x_tool({"import", "-window", "root", "png:-"}, &grab) != 0 || !is_png(grab)) *failure += "no screen grab\n";
    std::string extents;
    p.x_tool({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, &extents);
    // The outer height passes the inner one only once the window manager has put its frame around
    // the window.
    if ((*window)["title"] != "Mail" || (*window)["outer"]["height"] <= (*window)["inner"]["height"])
      *failure += "the frame does not show: " + window->dump() + "\n";
    if (p.resident_kib() <= 0) *failure += "no resident memory\n";
    std::printf("resident memory of one session: %ld KiB\n", p.resident_kib());
    (void)c.call("quit");
    // An orderly quit must end the process with status 0, not just close the window.
    if (const int code = p.process().wait(); code != 0) *failure += "exit status " + std::to_string(code) + "\n";
  };
  std::string first, second;
  // The second session runs beside the first, and each writes only its own string. The strings are
  // compared after join, so they need no lock.
  std::thread other(session, &second);
  session(&first);
  other.join();
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "");
}

// Each way an eval can fail must come back as an error that names its cause, with the connection
// still usable for the next request.
TEST(Automation, ErrorsAnswerAndNeverHang) {
  WindowProgram p(PELGOMAIL);
  auto& c = p.client();
  struct Case {
    const char* body;
    const char* error;
  };
  // A throw, a rejected promise, and two results that have no JSON form: a BigInt and an object
  // that contains itself.
  const Case cases[] = {
      {"throw new Error('broken on purpose');", "broken on purpose"},
      {"return Promise.reject(new Error('refused on purpose'));", "refused on purpose"},
      {"return 10n;", "BigInt"},
      {"const a = {}; a.a = a; return a;", "JSON"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    auto r = c.eval(k.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), HasSubstr(k.error));
  }
  EXPECT_EQ(c.eval("return args.x + 1;", {{"x", 41}}).value_or(Json()), 42);
  // undefined has no JSON form of its own and arrives as null. The fallback is 1, so a failed eval
  // cannot pass for that null.
  EXPECT_EQ(c.eval("return undefined;").value_or(Json(1)), Json(nullptr));
  EXPECT_FALSE(c.call("no-such-op").has_value());

  // A client that leaves mid-request leaves the program running, and the
  // next client is served.
  p.drop_client();
  {
    // This client sends its request and leaves at the end of the block without reading, while the
    // page still waits out its 300 ms.
    pelgo::testing::AutomationClient leaving(p.socket_path());
    leaving.send_only(R"({"id":1,"op":"eval","body":"await new Promise((r) => setTimeout(r, 300)); return 1;"})" "\n");
  }
  // The answer 2 also shows that the late 1, meant for the client that left, did not reach this
  // one.
  EXPECT_EQ(p.reconnect().eval("return 2;").value_or(Json()), 2);
  EXPECT_TRUE(p.process().running());
}

TEST(Automation, CommandsAreListedWithTheirOutcome) {
  WindowProgram p(PELGOMAIL);
  auto& c = p.client();
  (void)c.eval("return shell.core.invoke('no_such_command').catch((e) => e);");
  (void)c.eval("return shell.core.invoke('plugin:window|set_size').catch((e) => e);");
  (void)c.eval("return shell.core.invoke('plugin:app|version');");
  (void)c.eval("return window.webkit.messageHandlers.pelgo.postMessage({cmd: 'mail_state', args: '{\"secret\":1}'});");
  // Of the four calls before this, the last goes straight to the message handler, around
  // shell.core.invoke, and carries a secret in its arguments. It has to be listed as refused
  // without that argument text.
  auto calls = c.call("commands");
  ASSERT_TRUE(calls.has_value());
  const std::string text = calls->dump();
  // dump writes the keys in sorted order, so name, outcome and reason stand in a fixed order that
  // a plain text search can match.
  EXPECT_THAT(text, HasSubstr(R"({"name":"no_such_command","outcome":"refused","reason":"Command no_such_command not found"})"));
  EXPECT_THAT(text, HasSubstr(R"("name":"plugin:window|set_size","outcome":"refused")"));
  // The brace right after "answered" shows that a call without a reason has no reason key.
  EXPECT_THAT(text, HasSubstr(R"({"name":"plugin:app|version","outcome":"answered"})"));
  EXPECT_THAT(text, HasSubstr(R"("name":"mail_state","outcome":"refused","reason":"Only the program's own page)"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret")));
}

// The program's own commands answer the page, synchronous ones and those
// on the command runtime alike, and a command still waiting when the window
// closes does not hold the program open.
TEST(Automation, TheProgramsCommandsAnswerThePage) {
  WindowProgram p(PELGOMAIL);
  auto& c = p.client();
  // Turns both ends of a command into a value, {ok} or {err}. A refused command is then a result
  // to compare, and an eval error means that the call itself went wrong.
  const auto invoke = [&](const std::string& cmd) {
    return c.eval("return shell.core.invoke(args.cmd, {}).then((ok) => ({ok}), (err) => ({err}));", {{"cmd", cmd}});
  };
  // With no sign-in under way, cancelling still succeeds and answers null.
  EXPECT_EQ(invoke("cancel_sign_in").value_or(Json()), Json({{"ok", nullptr}}));
  auto port = invoke("begin_sign_in");
  ASSERT_TRUE(port.has_value()) << port.error();
  EXPECT_TRUE((*port)["ok"].is_number_unsigned()) << port->dump();
  auto state = invoke("mail_account_state");
  ASSERT_TRUE(state.has_value()) << state.error();
  // The default is true, so an answer without the field fails the check too.
  EXPECT_EQ((*state)["ok"].value("signedIn", true), false) << state->dump();
  // Built without the updater's key, the program has no updater part.
  EXPECT_EQ(c.eval("return [typeof shell.updater, typeof shell.process.relaunch];").value_or(Json()),
            Json({"undefined", "function"}));
  // Asking for an update still answers null in such a build; only the attempt to install one is an
  // error.
  EXPECT_EQ(invoke("plugin:updater|check").value_or(Json()), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("plugin:updater|download_and_install").value_or(Json()),
            Json({{"err", "This build cannot update itself."}}));
  // Waits for a browser that never comes.
  ASSERT_TRUE(c.eval("shell.core.invoke('await_sign_in', {}); return true;").has_value());
  // The eval above returns true without awaiting the command, so the command is still pending when
  // the quit is sent.
  const auto closed_at = std::chrono::steady_clock::now();
  (void)c.call("quit");
  EXPECT_EQ(p.process().wait(), 0) << p.output();
  // The limit is wide enough for a slow machine and still catches a program that waits for the
  // sign-in.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(30));
}

// The first window fits the work area the window manager leaves it.
TEST(Automation, TheFirstWindowFitsItsMonitor) {
  struct Case {
    const char* what;
    int screen_width, screen_height, margin_top, margin_bottom;
    const char* scale;
    Json expect;  // device pixels
  };
  // With 40 of 720 lines kept free, the window gets 680. On a screen too small for it the window
  // keeps 900 by 600, and at twice the scale that is 1800 by 1200 device pixels, larger than the
  // screen.
  const Case cases[] = {
      {"a bottom margin of 40", 1280, 720, 0, 40, "1",
       {{"outer", {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 680}}}}},
      {"a screen below the floor", 800, 540, 0, 0, "1", {{"inner", {{"width", 900}, {"height", 600}}}}},
      {"twice the scale", 1280, 720, 0, 0, "2", {{"inner", {{"width", 1800}, {"height", 1200}}}}},
  };
  for (const Case& c : cases) {
    pelgo::testing::WindowProgramOptions options;
    options.screen_width = c.screen_width;
    options.screen_height = c.screen_height;
    options.margin_top = c.margin_top;
    options.margin_bottom = c.margin_bottom;
    options.env["GDK_SCALE"] = c.scale;
    WindowProgram p(PELGOMAIL, options);
    Json seen;
    // The window manager places the window a moment after it is resized.
    pelgo::testing::wait_until(
        [&] {
          auto w = p.client().call("window");
          if (!w) return false;
          const int scale = (*w)["scale"];
          // Only the values the case names are copied, so the two objects can be compared whole.
          // Sizes are multiplied by the scale to give device pixels: 900 at scale 2 becomes 1800.
          // Positions are taken as reported.
          seen = Json::object();
          for (const auto& [part, want] : c.expect.items())
            for (const auto& [key, value] : want.items())
              seen[part][key] = key == "width" || key == "height" ? (*w)[part][key].get<int>() * scale
                                                                  : (*w)[part][key].get<int>();
          return seen == c.expect;
        },
        std::chrono::seconds(20));
    // `seen` lives outside the wait, so after a timeout the failure shows the last values read.
    EXPECT_EQ(seen, c.expect) << c.what;
    // The database does not depend on the screen, so one case is enough to check that the program
    // made it in its data folder.
    if (&c == &cases[0]) {
      EXPECT_TRUE(std::filesystem::exists(p.home() / "data" / "com.pelgoworks.mail" / "mail.sqlite3"));
    }
  }
}

// Sends clicks and keys through the X display and not through the page's scripts, so the whole way
// from the window system to the page is tried.
TEST(Automation, RealInputReachesThePage) {
  WindowProgram p(PELGOMAIL);
  auto& c = p.client();
  // An input field laid over the whole page takes the click wherever it lands, and the keys after
  // it. It keeps its counts on `window`, where later evals can read them.
  ASSERT_TRUE(c.eval(R"(
    const cover = document.createElement('input');
    cover.id = 'automation-cover';
    cover.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;z-index:2147483647;font-size:40px';
    window.seen = {clicks: 0, menu: null};
    cover.addEventListener('click', () => { seen.clicks++; });
    cover.addEventListener('contextmenu', (e) => { seen.menu = e.isTrusted; e.preventDefault(); });
    document.body.append(cover);
    return true;)").has_value());
  std::string id;
  ASSERT_EQ(p.x_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Mail$"}, &id), 0);
  // The search can print several windows, one a line; the first is used.
  id = id.substr(0, id.find('\n'));
  p.x_tool({"xdotool", "windowactivate", "--sync", id});
  // Each step waits for the page to have seen the last, as a loaded machine
  // may still be mapping the window when the first click comes.
  const auto page_shows = [&](const std::string& test) {
    return pelgo::testing::wait_until(
        [&] {
          auto r = c.eval("return " + test + ";");
          return r && *r == true;
        },
        std::chrono::seconds(20));
  };
  // A click sent too early is lost, so it is repeated until the page has counted one and the field
  // has the focus. That is why the count is tested for more than 0 and not for exactly 1; typing
  // before the focus is there would lose letters.
  ASSERT_TRUE(pelgo::testing::wait_until(
      [&] {
        p.x_tool({"xdotool", "mousemove", "--window", id, "200", "200", "click", "1"});
        auto r = c.eval("return seen.clicks > 0 && document.activeElement === document.getElementById('automation-cover');");
        return r && *r == true;
      },
      std::chrono::seconds(30)));
  p.x_tool({"xdotool", "type", "--delay", "20", "hello"});
  EXPECT_TRUE(page_shows("document.getElementById('automation-cover').value === 'hello'"))
      << c.eval("return document.getElementById('automation-cover').value;").value_or(Json()).dump();
  p.x_tool({"xdotool", "click", "3"});
  ASSERT_TRUE(page_shows("seen.menu !== null"));
  // isTrusted is true only for events the engine makes from real input; one dispatched by a script
  // would have it false.
  EXPECT_EQ(c.eval("return seen.menu;").value_or(Json()), true);
}

TEST(Automation, ASocketFolderOpenToOthersTurnsItOff) {
  pelgo::testing::TempDir dir;
  std::filesystem::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  // The mode is set by chmod because that of a new folder depends on the umask. 0755 lets others
  // in and must be refused, while the 0700 folder below passes.
  auto safe = pelgo::automation_folder_safe((dir / "open").string());
  ASSERT_FALSE(safe.has_value());
  EXPECT_THAT(safe.error(), HasSubstr("open to other users"));
  std::filesystem::create_directories(dir / "own");
  ::chmod((dir / "own").c_str(), 0700);
  EXPECT_TRUE(pelgo::automation_folder_safe((dir / "own").string()).has_value());
  // The link points to the folder that has just passed, so being a link is the only reason left to
  // refuse it.
  std::filesystem::create_directory_symlink(dir / "own", dir / "link");
  EXPECT_FALSE(pelgo::automation_folder_safe((dir / "link").string()).has_value());

  // The program writes its one notice and runs without listening.
  std::string out;
  setenv(pelgo::automation_variable, (dir / "open" / "socket").c_str(), 1);
  // An empty window will do, as start gives up at the folder check before anything could call
  // `run`. The variable is unset right after, so it does not reach later tests in this process.
  auto none = pelgo::Automation::start({});
  unsetenv(pelgo::automation_variable);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "open" / "socket"));
}

TEST(Automation, TheSocketIsTheUsersOwnAndOthersAreRefused) {
  WindowProgram p(PELGOMAIL);
  struct stat st{};
  ASSERT_EQ(::stat(p.socket_path().c_str(), &st), 0);
  // The exact mode matters: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Opened up by hand, the socket still answers no one else.
  p.drop_client();
  ::chmod(std::filesystem::path(p.socket_path()).parent_path().c_str(), 0755);
  ::chmod(std::filesystem::path(p.socket_path()).parent_path().parent_path().c_str(), 0755);
  ::chmod(p.socket_path().c_str(), 0666);
  std::string out;
  // With both folders and the socket opened up, another user's connect succeeds, so the refusal
  // must come from the check of the peer's user and not from the file modes. runuser needs the
  // test itself to run as root.
  const int code = pelgo::testing::run_command(
      {"runuser", "-u", "nobody", "--", "python3", "-c",
       // The refusal may come, and the socket close, before a request is sent.
       "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
       "try:\n  s.sendall(b'{\"id\":1,\"op\":\"eval\",\"body\":\"return 1\"}\\n')\nexcept OSError:\n  pass\n"
       "print(s.recv(4096).decode())",
       p.socket_path()},
      &out);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("its own user only"));
  // The refusal alone would not show that the eval was left undone; no result may come with it.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("\"result\"")));
  EXPECT_TRUE(p.process().running());
  // A refused client is closed at once, so the user's own next client is served as before.
  EXPECT_EQ(p.reconnect().eval("return 3;").value_or(Json()), 3);
}

// A JavaScript engine torn down (the program's own, for the page's replies,
// or any other) frees its shared pointers with the process going on, even
// where no sanitizer suppressions are given. Run in a child whose sanitizer
// settings carry none.
TEST(Automation, AJavaScriptEngineEndsAndTheProcessGoesOn) {
  // The test runs its own binary again with this variable set. The child takes this branch and
  // returns, which also keeps it from starting a child in turn.
  if (std::getenv("PELGO_ENGINE_CHILD")) {
    JSCContext* context = jsc_context_new();
    // The evaluated value belongs to the caller, so it is released before the context, and the
    // engine can then be torn down with nothing left holding it.
    g_object_unref(jsc_context_evaluate(context, "[1, 2, 3].map((n) => ({n})).length", -1));
    g_object_unref(context);
    std::printf("the engine ended\n");
    return;
  }
  std::string out;
  // The filter limits the child to this one test. The given UBSAN_OPTIONS name no suppressions and
  // stop at the first error, so trouble in the teardown ends the child with a failing status.
  const int code = pelgo::testing::run_command(
      {"/proc/self/exe", "--gtest_filter=Automation.AJavaScriptEngineEndsAndTheProcessGoesOn"}, &out,
      {{"PELGO_ENGINE_CHILD", "1"}, {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"}});
  EXPECT_EQ(code, 0) << out;
  // A filter that matched no test would also exit with 0; the printed line proves that the child
  // got past the teardown.
  EXPECT_NE(out.find("the engine ended"), std::string::npos);
  EXPECT_EQ(out.find("runtime error"), std::string::npos);
}

}  // namespace
