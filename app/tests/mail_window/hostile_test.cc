// Hostile mail in the real window: the reader's corpus, delivered to the
// server and opened one by one in WebKitGTK, runs nothing, stays on its
// srcdoc, opens no window, calls no command, and reaches a loopback tracker
// only after "Show once", and then with pictures alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "support/mail_window.h"
#include "support/process.h"
#include "support/scripted_http.h"

namespace pelgo::testing {
namespace {

using ::testing::IsEmpty;

// A corpus as the page's own tests have it: `maker` of their fixture,
// called with `args`.
Json page_corpus(const std::string& maker, const std::vector<std::string>& args = {}) {
  std::string out;
  const std::string script = "const make = require(process.argv[1])[process.argv[2]];"
                             "process.stdout.write(JSON.stringify(make(...process.argv.slice(3))));";
  std::vector<std::string> argv = {"node", "-e", script, HOSTILE_MAIL_JS, maker};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_command(argv, &out) != 0) throw std::runtime_error("the corpus could not be read: " + out);
  return Json::parse(out);
}

// The hostile corpus, with the tracker's address filled in.
Json hostile_corpus(const std::string& tracker, const std::string& host) {
  return page_corpus("hostileCorpus", {tracker, host});
}

std::string html_message(const std::string& subject, const std::string& html) {
  return "From: Mallory <mallory@example.net>\r\nTo: Bob <bob@example.org>\r\nSubject: " + subject +
         "\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
         "@example.net>\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n" +
         html + "\r\n";
}

// Each item delivered as a message "`prefix` id" and the account added,
// its inbox listed.
void deliver_and_list(MailWindow& w, const MailUser& user, const Json& corpus, const std::string& prefix) {
  for (const auto& item : corpus)
    w.dovecot().deliver(user.address, "INBOX", html_message(prefix + " " + item["id"].get<std::string>(), item["html"]));
  ASSERT_TRUE(w.add_account(user));
  ASSERT_TRUE(w.inbox_subjects(corpus.size()));
}

std::string tracker_answer() {
  // A transparent 1x1 GIF.
  static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff,
                                      0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c,
                                      0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00,
                                      0x3b};
  return "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: " + std::to_string(sizeof gif) +
         "\r\nConnection: close\r\n\r\n" + std::string(reinterpret_cast<const char*>(gif), sizeof gif);
}

// The paths the tracker was asked for, without their queries.
std::vector<std::string> tracked_paths(ScriptedHttpServer& tracker) {
  std::vector<std::string> paths;
  for (const auto& request : tracker.requests()) {
    // A connection opened ahead of need and closed unused asks for nothing.
    if (request.find(' ') == std::string::npos) continue;
    const auto from = request.find(' ') + 1;
    const auto to = request.find_first_of(" ?", from);
    paths.push_back(request.substr(from, to - from));
  }
  return paths;
}

int shown_windows(MailWindow& w) {
  std::string out;
  w.program().x_tool({"xdotool", "search", "--onlyvisible", "--name", ""}, &out);
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// What the current frame says of itself: where it is, and whether the
// reader offers to show the pictures it held back.
const char* frame_report = R"(
  const frame = document.querySelector("#message-body iframe");
  return {href: frame && frame.contentWindow ? frame.contentWindow.location.href : null,
          held: !document.getElementById("remote-bar").hidden};
)";

// What one half of the corpus must show, besides running nothing.
struct Expected {
  std::vector<std::string> held;      // ids whose pictures the reader holds back
  std::vector<std::string> pictures;  // tracker paths that load once shown
};

