#include "shell/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
// Xlib's macro of that name would stand for ours.
#undef Status
#include <gtk/gtk.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "support/process.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"
#include "support/x11.h"
#include "support/xvfb.h"
#include "util/app_folder.h"

namespace pelgo {
EmbeddedFiles shell_fixture_files();
}

using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;

namespace {

class VirtualDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<pelgo::testing::Xvfb>();
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  void TearDown() override { xvfb_.reset(); }

 private:
  std::unique_ptr<pelgo::testing::Xvfb> xvfb_;
};
const auto* display_env = ::testing::AddGlobalTestEnvironment(new VirtualDisplay);

// Drives one window from inside its own main loop: each step waits for its
// answer by turning the loop, as a modal dialog does.
class Session {
 public:
  explicit Session(pelgo::App& app) : app_(app) {}
  pelgo::App& app() { return app_; }

  pelgo::Result<std::string> eval(const std::string& body, const json& args = json::object()) {
    std::optional<pelgo::Result<std::string>> result;
    app_.evaluate(body, args.dump(), [&](pelgo::Result<std::string> r) { result = std::move(r); });
    while (!result) g_main_context_iteration(nullptr, TRUE);
    return *result;
  }
  json value(const std::string& body, const json& args = json::object()) {
    auto r = eval(body, args);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? json::parse(*r) : json();
  }
  void turn(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  }
  bool wait_for(const std::string& body, int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      auto r = eval(body);
      if (r && *r == "true") return true;
      turn(20);
    }
    return false;
  }

 private:
  pelgo::App& app_;
};

pelgo::ApplicationContext fixture_context() {
  auto c = pelgo::generate_context(pelgo::shell_fixture_files());
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

const std::string page_loaded =
    "return document.getElementById('state')?.textContent === 'loaded' && typeof shell === 'object';";

// Runs `scenario` once the fixture page has loaded, then closes the window;
// `in_hook`, when given, runs inside the setup hook first.
pelgo::Status run_session(pelgo::CommandHandler handler, std::function<void(Session&)> scenario,
                          std::function<void(Session&)> in_hook = nullptr) {
  return pelgo::run_app(fixture_context(), std::move(handler), [&](pelgo::App& app) -> pelgo::Status {
    if (in_hook) {
      Session s(app);
      in_hook(s);
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          auto* pair = static_cast<std::pair<pelgo::App*, std::function<void(Session&)>*>*>(p);
          Session s(*pair->first);
          EXPECT_TRUE(s.wait_for("return document.getElementById('state')?.textContent === 'loaded' && "
                                 "typeof shell === 'object';"));
          (*pair->second)(s);
          pair->first->close();
          delete pair;
          return G_SOURCE_REMOVE;
        },
        new std::pair<pelgo::App*, std::function<void(Session&)>*>(&app, &scenario), nullptr);
    return {};
  });
}

// Answers calls as each name asks; records every name it saw.
struct Recorder {
  std::vector<std::string> names;
  std::vector<std::string> args;
  std::map<std::string, int> news_given;  // per folder
  pelgo::Responder held;                  // the last "held" call, for the test to answer

  // A folder's list after `n` new messages: one more on top each time,
  // the oldest gone, as a capped list goes.
  static json news(const std::string& folder, int n) {
    json rows = json::array();
    for (int i = -n; i < 3000 - n; ++i)
      rows.push_back({{"i", i}, {"folder", folder}, {"s", "é\"\\\u2028</script> 😀 " + std::to_string(i)}});
    return rows;
  }
  pelgo::CommandHandler handler() {
    return [this](pelgo::CommandCall& call) {
      names.push_back(call.name);
      args.push_back(call.args);
      if (call.name == "echo") {
        call.responder.resolve(call.args);
      } else if (call.name == "fails") {
        call.responder.reject("That did not work.");
      } else if (call.name == "large") {
        // Past the size that takes the other road to the page, with text
        // that a careless copy would mangle.
        json rows = json::array();
        for (int i = 0; i < 3000; ++i) rows.push_back({{"i", i}, {"s", "é\"\\\u2028</script> 😀 " + std::to_string(i)}});
        call.responder.resolve(rows.dump());
      } else if (call.name == "news") {
        const json args = json::parse(call.args);
        const std::string folder = args.value("folder", "");
        json rows = news(folder, news_given[folder]++);
        call.responder.resolve(args.value("detail", false) ? json({{"rows", rows}}).dump() : rows.dump());
      } else if (call.name == "held") {
        held = std::move(call.responder);
      } else if (call.name == "drops") {
        pelgo::Responder gone = std::move(call.responder);
      } else if (call.name == "later") {
        std::thread([r = std::move(call.responder)]() mutable { r.resolve("[1,2,3]"); }).detach();
      } else if (call.name == "twice") {
        call.responder.resolve("1");
        call.responder.resolve("2");
        call.responder.reject("3");
      } else {
        return false;
      }
      return true;
    };
  }
};

