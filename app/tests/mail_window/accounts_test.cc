// Adding a password account through the add dialog in the real window, on
// the harness's servers: Dovecot's refusal, a port nobody answers, and the
// inbox that was waiting on the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/mail_window.h"
#include "support/process.h"

namespace pelgo::testing {
namespace {

using ::testing::ElementsAre;

// One window makes three attempts in a row, and the order matters: the fold is read after each
// refusal, and the account count of 0 has to be taken before the attempt that succeeds.
TEST(MailWindowAccounts, TheAddDialogSignsInAndListsTheInboxNewestFirst) {
  const MailUser user = new_mail_user("dialog");
  MailWindow w(PELGOMAIL);
  auto& dovecot = w.dovecot();
  // The dates are out of delivery order on purpose. Delivery gives Oldest, Newest, Middle and its
  // reverse gives Middle, Newest, Oldest, so only sorting by date yields the order expected below.
  dovecot.deliver(user.address, "INBOX", dated_message("Oldest", "Mon, 30 Nov 2026 09:00:00 +0000"));
  dovecot.deliver(user.address, "INBOX", dated_message("Newest", "Tue, 1 Dec 2026 11:00:00 +0000"));
  dovecot.deliver(user.address, "INBOX", dated_message("Middle", "Tue, 1 Dec 2026 08:00:00 +0000"));

  const auto fold_open = [&] { return w.eval("return document.getElementById('server-details').open;"); };

  auto wrong = w.add_account_through_dialog(harness_account_config(user, "not-the-password"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "127.0.0.1 refused the user name or password. The server said: [AUTHENTICATIONFAILED] "
            "Authentication failed.");
  // A refused password is no server trouble: the fold stays shut.
  EXPECT_EQ(fold_open(), Json(false));

  // Only the port differs from the working configuration. With the right password in place, a
  // refused sign-in cannot be mistaken for the connection failure.
  Json nobody = harness_account_config(user, user.password);
  const std::uint16_t port = free_port();
  nobody["imap"]["port"] = port;
  auto unreachable = w.add_account_through_dialog(nobody);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "Could not reach 127.0.0.1 on port " + std::to_string(port) +
                                     ": nothing answered there. Check the server name and port under Servers.");
  // The error text sends the user to Servers, so the fold has to be open by now, unlike after the
  // refused password.
  EXPECT_EQ(fold_open(), Json(true));
  // Neither failed attempt may leave a half-added account in the page's state.
  auto listed = w.eval("return PelgoMailTest.state.accounts.length;");
  EXPECT_EQ(listed, Json(0));

  auto added = w.add_account_through_dialog(harness_account_config(user, user.password));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, "Added " + user.address + ". The first copy of the mailbox can take a few minutes.");
  auto subjects = w.inbox_subjects(3);
  ASSERT_TRUE(subjects) << subjects.error();
  EXPECT_THAT(subjects->get<std::vector<std::string>>(), ElementsAre("Newest", "Middle", "Oldest"));
  // Nothing is picked yet, and the reader no longer asks for an account.
  auto reader = w.eval(R"(
    return [document.getElementById("reader-empty").hidden, document.getElementById("reader-empty-text").textContent];
  )");
  ASSERT_TRUE(reader) << reader.error();
  // The first value is the placeholder's hidden flag, so false means its text is on show.
  EXPECT_EQ(*reader, Json::array({false, "Choose a message to read it here."}));
  // An unset or empty error becomes null, so one expected value covers both.
  auto account = w.eval("return PelgoMailTest.state.accounts.map((a) => [a.email, a.error || null]);");
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(*account, Json::array({Json::array({user.address, nullptr})}));
}

// The Servers fold of both dialogs in the real window, wide and small: the
// port and encryption fields keep their widths and nothing scrolls
// sideways.
TEST(MailWindowAccounts, TheServerFieldsKeepTheirWidthsWideAndSmall) {
  const MailUser user = new_mail_user("widths");
  WindowProgramOptions options;
  // The screen must stay larger than the biggest window size tried below, 1440 by 940.
  options.screen_width = 1600;
  options.screen_height = 1000;
  options.settings_json = R"({"titlebar": "system"})";
  MailWindow w(PELGOMAIL, options);
  ASSERT_TRUE(w.add_account(user));
  std::string id;
  w.program().x_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Mail$"}, &id);
  // The search prints one id per line and the first is kept. Without a newline, find gives npos
  // and the whole string stays.
  id = id.substr(0, id.find('\n'));
  ASSERT_FALSE(id.empty());

  // One script measures both dialogs, told apart by args. Widths are those of the enclosing
  // .field, rounded so that fractional layout compares with whole pixels. The sideways value is
  // the overflow: 520 pixels of content in a 500 pixel body would give 20.
  constexpr const char* measure = R"(
    const body = document.querySelector("#" + args.dialog + " .dialog-body");
    const width = (name) => Math.round(document.getElementById(args.prefix + "-" + name).closest(".field").getBoundingClientRect().width);
    return {
      ports: [width("imap-port"), width("smtp-port")],
      security: [width("imap-security"), width("smtp-security")],
      sideways: body.scrollWidth - body.clientWidth,
    };
  )";
  // The same numbers hold at both window sizes, so a field that stretches or shrinks with the
  // window fails in at least one pass.
  const Json fitted = {{"ports", {90, 90}}, {"security", {132, 132}}, {"sideways", 0}};
  for (auto [width, height] : {std::pair{1440, 940}, std::pair{900, 600}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    w.program().x_tool({"xdotool", "windowsize", "--sync", id, std::to_string(width), std::to_string(height)});
    // The X window can have its new size before the page is laid out again. Measuring without this
    // wait could read the previous size's layout.
    ASSERT_TRUE(w.wait_for("the page at the window's size", "return innerWidth === args.w && innerHeight === args.h;",
                           {{"w", width}, {"h", height}}));

    // Clicking the summary toggles the fold, so this relies on the dialog opening with it shut, in
    // the second pass too. Were it already open, the click would shut it and the assertion below
    // would stop the test.
    auto opened = w.eval(R"(
      document.getElementById("add-account").click();
      document.querySelector("#server-details summary").click();
      return document.getElementById("server-details").open;
    )");
    ASSERT_EQ(opened, Json(true));
    EXPECT_EQ(w.eval(measure, {{"dialog", "account-dialog"}, {"prefix", "acct"}}), fitted);
    ASSERT_TRUE(w.eval("document.getElementById('account-dialog').close(); return true;"));

    // The edit dialog is opened through the page's test hook, on the account added at the start,
    // which is why that step must succeed first.
    auto edited = w.eval(R"(
      PelgoMailTest.accounts.openEditAccount(PelgoMailTest.state.accounts[0]);
      document.querySelector("#edit-server-details summary").click();
      return document.getElementById("edit-server-details").open;
    )");
    ASSERT_EQ(edited, Json(true));
    EXPECT_EQ(w.eval(measure, {{"dialog", "edit-dialog"}, {"prefix", "edit"}}), fitted);
    // Closed so that the next size starts with no dialog left open.
    ASSERT_TRUE(w.eval("document.getElementById('edit-dialog').close(); return true;"));
  }
}

}  // namespace
}  // namespace pelgo::testing
