// The about box in the real window: filled from the program's own about
// record, and its update check answering as a build without the updater's
// key does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/window_program.h"

namespace {

using ::testing::MatchesRegex;
using pelgo::Json;
using pelgo::testing::WindowProgram;

// Two scripts run in the page in order: the first opens the fold and reads its heading and rows,
// the second clicks the update button. The second does not wait for that button, so it depends on
// the first having filled the body.
TEST(AboutWindow, ShowsThisBuildAndItsUpdateCheck) {
  WindowProgram p(PELGOMAIL);
  auto& c = p.client();
  // Opening the fold fills it, as the user's click does.
  auto box = c.eval(R"(
    const fold = document.querySelector(".about-fold, #about-fold");
    fold.open = true;
    const body = fold.querySelector("#about-body, .about-body");
    for (let i = 0; i < 200 && !body.querySelector(".about-update"); i++)
      await new Promise((r) => setTimeout(r, 50));
    const rows = {};
    for (const dt of body.querySelectorAll("dt")) rows[dt.textContent] = dt.nextElementSibling.textContent;
    return { head: (body.querySelector(".about-app") || body).textContent, rows: rows };
  )");
  // The script stops polling after 200 waits of 50 ms, about 10 seconds, and returns what it has;
  // a box still unfilled fails at the heading below.
  ASSERT_TRUE(box) << box.error();
  EXPECT_EQ((*box)["head"], "Mail 0.8.0") << box->dump();
  const Json& rows = (*box)["rows"];
  EXPECT_EQ(rows.value("Suite", ""), "PelgoWorks 0.8.0");
  EXPECT_EQ(rows.value("Engine", ""), "AppleWebKit 605.1.15");
  std::string webkit;
  // The expected version comes from the installed library at run time, so an upgrade needs no edit
  // here. The trailing newline has to go before the comparison.
  ASSERT_EQ(pelgo::testing::run_command({"pkg-config", "--modversion", "webkit2gtk-4.1"}, &webkit), 0);
  while (!webkit.empty() && (webkit.back() == '\n' || webkit.back() == ' ')) webkit.pop_back();
  EXPECT_EQ(rows.value("WebKitGTK", ""), webkit) << rows.dump();
  EXPECT_THAT(rows.value("Platform", ""), MatchesRegex("x86_64-.*linux.*")) << rows.dump();
  // Commit and release differ between builds, so only their presence is checked.
  EXPECT_FALSE(rows.value("Commit", "").empty()) << rows.dump();
  EXPECT_FALSE(rows.value("Release", "").empty()) << rows.dump();

  // Polling passes over both the empty line and the interim text, so neither is taken for the
  // answer unless time runs out.
  auto status = c.eval(R"(
    const body = document.querySelector("#about-body, .about-body");
    body.querySelector(".about-update").click();
    const line = body.querySelector(".about-update-status");
    for (let i = 0; i < 200 && (line.textContent === "" || line.textContent === "Checking for updates..."); i++)
      await new Promise((r) => setTimeout(r, 50));
    return line.textContent;
  )");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, "This build cannot update itself");
}

}  // namespace