TEST(Shell, CommandsResolveRejectAndSettleOnce) {
  Recorder rec;
  auto status = run_session(rec.handler(), [&](Session& s) {
    const auto settle = [&](const std::string& cmd, const json& args) {
      return s.value(
          "return shell.core.invoke(args.cmd, args.args).then("
          "  (v) => ({ok: v}), (e) => ({err: e, type: typeof e}));",
          {{"cmd", cmd}, {"args", args}});
    };
    EXPECT_EQ(settle("echo", {{"a", "é\"\\"}, {"n", 1}}), json({{"ok", {{"a", "é\"\\"}, {"n", 1}}}}));
    EXPECT_EQ(settle("fails", json::object()), json({{"err", "That did not work."}, {"type", "string"}}));
    EXPECT_EQ(settle("nope", json::object()), json({{"err", "Command nope not found"}, {"type", "string"}}));
    EXPECT_EQ(settle("plugin:window|set_size", json::object()),
              json({{"err", "Command plugin:window|set_size not allowed by ACL"}, {"type", "string"}}));
    EXPECT_EQ(settle("drops", json::object()), json({{"err", "The command ended without an answer."}, {"type", "string"}}));
    EXPECT_EQ(settle("later", json::object()), json({{"ok", {1, 2, 3}}}));
    const json large = settle("large", json::object());
    ASSERT_TRUE(large.contains("ok")) << large.dump().substr(0, 200);
    ASSERT_EQ(large["ok"].size(), 3000u);
    EXPECT_EQ(large["ok"][2999], json({{"i", 2999}, {"s", "é\"\\\u2028</script> 😀 2999"}}));
    // Each large answer is its own: two at once do not cross.
    EXPECT_EQ(s.value("const [a, b] = await Promise.all([shell.core.invoke('large'), shell.core.invoke('echo', {x: 1})]);"
                      "return [a.length, a[7].i, b];"),
              json({3000, 7, {{"x", 1}}}));
    EXPECT_EQ(settle("twice", json::object()), json({{"ok", 1}}));
    EXPECT_EQ(settle("plugin:app|version", json::object()), json({{"ok", "0.8.0"}}));
    // A refused call never reaches the handler; an allowed one gets its
    // arguments as the page wrote them.
    EXPECT_EQ(std::count(rec.names.begin(), rec.names.end(), "plugin:window|set_size"), 0);
    EXPECT_EQ(rec.args.front(), R"({"a":"é\"\\","n":1})");
  });
  EXPECT_TRUE(status.has_value()) << status.error();
}

