// The window's layout in WebKitGTK at the sizes a user meets: the rail's
// controls stay whole while its drawing and agenda give way, a long
// sender's name and address give way together clear of the time and star,
// the quick reply's placeholder stays one line, and a long plain text is
// drawn in pieces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/mail_window.h"
#include "support/process.h"

namespace pelgo::testing {
namespace {

using ::testing::IsEmpty;

// What overlaps or is cut at the window's present size, as sentences.
const char* layout_faults = R"js(
  const faults = [];
  const box = (e) => e.getBoundingClientRect();
  const $ = (id) => document.getElementById(id);
  const near = (a, b) => Math.abs(a - b) < 0.5;
  const rail = $("rail");
  if (getComputedStyle(rail).display !== "none") {
    const settings = box($("open-settings"));
    const quick = [...rail.querySelectorAll(".quick")].map(box);
    const art = box($("rail-art"));
    if (!near(settings.bottom, innerHeight) || !near(settings.height, 56)) faults.push("Settings is cut: " + JSON.stringify(settings));
    for (const q of quick) if (!near(q.height, 42) || q.bottom > settings.top + 0.5) faults.push("a quick action is cut: " + JSON.stringify(q));
    if (art.bottom > settings.top + 0.5 || art.top < quick[3].bottom - 0.5) faults.push("the drawing overlaps: " + JSON.stringify(art));
    for (const list of rail.querySelectorAll(".agenda:not([hidden])"))
      if (box(list).bottom > box($("rail-heading")).top) faults.push("the agenda runs into the quick actions");
  } else if (innerWidth > 1240) faults.push("no rail at " + innerWidth);
  const ids = ["message-from-name", "message-from-address", "message-account", "details-toggle", "message-time", "message-star"];
  const order = ids.map((id) => [id, box($(id))]).filter(([, b]) => b.width > 0);
  for (let i = 1; i < order.length; i++)
    if (order[i - 1][1].right > order[i][1].left + 0.5) faults.push(order[i - 1][0] + " runs over " + order[i][0]);
  if (box($("message-star")).right > box($("reader")).right) faults.push("the star leaves the reader");
  for (const id of ids.slice(0, 2)) {
    const e = $(id);
    if (!(e.scrollWidth > e.clientWidth && e.clientWidth > 40)) faults.push(id + " is not cut with a share of its own: " + e.clientWidth);
  }
  const reply = $("quick-reply-text");
  const tall = reply.offsetHeight;
  reply.value = "x";
  reply.dispatchEvent(new Event("input"));
  const one = reply.offsetHeight;
  reply.value = "";
  reply.dispatchEvent(new Event("input"));
  if (tall !== one) faults.push("the quick reply's placeholder takes " + tall + " px, one line " + one);
  return faults;
)js";

// The page tests' full agenda, as a function body for the page.
std::string full_agenda() {
  std::string out;
  const std::string script = "process.stdout.write('return (' + require(process.argv[1]).fullAgenda.toString() + ')();');";
  if (run_command({"node", "-e", script, FULL_AGENDA_JS}, &out) != 0)
    throw std::runtime_error("the agenda could not be read: " + out);
  return out;
}

// Sets the window's inner size and waits until the page has it. The X
// window is larger by the margin GTK draws around the view.
void resize(MailWindow& w, const std::string& id, int width, int height) {
  const Json now = w.program().client().call("window").value_or(Json::object());
  const int dw = now["outer"]["width"].get<int>() - now["inner"]["width"].get<int>();
  const int dh = now["outer"]["height"].get<int>() - now["inner"]["height"].get<int>();
  w.program().x_tool({"xdotool", "windowsize", "--sync", id, std::to_string(width + dw), std::to_string(height + dh)});
  auto sized = w.wait_for("the page at " + std::to_string(width) + "x" + std::to_string(height),
                          "return innerWidth === args.w && innerHeight === args.h;", {{"w", width}, {"h", height}},
                          std::chrono::seconds(30));
  ASSERT_TRUE(sized) << sized.error() << " " << w.program().client().call("window").value_or(Json()).dump();
}

TEST(MailWindowLayout, TheWindowGivesWayWhereItShouldAtEverySize) {
  WindowProgramOptions options;
  // Room for a window of 1920x1080 with its margins, below the harness's
  // top margin.
  options.screen_width = 2000;
  options.screen_height = 1200;
  MailWindow w(PELGOMAIL, options);
  const MailUser user = new_mail_user("layout");
  const std::string long_from = std::string(300, 'A') + " <" + std::string(218, 'b') + "@example.org>";
  w.dovecot().deliver(user.address, "INBOX",
                      dated_message("Long sender", "Tue, 1 Dec 2026 10:00:00 +0000", "Hello.\r\n", long_from));
  std::string report;
  for (int i = 0; report.size() < 1024 * 1024; ++i)
    report += i % 9 == 0 ? "\r\n" : "Line " + std::to_string(i) + " of the report, see https://x.example/" + std::to_string(i) + "\r\n";
  w.dovecot().deliver(user.address, "INBOX", dated_message("Big report", "Tue, 1 Dec 2026 09:00:00 +0000", report));
  ASSERT_TRUE(w.add_account(user));
  ASSERT_TRUE(w.inbox_subjects(2));
  std::string window;
  w.program().x_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Mail$"}, &window);
  window = window.substr(0, window.find('\n'));

  const std::string agenda = full_agenda();
  ASSERT_TRUE(w.open_message("Long sender"));
  for (const auto& [width, height] : {std::pair{900, 600}, {1280, 800}, {1920, 1080}, {1280, 600}, {1600, 700}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    resize(w, window, width, height);
    // Set again each time: a change from the mail service may redraw the
    // rail from its own agenda.
    ASSERT_TRUE(w.eval(agenda));
    auto faults = w.eval(layout_faults);
    ASSERT_TRUE(faults) << faults.error();
    EXPECT_THAT(*faults, IsEmpty());
  }

  // The report's first piece is the frame's document; the rest follow.
  ASSERT_TRUE(w.open_message("Big report"));
  auto first = w.eval("return document.querySelector('#message-body iframe').srcdoc.length;");
  ASSERT_TRUE(first) << first.error();
  EXPECT_LT(first->get<int>(), 64 * 1024);
  auto whole = w.wait_for("the whole report drawn", R"(
    const doc = document.querySelector("#message-body iframe").contentDocument;
    const want = PelgoMailTest.state.message.text.replace(/\r\n?|\n/g, "").length;
    const have = doc.body.textContent.length;
    return have === want && doc.querySelectorAll(".pelgo-piece").length;
  )");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_GT(whole->get<int>(), 10) << "pieces";
}

}  // namespace
}  // namespace pelgo::testing