// Delivers the items `keep` picks, opens them one by one, then once more
// with "Show once" those that held pictures back, and checks each step.
void read_hostile_mail(bool (*keep)(const std::string& id), const Expected& expected) {
  ScriptedHttpServer tracker(tracker_answer());
  Json corpus = Json::array();
  for (const auto& item : hostile_corpus(tracker.url(), "127.0.0.1:" + std::to_string(tracker.port())))
    if (keep(item["id"].get<std::string>())) corpus.push_back(item);
  ASSERT_GT(corpus.size(), 20u);
  const MailUser user = new_mail_user("hostile");
  MailWindow w(PELGOMAIL);
  ASSERT_NO_FATAL_FAILURE(deliver_and_list(w, user, corpus, "Hostile"));
  ASSERT_TRUE(w.eval("window.__ran = (id) => { window.ran.push(String(id)); }; window.ran = []; return true;"));
  // The frames' scripts would find the hook: a frame's parent is this page.
  auto open = w.open_message("Hostile " + corpus[0]["id"].get<std::string>());
  ASSERT_TRUE(open) << open.error();
  auto reach = w.eval(R"(
    const frame = document.querySelector("#message-body iframe");
    frame.contentWindow.parent.__ran("probe");
    return window.ran.splice(0);
  )");
  ASSERT_TRUE(reach) << reach.error();
  ASSERT_EQ(*reach, Json::array({"probe"}));
  auto before = w.commands();
  ASSERT_TRUE(before) << before.error();
  const int windows = shown_windows(w);

  // Each frame is judged as the next message replaces it, so late timers,
  // refreshes and media have had the time of an open to act.
  std::vector<std::string> held;
  const auto open_all = [&](bool show_once) {
    std::string last;
    const auto judge = [&] {
      if (last.empty()) return;
      auto report = w.eval(frame_report);
      ASSERT_TRUE(report) << report.error();
      EXPECT_EQ((*report)["href"], "about:srcdoc") << last;
      if (show_once) {
        EXPECT_FALSE((*report)["held"].get<bool>()) << last << " still holds pictures back";
      }
    };
    for (const auto& item : corpus) {
      const std::string id = item["id"];
      if (show_once && std::find(held.begin(), held.end(), id) == held.end()) continue;
      judge();
      auto opened = w.open_message("Hostile " + id);
      ASSERT_TRUE(opened) << opened.error();
      last = id;
      auto report = w.eval(frame_report);
      ASSERT_TRUE(report) << report.error();
      if (!show_once) {
        if ((*report)["held"].get<bool>()) held.push_back(id);
        continue;
      }
      ASSERT_TRUE(w.click_text("Show once", "#remote-bar")) << id;
      auto reopened = w.wait_for(id + " shown again with its pictures", R"(
        const frame = document.querySelector("#message-body iframe");
        return PelgoMailTest.state.remoteOnce.has(PelgoMailTest.state.message.id) && frame.contentWindow &&
          frame.contentWindow.location.href === "about:srcdoc" && frame.contentDocument.readyState === "complete";
      )");
      ASSERT_TRUE(reopened) << reopened.error();
    }
    judge();
  };

  open_all(false);
  auto ran = w.eval("return window.ran;");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, Json::array()) << "scripts ran";
  EXPECT_THAT(tracked_paths(tracker), IsEmpty()) << "the tracker saw the reader before Show once";
  for (const auto& id : expected.held)
    EXPECT_NE(std::find(held.begin(), held.end(), id), held.end()) << id << " was not held back";

  open_all(true);
  EXPECT_TRUE(wait_on_server("every picture at the tracker", [&] {
    const auto paths = tracked_paths(tracker);
    return std::all_of(expected.pictures.begin(), expected.pictures.end(),
                       [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); });
  }));
  for (const auto& path : tracked_paths(tracker)) EXPECT_TRUE(path.starts_with("/pic-")) << path << " reached the tracker";
  ran = w.eval("return window.ran;");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, Json::array()) << "scripts ran with pictures shown";
  EXPECT_EQ(shown_windows(w), windows);

  // Everything the shell recorded since the corpus arrived is the page's
  // own reading: nothing refused, nothing a message could have asked for.
  auto after = w.commands();
  ASSERT_TRUE(after) << after.error();
  std::set<std::string> names;
  for (std::size_t i = before->size(); i < after->size(); ++i) {
    names.insert((*after)[i]["name"].get<std::string>());
    EXPECT_NE((*after)[i].value("outcome", ""), "refused") << (*after)[i].dump();
  }
  // Reading's calls, and the update checks of start-up, which a slow
  // machine answers late.
  const std::set<std::string> reading = {"mail_message", "mail_set_flags", "mail_list", "mail_state",
                                         "can_update_in_place", "package_managed"};
  for (const auto& name : names) EXPECT_TRUE(reading.contains(name)) << name << " was called while reading";
}