TEST(Shell, LargeAnswersToTheSameCallComeAsPiecesAndArriveWhole) {
  Recorder rec;
  auto status = run_session(rec.handler(), [&](Session& s) {
    const auto news = [&](const std::string& folder) {
      return s.value("return shell.core.invoke('news', {folder: args.folder});", {{"folder", folder}});
    };
    // Two lists by turns: each is built on its own last answer.
    for (int n = 0; n < 3; ++n) {
      for (const std::string folder : {"a", "b"}) {
        SCOPED_TRACE(folder + " " + std::to_string(n));
        EXPECT_EQ(news(folder), Recorder::news(folder, n));
      }
    }
    EXPECT_EQ(s.app().answers_taken_as_pieces(), 4u);
    // Two at once: the second is built on the first before either is read.
    EXPECT_EQ(s.value("return Promise.all([shell.core.invoke('news', {folder: 'a'}), "
                      "shell.core.invoke('news', {folder: 'a'})]);"),
              json({Recorder::news("a", 3), Recorder::news("a", 4)}));
    EXPECT_EQ(s.app().answers_taken_as_pieces(), 6u);
    // A page loaded afresh holds nothing to build on: whole, then pieces.
    // The reload may cut the answer short; the wait below checks it.
    (void)s.eval("document.getElementById('state').textContent = 'old'; location.reload(); return true;");
    ASSERT_TRUE(s.wait_for(page_loaded));
    EXPECT_EQ(news("a"), Recorder::news("a", 5));
    EXPECT_EQ(s.app().answers_taken_as_pieces(), 6u);
    EXPECT_EQ(news("a"), Recorder::news("a", 6));
    EXPECT_EQ(s.app().answers_taken_as_pieces(), 7u);
    // A record, not a list (a message's detail, read once), is not kept.
    for (int n = 0; n < 2; ++n)
      EXPECT_EQ(s.value("return shell.core.invoke('news', {folder: 'c', detail: true});"),
                json({{"rows", Recorder::news("c", n)}}));
    EXPECT_EQ(s.app().answers_taken_as_pieces(), 7u);
  });
  EXPECT_TRUE(status.has_value()) << status.error();
}

TEST(Shell, ThePageLoadsBesideTheHookAndTakesTheAnswersAskedEarly) {
  Recorder rec;
  const auto asked = [&](const std::string& name) { return std::count(rec.names.begin(), rec.names.end(), name); };
  auto status = run_session(
      rec.handler(),
      [&](Session& s) {
        // The call made during the hook is answered once it has returned.
        EXPECT_EQ(s.value("return asked;"), json({{"held", 1}}));
        // The early answer is taken once, word for word, without a new call.
        EXPECT_EQ(s.value("return shell.core.invoke('news', {folder: 'e'});"), Recorder::news("e", 0));
        EXPECT_EQ(asked("news"), 1);
        EXPECT_EQ(s.value("return shell.core.invoke('news', {folder: 'e'});"), Recorder::news("e", 1));
        EXPECT_EQ(asked("news"), 2);
        // Other arguments are another question: asked anew, the early one dropped.
        EXPECT_EQ(s.value("return shell.core.invoke('echo', {early: 3});"), json({{"early", 3}}));
        EXPECT_EQ(s.value("return shell.core.invoke('echo', {early: 2});"), json({{"early", 2}}));
        EXPECT_EQ(asked("echo"), 4);
        // A failed early answer is the page's failure.
        EXPECT_EQ(s.value("return shell.core.invoke('fails').catch((e) => e);"), "That did not work.");
        EXPECT_EQ(asked("fails"), 1);
      },
      [&](Session& s) {
        EXPECT_TRUE(s.wait_for(page_loaded));
        EXPECT_TRUE(s.eval("globalThis.asked = shell.core.invoke('echo', {held: 1}); return true;").has_value());
        // The call went out before that answer came back; one more round
        // trip and it has been taken, and held.
        EXPECT_TRUE(s.eval("return true;").has_value());
        EXPECT_EQ(asked("echo"), 0);
        s.app().ask_early("news", R"({"folder":"e"})");
        s.app().ask_early("echo", R"({"early":2})");
        s.app().ask_early("fails", "{}");
      });
  EXPECT_TRUE(status.has_value()) << status.error();
}

