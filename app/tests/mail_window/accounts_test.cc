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

TEST(MailWindowAccounts, TheAddDialogSignsInAndListsTheInboxNewestFirst) {
  const MailUser user = new_mail_user("dialog");
  MailWindow w(PELGOMAIL);
  auto& dovecot = w.dovecot();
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

  Json nobody = harness_account_config(user, user.password);
  const std::uint16_t port = free_port();
  nobody["imap"]["port"] = port;
  auto unreachable = w.add_account_through_dialog(nobody);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "Could not reach 127.0.0.1 on port " + std::to_string(port) +
                                     ": nothing answered there. Check the server name and port under Servers.");
  EXPECT_EQ(fold_open(), Json(true));
  auto listed = w.eval("return PelgoMailTest.state.accounts.length;");
  EXPECT_EQ(listed, Json(0));

  auto added = w.add_account_through_dialog(harness_account_config(user, user.password));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, "Added " + user.address + ". The first copy of the mailbox can take a few minutes.");
  auto subjects = w.inbox_subjects(3);
  ASSERT_TRUE(subjects) << subjects.error();
  EXPECT_THAT(subjects->get<std::vector<std::string>>(), ElementsAre("Newest", "Middle", "Oldest"));
  auto account = w.eval("return PelgoMailTest.state.accounts.map((a) => [a.email, a.error || null]);");
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(*account, Json::array({Json::array({user.address, nullptr})}));
}

}  // namespace
}  // namespace pelgo::testing
