// The window's keys while the user writes, with real key presses on the
// window's display: every key of the list's and the reader's table, typed
// with the focus on each control of a new message, leaves the message in
// the reader as it was, here and on the server, and sends nothing; and Tab
// from To reaches Subject.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "support/mail_window.h"

namespace pelgo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// The table's keys, by their X names.
const std::vector<std::string> table_keys = {"j", "Down", "k",  "Up", "slash", "c", "n", "e", "numbersign",
                                             "Delete", "r", "a", "f", "s", "u",   "b", "v", "l"};

// Gives the program's window the X focus, so that typed keys reach it.
Status focus_window(MailWindow& w) {
  std::string id;
  w.program().x_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Mail$"}, &id);
  const unsigned long window = std::strtoul(id.c_str(), nullptr, 10);
  if (window == 0) return std::unexpected("no window named Mail: " + id);
  std::string out;
  if (w.program().x_tool({"xdotool", "windowactivate", "--sync", std::to_string(window)}, &out) != 0)
    return std::unexpected("the window could not be activated: " + out);
  return {};
}

// Every key press the page has seen, counted before any handler of its own.
constexpr const char* count_keys = R"(
  window.__keysSeen = 0;
  window.addEventListener("keydown", () => { window.__keysSeen++; }, true);
  return true;
)";

// Presses `keys` on the display and waits until the page has had them all:
// the count is the barrier, so the next step never overtakes a key.
Status press(MailWindow& w, const std::vector<std::string>& keys, int& seen) {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "15"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  std::string out;
  if (w.program().x_tool(argv, &out) != 0) return std::unexpected("xdotool: " + out);
  seen += static_cast<int>(keys.size());
  auto had = w.wait_for("the page to have every key pressed", "return window.__keysSeen >= args.seen;",
                        {{"seen", seen}});
  if (!had) return std::unexpected(had.error());
  return {};
}

class MailWindowKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<MailWindow>(PELGOMAIL);
    me_ = new_mail_user("writer");
    peer_ = new_mail_user("reader-sender");
    for (const auto& subject : {"The reader's message", "Another message"})
      window_->dovecot().deliver(me_.address, "INBOX",
                                 dated_message(subject, "Tue, 1 Dec 2026 10:00:00 +0000", "Hello.\r\n",
                                               "Pat <" + peer_.address + ">", me_.address));
    ASSERT_TRUE(window_->add_account(me_));
    ASSERT_TRUE(window_->inbox_subjects(2));
    auto shown = window_->open_message("The reader's message");
    ASSERT_TRUE(shown) << shown.error();
    // Read on its own after a moment: that mark is the reader's, not a key's.
    ASSERT_TRUE(window_->wait_for("the message marked read", R"(
      const m = PelgoMailTest.state.shown.find((x) => x.subject === "The reader's message");
      return Boolean(m && m.seen);
    )"));
    ASSERT_TRUE(window_->eval(count_keys));
    auto focused = focus_window(*window_);
    ASSERT_TRUE(focused) << focused.error();
    ASSERT_TRUE(window_->click("#compose"));
    ASSERT_TRUE(window_->wait_for("a new message", R"(return !document.getElementById("composer").hidden;)"));
  }

  MailWindow& w() { return *window_; }

  std::unique_ptr<MailWindow> window_;
  MailUser me_, peer_;
};

TEST_F(MailWindowKeys, TheTablesKeysActOnNothingFromTheComposersControls) {
  ASSERT_TRUE(w().click("#compose-cc-toggle"));
  auto controls = w().eval(R"(
    const shown = (el) => el.getClientRects().length > 0 && !el.closest("[hidden]");
    return [...document.querySelectorAll("#composer button, #composer input, #composer select, #composer [contenteditable=true]")]
      .filter((el) => shown(el) && !el.disabled)
      .map((el, i) => { el.dataset.keysProbe = String(i); return `[data-keys-probe="${i}"]`; });
  )");
  ASSERT_TRUE(controls) << controls.error();
  ASSERT_GE(controls->size(), 12u);
  auto before = w().commands();
  ASSERT_TRUE(before) << before.error();

  int seen = 0;
  for (const auto& control : *controls) {
    SCOPED_TRACE(control.get<std::string>());
    auto put = w().eval("document.querySelector(args.control).focus(); return document.activeElement.matches(args.control);",
                        {{"control", control}});
    ASSERT_TRUE(put && *put == true) << (put ? put->dump() : put.error());
    auto pressed = press(w(), table_keys, seen);
    ASSERT_TRUE(pressed) << pressed.error();
  }

  // The page's calls reach the shell in order: one more, answered, puts
  // every call the keys made in its record.
  ASSERT_TRUE(w().eval("await shell.core.invoke('mail_state', {}); return true;"));
  auto page = w().eval(R"(
    const m = PelgoMailTest.state.message;
    return { subject: m && m.subject, flagged: Boolean(m && m.flagged),
             composer: document.getElementById("composer-title").textContent,
             menu: !document.getElementById("menu").hidden };
  )");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, Json({{"subject", "The reader's message"}, {"flagged", false}, {"composer", "New message"}, {"menu", false}}));

  auto after = w().commands();
  ASSERT_TRUE(after) << after.error();
  const std::set<std::string> writing = {"mail_people", "mail_save_draft", "mail_state", "mail_list",
                                         "can_update_in_place", "package_managed"};
  for (std::size_t i = before->size(); i < after->size(); ++i)
    EXPECT_TRUE(writing.contains((*after)[i]["name"].get<std::string>())) << (*after)[i].dump() << " was called while writing";

  // On the server: the message unflagged, unanswered and in the inbox,
  // nothing sent to its sender and no reply among the drafts.
  const auto uids = uids_with_subject(w().dovecot(), me_.address, "INBOX", "The reader's message");
  ASSERT_THAT(uids, SizeIs(1));
  const std::string flags = server_flags(w().dovecot(), me_.address, "INBOX", uids[0]);
  EXPECT_THAT(flags, Not(HasSubstr("\\Flagged")));
  EXPECT_THAT(flags, Not(HasSubstr("\\Answered")));
  EXPECT_THAT(uids_with_subject(w().dovecot(), me_.address, "INBOX", "Another message"), SizeIs(1));
  EXPECT_THAT(uids_with_subject(w().dovecot(), peer_.address, "INBOX", ""), IsEmpty());
  EXPECT_THAT(uids_with_subject(w().dovecot(), me_.address, "Drafts", "Re:"), IsEmpty());
}

TEST_F(MailWindowKeys, TabFromToReachesSubject) {
  int seen = 0;
  ASSERT_TRUE(w().eval(R"(document.getElementById("compose-to").focus(); return true;)"));
  auto typed = press(w(), {"b", "o", "b", "at", "e", "x", "period", "o", "r", "g", "Tab"}, seen);
  ASSERT_TRUE(typed) << typed.error();
  auto where = w().eval(R"(return [document.getElementById("compose-to").value, document.activeElement.id];)");
  ASSERT_TRUE(where) << where.error();
  EXPECT_EQ(*where, Json::array({"bob@ex.org", "compose-subject"}));
}

}  // namespace
}  // namespace pelgo::testing