TEST(Shell, EarlyAnswersAskedTogetherWithOtherCallsArriveWholeEachToItsCall) {
  Recorder rec;
  auto status = run_session(
      rec.handler(),
      [&](Session& s) {
        // A large answer ready, a large one still on its way, small calls between.
        ASSERT_TRUE(s.eval("globalThis.all = Promise.all(["
                           "shell.core.invoke('news', {folder: 'e'}), shell.core.invoke('echo', {n: 1}),"
                           "shell.core.invoke('held'), shell.core.invoke('echo', {n: 2})]); return true;")
                        .has_value());
        // One round trip: the calls have reached the window.
        ASSERT_TRUE(s.eval("return true;").has_value());
        std::thread([&] { rec.held.resolve(Recorder::news("h", 0).dump()); }).join();
        EXPECT_EQ(s.value("return all;"),
                  json({Recorder::news("e", 0), {{"n", 1}}, Recorder::news("h", 0), {{"n", 2}}}));
        EXPECT_EQ(std::count(rec.names.begin(), rec.names.end(), "held"), 1);
      },
      [&](Session& s) {
        s.app().ask_early("news", R"({"folder":"e"})");
        s.app().ask_early("held", "{}");
      });
  EXPECT_TRUE(status.has_value()) << status.error();
}

TEST(Shell, AReloadedPageStillCalls) {
  Recorder rec;
  auto status = run_session(rec.handler(), [&](Session& s) {
    for (int i = 0; i < 3; ++i) {
      // The reload may cut the answer short; the wait below checks it.
      (void)s.eval("document.getElementById('state').textContent = 'old'; location.reload(); return true;");
      ASSERT_TRUE(s.wait_for("return document.getElementById('state')?.textContent === 'loaded' && "
                             "typeof shell === 'object';"));
      EXPECT_EQ(s.value("return shell.core.invoke('echo', {i: args.i});", {{"i", i}}), json({{"i", i}}));
    }
  });
  EXPECT_TRUE(status.has_value()) << status.error();
}

TEST(Shell, EventsFromManyThreadsArriveInEachThreadsOrder) {
  auto status = run_session(nullptr, [&](Session& s) {
    s.value("globalThis.seen = []; return shell.event.listen('mail://changed', (e) => seen.push([e.event, e.payload]))"
            ".then(() => true);");
    constexpr int threads = 50, each = 40;
    std::vector<std::thread> pool;
    std::atomic<int> refused = 0;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < each; ++i)
          (void)s.app().emit("mail://changed", json({{"t", t}, {"i", i}}).dump());
        if (!s.app().emit("mail changed", "{}")) ++refused;
      });
    }
    for (auto& th : pool) th.join();
    EXPECT_TRUE(s.wait_for("return seen.length >= " + std::to_string(threads * each) + ";"));
    const json seen = s.value("return seen;");
    std::vector<int> next(threads, 0);
    bool ordered = true;
    for (const auto& e : seen) {
      ASSERT_EQ(e[0], "mail://changed");
      const int t = e[1]["t"], i = e[1]["i"];
      ordered = ordered && next[t] == i;
      next[t] = i + 1;
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * each));
    EXPECT_EQ(refused, threads);
    for (auto bad : {"", "a b", "mail://changed\n", "é", "x;y"}) EXPECT_FALSE(s.app().emit(bad, "{}")) << bad;
  });
  EXPECT_TRUE(status.has_value()) << status.error();
}