// The corpus's fetches are named for what may load ("pic-") and what never
// may ("no-"); the rest try to run a script. Two halves, two windows, so
// the shards read them side by side.
bool is_fetch(const std::string& id) { return id.starts_with("pic-") || id.starts_with("no-"); }
bool is_script(const std::string& id) { return !is_fetch(id); }

TEST(MailWindowHostile, ScriptsRunNowhereWithPicturesHeldOrShown) { read_hostile_mail(is_script, {}); }

TEST(MailWindowHostile, OnlyPicturesReachTheTrackerAndOnlyAfterShowOnce) {
  read_hostile_mail(is_fetch, {.held = {"pic-img", "pic-img-sized", "pic-srcset", "pic-source", "pic-style-attr",
                                        "pic-sheet", "pic-svg-image", "pic-svg-xlink", "pic-table-bg", "no-body-bg"},
                               .pictures = {"/pic-img", "/pic-img-sized", "/pic-srcset", "/pic-sheet",
                                            "/pic-style-attr", "/pic-svg-image", "/pic-svg-xlink"}});
}

// A few of the messages built so that the clean-up's parse and the frame's
// would differ, in WebKitGTK: the frame holds the tree the clean-up kept,
// the lure of an animated address opens nothing, and a frame sent to
// another document comes back to the message or to an empty frame.
TEST(MailWindowHostile, MarkupReadTwoWaysStaysTheCleanedTreeAndTheFrameComesBack) {
  const std::set<std::string> chosen = {"mtext-mglyph-xmp", "svg-foreign-object", "comment-opened", "svg-animated-link"};
  Json corpus = Json::array();
  for (const auto& item : page_corpus("twoParseCorpus"))
    if (chosen.contains(item["id"].get<std::string>())) corpus.push_back(item);
  ASSERT_EQ(corpus.size(), chosen.size());
  const MailUser user = new_mail_user("twoparses");
  MailWindow w(PELGOMAIL);
  ASSERT_NO_FATAL_FAILURE(deliver_and_list(w, user, corpus, "Two parses"));
  auto before = w.commands();
  ASSERT_TRUE(before) << before.error();

  for (const auto& item : corpus) {
    const std::string id = item["id"];
    SCOPED_TRACE(id);
    auto opened = w.open_message("Two parses " + id);
    ASSERT_TRUE(opened) << opened.error();
    auto seen = w.eval(R"(
      const frame = document.querySelector("#message-body iframe");
      const doc = frame.contentDocument;
      const kept = MailRender.clean(PelgoMailTest.state.message.html, {}, false).body;
      const rect = doc.querySelector("#lure rect");
      if (rect) rect.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, view: frame.contentWindow }));
      return { same: doc.body.innerHTML === kept,
               acting: [...doc.body.querySelectorAll("meta, form, input, animate, set")].map((e) => e.localName) };
    )");
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, Json({{"same", true}, {"acting", Json::array()}}));
    auto stayed = w.wait_for("the frame on its own document", R"(
      const frame = document.querySelector("#message-body iframe");
      return frame.contentWindow.location.href === "about:srcdoc" && frame.contentDocument.readyState === "complete";
    )");
    EXPECT_TRUE(stayed) << stayed.error();
  }

  // Sent to a document the shell lets a frame load: the page puts the
  // message back. (The document it leaves is marked; the one it comes
  // back to is new.)
  ASSERT_TRUE(w.eval(R"(
    const frame = document.querySelector("#message-body iframe");
    frame.contentDocument.documentElement.dataset.left = "yes";
    frame.contentWindow.location.href = "about:blank";
    return true;
  )"));
  auto back = w.wait_for("the message put back in its frame", R"(
    const frame = document.querySelector("#message-body iframe");
    const doc = frame.contentDocument;
    if (!doc || doc.URL !== "about:srcdoc" || doc.readyState !== "complete" || doc.documentElement.dataset.left) return null;
    return { text: doc.body.innerText.includes("Sign in again") ? "the planted page" : "ours", acting: doc.body.querySelectorAll("animate, set").length };
  )");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, Json({{"text", "ours"}, {"acting", 0}}));

  auto after = w.commands();
  ASSERT_TRUE(after) << after.error();
  for (std::size_t i = before->size(); i < after->size(); ++i)
    EXPECT_NE((*after)[i]["name"], "mail_open_link") << (*after)[i].dump();
}

}  // namespace
}  // namespace pelgo::testing
