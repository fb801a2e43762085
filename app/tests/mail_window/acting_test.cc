// Reading and acting in the real window, checked on the server: opening,
// starring, archiving and its undo, deleting for good from the trash, and
// a message delivered while the window is open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/mail_window.h"

namespace pelgo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

std::string toast_is(const std::string& text) {
  return "const box = document.getElementById('toast');"
         "return !box.hidden && box.querySelector('span').textContent === " +
         Json(text).dump() + ";";
}

TEST(MailWindowActing, ReadStarArchiveUndoDeleteForeverAndNewMail) {
  const MailUser user = new_mail_user("acting");
  MailWindow w(PELGOMAIL);
  const auto& dovecot = w.dovecot();
  const auto& u = user.address;
  dovecot.deliver(u, "INBOX", dated_message("Read me", "Tue, 1 Dec 2026 10:00:00 +0000", "The body of the message.\r\n"));
  dovecot.deliver(u, "INBOX", dated_message("Archive me", "Tue, 1 Dec 2026 09:00:00 +0000"));
  dovecot.deliver(u, "INBOX", dated_message("Delete me", "Tue, 1 Dec 2026 08:00:00 +0000"));
  auto id = w.add_account(user);
  ASSERT_TRUE(id) << id.error();
  auto rows = w.inbox_subjects(3);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_TRUE(w.hold_toasts());

  // Opening fetches the body; the star lands on the server.
  auto text = w.open_message("Read me");
  ASSERT_TRUE(text) << text.error();
  EXPECT_THAT(*text, HasSubstr("The body of the message."));
  ASSERT_THAT(uids_with_subject(dovecot, u, "INBOX", "Read me"), SizeIs(1));
  const std::uint32_t read_uid = uids_with_subject(dovecot, u, "INBOX", "Read me")[0];
  EXPECT_THAT(server_flags(dovecot, u, "INBOX", read_uid), Not(HasSubstr("\\Flagged")));
  // Read after a moment on it, as the page marks it.
  EXPECT_TRUE(wait_on_server("the opened message as \\Seen", [&] {
    return server_flags(dovecot, u, "INBOX", read_uid).find("\\Seen") != std::string::npos;
  }));
  ASSERT_TRUE(w.click("#message-star"));
  EXPECT_TRUE(wait_on_server("the star as \\Flagged", [&] {
    return server_flags(dovecot, u, "INBOX", read_uid).find("\\Flagged") != std::string::npos;
  }));

  // Archive moves it on the server; Undo brings it back to INBOX.
  ASSERT_TRUE(w.open_message("Archive me"));
  ASSERT_TRUE(w.click(".toolbar [data-action=\"archive\"]"));
  auto archived = w.wait_for("the Archived toast", toast_is("Archived"));
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_TRUE(wait_on_server("the message in Archive", [&] {
    return uids_with_subject(dovecot, u, "Archive", "Archive me").size() == 1 &&
           uids_with_subject(dovecot, u, "INBOX", "Archive me").empty();
  }));
  rows = w.inbox_subjects(2);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_TRUE(w.click_text("Undo", "#toast"));
  EXPECT_TRUE(wait_on_server("the message back in INBOX", [&] {
    return uids_with_subject(dovecot, u, "INBOX", "Archive me").size() == 1 &&
           uids_with_subject(dovecot, u, "Archive", "Archive me").empty();
  }));
  rows = w.inbox_subjects(3);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_THAT(rows->get<std::vector<std::string>>(), ElementsAre("Read me", "Archive me", "Delete me"));

  // Delete moves to the Trash; there, "Delete forever" removes it from the
  // server after asking.
  ASSERT_TRUE(w.open_message("Delete me"));
  ASSERT_TRUE(w.click(".toolbar [data-action=\"trash\"]"));
  EXPECT_TRUE(w.wait_for("the Deleted toast", toast_is("Deleted")));
  EXPECT_TRUE(wait_on_server("the message in Trash", [&] {
    return uids_with_subject(dovecot, u, "Trash", "Delete me").size() == 1;
  }));
  ASSERT_TRUE(w.click_text("Trash", "#smart-list"));
  auto trash = w.inbox_subjects(1);
  ASSERT_TRUE(trash) << trash.error();
  EXPECT_THAT(trash->get<std::vector<std::string>>(), ElementsAre("Delete me"));
  ASSERT_TRUE(w.open_message("Delete me"));
  ASSERT_TRUE(w.click(".toolbar [data-action=\"trash\"]"));
  auto note = w.wait_for("the warning before deleting for good", R"(
    const note = document.querySelector("#menu .menu-note");
    return note && note.textContent;
  )");
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(*note, "This message is deleted from the server and cannot be brought back.");
  ASSERT_TRUE(w.click_text("Delete forever", "#menu"));
  EXPECT_TRUE(w.wait_for("the Deleted for good toast", toast_is("Deleted for good")));
  EXPECT_TRUE(wait_on_server("the Trash emptied", [&] { return dovecot.uids(u, "Trash").empty(); }));
  EXPECT_THAT(uids_with_subject(dovecot, u, "INBOX", "Delete me"), IsEmpty());
  EXPECT_TRUE(w.wait_for("an empty Trash list", "return document.querySelectorAll('#message-list .row').length === 0;"));

  // A message delivered now shows in the inbox with no click: IDLE, then
  // the service's change event.
  ASSERT_TRUE(w.click_text("Inbox", "#inbox-tree"));
  rows = w.inbox_subjects(2);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_TRUE(w.eval("window.changes = []; return shell.event.listen('mail://changed', (e) => changes.push(e.payload))"
                     ".then(() => true);"));
  dovecot.deliver(u, "INBOX", dated_message("Arrived while open", "Wed, 2 Dec 2026 10:00:00 +0000"));
  rows = w.inbox_subjects(3);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_THAT(rows->get<std::vector<std::string>>(), ElementsAre("Arrived while open", "Read me", "Archive me"));
  auto changes = w.eval("return window.changes.length;");
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_GT(changes->get<int>(), 0) << "the list moved without a change event";
}

}  // namespace
}  // namespace pelgo::testing