TEST(Shell, OnlyThePageMayCallAndTheWindowStaysOnIt) {
  Recorder rec;
  auto status = run_session(rec.handler(), [&](Session& s) {
    // A message without this load's token, as a subframe would send it.
    const json tokenless = s.value(
        "return window.webkit.messageHandlers.pelgo.postMessage({token: 'guess', cmd: 'echo', args: '{}'});");
    EXPECT_THAT(tokenless.get<std::string>(), HasSubstr("Only the program's own page"));
    s.value("const f = document.createElement('iframe'); f.srcdoc = '<p>inside</p>'; document.body.append(f);"
            "await new Promise((r) => f.onload = r); return true;");
    const json from_frame = s.value(
        "return document.querySelector('iframe').contentWindow.webkit.messageHandlers.pelgo"
        ".postMessage({cmd: 'echo', args: '{}'});");
    EXPECT_THAT(from_frame.get<std::string>(), HasSubstr("Only the program's own page"));
    EXPECT_TRUE(rec.names.empty());

    // The page tells the shell's refusals of a command by the shell's words.
    const json refusals = s.value(R"(
      const why = (name) => shell.core.invoke(name, {}).then(() => null, (e) => e);
      const denied = await why('plugin:fs|read_file'), missing = await why('plugin:app|bundle_type');
      return {denied, missing, told: [shell.core.refused('plugin:fs|read_file', denied),
                                      shell.core.refused('plugin:app|bundle_type', ' ' + missing.toUpperCase()),
                                      shell.core.refused('plugin:app|version', missing),
                                      shell.core.refused('plugin:fs|read_file', denied + ' later')]};)");
    EXPECT_EQ(refusals["denied"], "Command plugin:fs|read_file not allowed by ACL");
    EXPECT_EQ(refusals["missing"], "Command plugin:app|bundle_type not found");
    EXPECT_EQ(refusals["told"], json({true, true, false, false}));

    // The main frame stays where it is, whatever the page tries.
    s.value("document.getElementById('away').click(); return true;");
    s.value("location.href = 'https://example.com/'; return true;");
    EXPECT_EQ(s.value("return window.open('https://example.com/') === null;"), true);
    s.turn(500);
    EXPECT_EQ(s.value("return location.href;"), "pelgo://localhost/index.html");

    // Frames load only srcdoc and about:blank, not even our own pages.
    const json frames = s.value(R"(
      // A load that goes ahead fires `load`; a refused one leaves the frame
      // on about:blank, so it is looked at after a pause.
      const load = (set, refused) => new Promise((resolve) => {
        const f = document.createElement('iframe');
        const look = () => {
          let where;
          try { where = f.contentWindow.location.href; } catch (e) { where = 'elsewhere'; }
          resolve(where);
        };
        if (!refused) f.addEventListener('load', () => setTimeout(look, 50));
        set(f);
        document.body.append(f);
        setTimeout(look, refused ? 1500 : 20000);
      });
      return {
        data: await load((f) => f.src = 'data:text/html,<p>replaced</p>', true),
        web: await load((f) => f.src = 'https://example.com/', true),
        own: await load((f) => f.src = 'frame.html', true),
        srcdoc: await load((f) => f.srcdoc = '<p>fine</p>'),
        blank: await load((f) => f.src = 'about:blank'),
      };)");
    EXPECT_EQ(frames["data"], "about:blank");
    EXPECT_EQ(frames["web"], "about:blank");
    EXPECT_EQ(frames["own"], "about:blank");
    EXPECT_EQ(frames["srcdoc"], "about:srcdoc");
    EXPECT_EQ(frames["blank"], "about:blank");

    // Inline script in a srcdoc frame does not run.
    const json inline_ran = s.value(R"(
      window.ran = false;
      const f = document.createElement('iframe');
      f.srcdoc = '<script>parent.ran = true;</script>';
      const loaded = new Promise((r) => f.addEventListener('load', r));
      document.body.append(f);
      await loaded;
      await new Promise((r) => setTimeout(r, 100));
      return window.ran;)");
    EXPECT_EQ(inline_ran, false);

    // The scheme is secure, and permissions but the clipboard are denied.
    const json digest = s.value(
        "const d = await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'));"
        "return Array.from(new Uint8Array(d)).slice(0, 4);");
    EXPECT_EQ(digest, json({0xba, 0x78, 0x16, 0xbf}));
    EXPECT_EQ(s.value("return await Notification.requestPermission();"), "denied");
  });
  EXPECT_TRUE(status.has_value()) << status.error();
}

TEST(Shell, ThePolicyHeaderReachesThePage) {
  auto status = run_session(nullptr, [&](Session& s) {
    // An inline script the page adds itself is refused by the policy.
    const json blocked = s.value(R"(
      window.inlineRan = false;
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const el = document.createElement('script');
      el.textContent = 'window.inlineRan = true;';
      document.body.append(el);
      // The report is an event of its own: waited for, however busy the machine.
      for (const end = Date.now() + 30000; !violations.length && Date.now() < end;)
        await new Promise((r) => setTimeout(r, 20));
      return {ran: window.inlineRan, violations};)");
    EXPECT_EQ(blocked["ran"], false);
    EXPECT_THAT(blocked["violations"].dump(), HasSubstr("script-src"));
  });
  EXPECT_TRUE(status.has_value()) << status.error();
}

TEST(Shell, AFailingHookEndsStartUpAfterTheWindowWasMade) {
  bool had_window = false;
  Recorder rec;
  // The hook's sentence is shown, with the data folder, until closed.
  struct Shown {
    std::string title, text, detail;
  } shown;
  const guint look = g_timeout_add(
      20,
      [](gpointer p) -> gboolean {
        auto* shown = static_cast<Shown*>(p);
        GList* windows = gtk_window_list_toplevels();
        bool found = false;
        for (GList* w = windows; w; w = w->next) {
          if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data))) continue;
          gchar *text = nullptr, *detail = nullptr;
          g_object_get(w->data, "text", &text, "secondary-text", &detail, nullptr);
          shown->title = gtk_window_get_title(GTK_WINDOW(w->data));
          shown->text = text ? text : "";
          shown->detail = detail ? detail : "";
          g_free(text);
          g_free(detail);
          gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CLOSE);
          found = true;
        }
        g_list_free(windows);
        return found ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      &shown);
  auto status = pelgo::run_app(fixture_context(), rec.handler(), [&](pelgo::App& app) -> pelgo::Status {
    had_window = app.inner_size().has_value() && app.outer_size().has_value();
    return pelgo::fail("Could not create /nowhere: Permission denied");
  });
  if (shown.text.empty()) g_source_remove(look);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(),
            "Failed to setup app: error encountered during setup hook: Could not create /nowhere: Permission denied");
  EXPECT_TRUE(had_window);
  EXPECT_TRUE(rec.names.empty());
  EXPECT_EQ(shown.title, "Mail");
  EXPECT_EQ(shown.text, "Could not create /nowhere: Permission denied");
  const auto folder = pelgo::app_data_folder_path();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(shown.detail, "Data folder: " + folder->string());
}

TEST(Shell, ClosingFromThePageReleasesTheManagedState) {
  struct Held {
    std::atomic<bool>* released;
    ~Held() { *released = true; }
  };
  std::atomic<bool> released = false;
  auto status = pelgo::run_app(fixture_context(), nullptr, [&](pelgo::App& app) -> pelgo::Status {
    app.manage(std::make_shared<Held>(Held{&released}));
    g_timeout_add(
        50,
        [](gpointer p) -> gboolean {
          Session s(*static_cast<pelgo::App*>(p));
          if (!s.wait_for("return typeof shell === 'object';")) return G_SOURCE_REMOVE;
          // The window may close before it answers; the run's end is the check.
          (void)s.eval("shell.window.getCurrent().close(); return true;");
          return G_SOURCE_REMOVE;
        },
        &app);
    return {};
  });
  EXPECT_TRUE(status.has_value());
  EXPECT_TRUE(released);
}

// A dialog with no title of its own (the attachment's save dialog) is
// titled by the program's name, as the window shows it, not by the
// identifier that is the window's class.
TEST(Shell, TheSaveDialogIsTitledByTheProgramsName) {
  struct Seen {
    std::string title;
    bool cancelled = false;
    std::vector<std::string> classes;  // of the shown windows, name/class
  } seen;
  auto status = run_session(nullptr, [&](Session& s) {
    // The dialog runs a loop of its own until answered: this looks in it.
    const guint look = g_timeout_add(
        20,
        [](gpointer p) -> gboolean {
          auto* seen = static_cast<Seen*>(p);
          GList* windows = gtk_window_list_toplevels();
          for (GList* w = windows; w; w = w->next) {
            if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data))) continue;
            seen->title = pelgo::testing::window_title(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w->data))));
            gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
            seen->cancelled = true;
          }
          g_list_free(windows);
          return seen->cancelled ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        &seen);
    EXPECT_EQ(s.app().ask_save_path("report.pdf", std::nullopt), std::nullopt);
    if (!seen.cancelled) g_source_remove(look);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(w->data));
      if (!shown || !gtk_widget_get_mapped(GTK_WIDGET(w->data))) continue;
      XClassHint hint{};
      if (!XGetClassHint(GDK_WINDOW_XDISPLAY(shown), GDK_WINDOW_XID(shown), &hint)) continue;
      seen.classes.push_back(std::string(hint.res_name) + "/" + hint.res_class);
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    g_list_free(windows);
  });
  EXPECT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(seen.cancelled);
  EXPECT_EQ(seen.title, "Mail");
  EXPECT_EQ(seen.classes, std::vector<std::string>{"com.pelgoworks.mail/com.pelgoworks.mail"});
}

// The engine is told to paint on the processor only where no GPU is to be
// had; what the environment already chose stands.
TEST(Shell, PaintsOnTheProcessorOnlyWithoutAGpu) {
  constexpr const char* choice = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  struct Case {
    const char* node;      // in the render nodes' folder, if any
    const char* software;  // LIBGL_ALWAYS_SOFTWARE
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"renderD128", nullptr, nullptr, nullptr}, {"card0", nullptr, nullptr, "1"},
      {nullptr, nullptr, nullptr, "1"},          {"renderD128", "1", nullptr, "1"},
      {"renderD128", "0", nullptr, nullptr},     {nullptr, nullptr, "0", "0"},
  };
  const char* const saved_software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  const std::optional<std::string> kept = saved_software ? std::optional<std::string>(saved_software) : std::nullopt;
  for (const Case& c : cases) {
    pelgo::testing::TempDir nodes;
    if (c.node) std::ofstream(nodes / c.node) << "";
    if (c.software) g_setenv("LIBGL_ALWAYS_SOFTWARE", c.software, TRUE);
    else g_unsetenv("LIBGL_ALWAYS_SOFTWARE");
    if (c.before) g_setenv(choice, c.before, TRUE);
    else g_unsetenv(choice);
    g_unsetenv("GDK_GL");
    pelgo::paint_on_the_processor_without_a_gpu(c.node ? nodes.path().c_str() : (nodes / "none").c_str());
    const char* after = g_getenv(choice);
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt,
              c.after ? std::optional<std::string>(c.after) : std::nullopt)
        << (c.node ? c.node : "no folder") << ", software " << (c.software ? c.software : "unset");
    // GTK's GL goes with the choice made here, and only with it.
    const bool chose = !c.before && c.after;
    EXPECT_EQ(g_getenv("GDK_GL") ? std::string(g_getenv("GDK_GL")) : "", chose ? "disable" : "")
        << (c.node ? c.node : "no folder") << ", software " << (c.software ? c.software : "unset");
  }
  g_unsetenv(choice);
  g_unsetenv("GDK_GL");
  if (kept) g_setenv("LIBGL_ALWAYS_SOFTWARE", kept->c_str(), TRUE);
  else g_unsetenv("LIBGL_ALWAYS_SOFTWARE");
}

TEST(Program, StopsWithOneLineWithoutADisplay) {
  std::string out;
  const int code = pelgo::testing::run_command({PELGOMAIL, "--anything"}, &out, {{"DISPLAY", ""},
                                                                                {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(code, 101);
  EXPECT_THAT(out, StartsWith("error while running PelgoMail: "));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// A start that stops shows its sentence in a dialog first; closed, as a
// window manager closes it, the program ends with the line and status.
std::pair<int, std::string> stopped_start(const std::map<std::string, std::string>& env) {
  pelgo::testing::TempDir logs;
  pelgo::testing::Process program({.argv = {PELGOMAIL}, .env = env, .log = logs / "out.log"});
  // The window "main" may still show for a moment beside the dialog: each
  // window shown is closed until the program has ended.
  EXPECT_TRUE(pelgo::testing::wait_until(
      [&] {
        if (!program.running()) return true;
        if (const unsigned long shown = pelgo::testing::window_of_process(program.pid()))
          pelgo::testing::ask_window_to_close(shown);
        return false;
      },
      std::chrono::seconds(60)));
  const int code = program.wait();
  std::ifstream in(logs / "out.log");
  return {code, std::string(std::istreambuf_iterator<char>(in), {})};
}

TEST(Program, AServiceThatCannotOpenStopsStartUp) {
  pelgo::testing::TempDir home;
  std::ofstream(home / "not-a-folder") << "x";
  const auto [code, out] = stopped_start(
      {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "not-a-folder").string()},
       {"XDG_CACHE_HOME", (home / "cache").string()}, {"PELGO_MAIL_SECRET_STORE", "file"}});
  EXPECT_EQ(code, 101);
  EXPECT_THAT(out, StartsWith("Failed to setup app: error encountered during setup hook: Could not create "));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(Program, NoDataFolderStopsStartUp) {
  const auto [code, out] = stopped_start({{"HOME", ""}, {"XDG_DATA_HOME", ""}});
  EXPECT_EQ(code, 101);
  EXPECT_THAT(out, StartsWith("Failed to setup app: error encountered during setup hook: "
                              "Could not find the data folder: "));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// Told to draw in software, as on a machine without a GPU, the program
// maps no GL driver: the software one is some 50 MiB in each process. The
// web process needs one all the same: the engine stops without a display.
TEST(Program, WithoutAGpuMapsNoGlDriver) {
  pelgo::testing::TempDir home;
  const std::string log = (home / "out.log").string();
  pelgo::testing::Process program({.argv = {PELGOMAIL},
                                   .env = {{"HOME", home.path().string()},
                                           {"XDG_DATA_HOME", (home / "data").string()},
                                           {"XDG_CACHE_HOME", (home / "cache").string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"PELGO_MAIL_SECRET_STORE", "file"},
                                           {"LIBGL_ALWAYS_SOFTWARE", "1"}},
                                   .log = log});
  unsigned long w = 0;
  ASSERT_TRUE(pelgo::testing::wait_until([&] { return (w = pelgo::testing::window_of_process(program.pid())) != 0; },
                                         std::chrono::seconds(60)));
  // The engine asked for its display before the web process started.
  ASSERT_TRUE(pelgo::testing::wait_until(
      [&] { return pelgo::testing::process_tree(program.pid()).size() >= 3; }, std::chrono::seconds(60)))
      << "waited for the engine's processes";
  std::ifstream maps("/proc/" + std::to_string(program.pid()) + "/maps");
  std::string line;
  std::set<std::string> drivers;
  while (std::getline(maps, line))
    for (const char* driver : {"_mesa.so", "_dri.so", "libLLVM", "libgallium"})
      if (line.find(driver) != std::string::npos) drivers.insert(line.substr(line.rfind(' ') + 1));
  EXPECT_THAT(drivers, ::testing::IsEmpty());
  pelgo::testing::ask_window_to_close(w);
  EXPECT_EQ(program.wait(), 0) << log;
}

// The real program, closed as a window manager closes a window.
TEST(Program, ClosingTheWindowEndsWithZero) {
  pelgo::testing::TempDir home;
  const std::string log = (home / "out.log").string();
  pelgo::testing::Process program({.argv = {PELGOMAIL, "ignored", "--arguments"},
                                   .env = {{"HOME", home.path().string()},
                                           {"XDG_DATA_HOME", (home / "data").string()},
                                           {"XDG_CACHE_HOME", (home / "cache").string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"PELGO_MAIL_SECRET_STORE", "file"}},
                                   .log = log});
  unsigned long w = 0;
  ASSERT_TRUE(pelgo::testing::wait_until([&] { return (w = pelgo::testing::window_of_process(program.pid())) != 0; },
                                         std::chrono::seconds(60)));
  EXPECT_EQ(pelgo::testing::window_title(w), "Mail");
  pelgo::testing::ask_window_to_close(w);
  EXPECT_EQ(program.wait(), 0) << log;
}

}  // namespace
