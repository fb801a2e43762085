/*
 * Checks the mail state snapshot, the view and setting operations and the wording of a failed sent
 * copy. The service tests each build a LocalService, fill its store and error tables, run the
 * operation and compare what it returns, stores or notifies. The snapshot tests cover account
 * kinds, error precedence, a store failure, the agenda's edges in several time zones, and
 * recording an error while folders are counted. Where a test uses the store itself it holds the
 * lock for one statement or block, because the operations take that lock too.
 */
#include "service/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string_view>
#include <thread>

#include "calendar/calendar.h"
#include "service/local_testing.h"
#include "service/outbox.h"
#include "service/settings.h"
#include "service/views.h"
#include "store/sqlite.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace pelgo {
namespace {

using testing::LocalService;
using testing::password_account;

// A keyring that holds nothing and accepts every write without keeping it. get answers "no such
// secret" instead of an error, so the backend looks like a working one.
class NoKeyring : public SecretBackend {
 public:
  KeyringResult<std::optional<std::string>> get(const std::string&) override { return std::nullopt; }
  KeyringResult<void> set(const std::string&, const std::string&) override { return {}; }
  KeyringResult<void> remove(const std::string&) override { return {}; }
};

// Keeps the order of the views, so a comparison checks their order as well as which ones are
// there.
std::vector<std::string> view_ids(const MailState& state) {
  std::vector<std::string> ids;
  for (const View& view : state.views) ids.push_back(view.id);
  return ids;
}

// The variable has to be set before the service is built, and the options' own secret store is
// dropped, so that the kind reported is the one chosen through the environment.
TEST(MailState, WithoutAccountsShowsStoredViewsSettingsAndTheSecretStore) {
  testing::ScopedEnv env("PELGO_MAIL_SECRET_STORE", "file");
  LocalService local([](ServiceOptions& options) { options.secrets.reset(); });
  ASSERT_TRUE(set_mail_setting(*local, "theme", Json("dark")));
  auto state = mail_state_snapshot(*local);
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->accounts.empty());
  EXPECT_TRUE(state->folders.empty());
  // Nothing was saved here: a new store already holds this one view.
  EXPECT_EQ(view_ids(*state), std::vector<std::string>{"v-newsletters"});
  EXPECT_EQ(state->settings, (Json{{"theme", "dark"}}));  // no "_views_seeded"
  EXPECT_EQ(state->secret_store, "file");
  EXPECT_TRUE(state->agenda.empty());

  // The options arrive with a secret store whose path names the directory to use; only the backend
  // is exchanged.
  LocalService keyring([](ServiceOptions& options) {
    options.secrets = secret_store_build(options.secrets->path->parent_path(), std::make_shared<NoKeyring>());
  });
  EXPECT_EQ(mail_state_snapshot(*keyring)->secret_store, "keyring");
}

// Both configs come from the same helper and differ in how they sign in, so the absent servers and
// user of a1 show that the summary goes by the kind of account.
TEST(MailState, AccountsTheirServersFoldersAndViews) {
  LocalService local;
  AccountConfig oauth = password_account("me@gmail.example", "Gmail");
  oauth.auth = "oauth";
  oauth.provider = "google";
  // An empty color must reach the view as a set but empty string, which the comparison of the
  // first view below checks.
  oauth.color = "";
  AccountConfig plain = password_account("me@work.example", "Work");
  plain.provider = "google";  // left over; a password account shows none
  local.add_account("a1", oauth);
  local.add_account("a2", plain);
  const auto inbox = local.add_folder("a2", "INBOX", "inbox");
  // Only the subject is given, and such a message counts as unread: the folder below is expected
  // to have total 1 and unread 1.
  local.add_message("a2", inbox, 1, MessageSummary{.subject = "one"});
  ASSERT_TRUE(save_view(*local, View{.id = "v-mine", .name = "Mine", .icon = {}, .color = {}, .query = "x"}));

  auto state = mail_state_snapshot(*local);
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->accounts.size(), 2u);
  const AccountSummary& a1 = state->accounts[0];
  EXPECT_EQ(a1.provider, "google");
  EXPECT_EQ(a1.imap, std::nullopt);
  EXPECT_EQ(a1.smtp, std::nullopt);
  EXPECT_EQ(a1.user, "");
  EXPECT_TRUE(a1.aliases.empty());
  const AccountSummary& a2 = state->accounts[1];
  EXPECT_EQ(a2.provider, std::nullopt);
  EXPECT_EQ(a2.imap, plain.imap);
  EXPECT_EQ(a2.user, "me");
  EXPECT_EQ(a2.label, "Work");

  ASSERT_EQ(state->folders.size(), 2u);
  EXPECT_EQ(state->folders[0].account, "a1");
  EXPECT_TRUE(state->folders[0].folders.empty());
  ASSERT_EQ(state->folders[1].folders.size(), 1u);
  EXPECT_EQ(state->folders[1].folders[0].total, 1);
  EXPECT_EQ(state->folders[1].folders[0].unread, 1);

  // Account views come first, in account order, then the stored views with the new one after the
  // one already there.
  EXPECT_EQ(view_ids(*state), (std::vector<std::string>{"account-a1", "account-a2", "v-newsletters", "v-mine"}));
  EXPECT_EQ(state->views[0], (View{.id = "account-a1", .name = "Gmail", .icon = std::nullopt, .color = "",
                                   .query = "account:a1"}));
  EXPECT_EQ(state->views[1].color, "#aa0000");
}

// All cases share one service and one snapshot, one account per case, so an error that leaked from
// one account to another would show as well.
TEST(MailState, ErrorPrecedenceAndNeedsPassword) {
  LocalService local;
  // The refusal words sit inside a longer sentence here, which checks that they are searched for
  // and not compared whole.
  const std::string refused = "The server refused the user name or password (AUTHENTICATIONFAILED).";
  // The fields up to outbox are what is set up for the account; the last two are what its summary
  // must show.
  struct Case {
    std::string name;
    bool oauth;
    std::optional<std::string> account_error;
    std::optional<std::string> signin_failure;
    bool outbox;
    std::optional<std::string> error;
    bool needs_password;
  };
  // The stored reason is "  Quota exceeded " with spaces around it; the sentence trims it and adds
  // the full stop. One failure that is not parked gives "yet" and "the next sync".
  const std::string outbox_text =
      "A message was sent, but its copy could not be put in Sent yet. Quota exceeded. It is kept and tried "
      "again with the next sync.";
  // In the first row the text is "Offline.", which says nothing of a password, yet the sign-in
  // failure behind it makes needs_password true. The two provider rows repeat errors that do set
  // it for a password account and expect false.
  const Case cases[] = {
      {"all three", false, "Offline.", "Refused. Enter the password again.", true, "Offline.", true},
      {"failure over outbox", false, std::nullopt, "Refused. Enter the password again.", true,
       "Refused. Enter the password again.", true},
      {"outbox only", false, std::nullopt, std::nullopt, true, outbox_text, false},
      {"password missing", false, std::string(password_missing_sentence), std::nullopt, false,
       std::string(password_missing_sentence), true},
      {"refused inside", false, refused, std::nullopt, false, refused, true},
      {"provider refused", true, refused, std::nullopt, false, refused, false},
      {"provider missing", true, std::string(password_missing_sentence), std::nullopt, false,
       std::string(password_missing_sentence), false},
      {"other error", false, "The server did not answer.", std::nullopt, false, "The server did not answer.", false},
      {"none", false, std::nullopt, std::nullopt, false, std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Ids run from a0 to a8. The checks below pair accounts[i] with cases[i], so the accounts must
    // come back in the order they are added.
    const std::string id = "a" + std::to_string(n++);
    AccountConfig config = password_account(id + "@example.org");
    if (c.oauth) config.auth = "oauth";
    local.add_account(id, config);
    if (c.account_error) local.service->account_errors->lock()->emplace(id, *c.account_error);
    if (c.signin_failure) local.service->credentials->signin_failures.lock()->emplace(id, *c.signin_failure);
    if (c.outbox) {
      // Held to the end of this block only; the snapshot after the loop needs the same lock.
      auto db = local.service->store->lock();
      auto entry = store_outbox_add(*db, id, "Sent", "bytes");
      ASSERT_TRUE(entry);
      ASSERT_TRUE(store_outbox_failed(*db, *entry, "  Quota exceeded ", false));
    }
  }
  auto state = mail_state_snapshot(*local);
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->accounts.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(state->accounts[i].error, cases[i].error);
    EXPECT_EQ(state->accounts[i].needs_password, cases[i].needs_password);
  }
}

TEST(MailState, StoreFailureAnswersTheSentenceAndNoState) {
  LocalService local;
  local.add_account("a1", password_account("me@example.org"));
  // The snapshot reads views after accounts and folders, so this failure comes when part of the
  // state is already filled in, and none of it may be returned.
  local.exec("DROP TABLE view");
  auto state = mail_state_snapshot(*local);
  ASSERT_FALSE(state);
  EXPECT_THAT(state.error(), ::testing::StartsWith("The local copy of your mail could not be read: "));
}

// Counting a big store takes a while; meanwhile a worker must still be
// able to record its error.
TEST(MailState, CountsFoldersWithoutHoldingTheAccountErrors) {
  LocalService local;
  local.add_account("a1", password_account("me@example.org"));
  local.add_folder("a1", "INBOX", "inbox");
  // recorded is atomic because the recorder thread sets it while the snapshot's thread polls it.
  // The two plain flags are touched only on the test's own thread, where the trace callback also
  // runs.
  struct Probe {
    Service* service = nullptr;
    std::thread recorder;
    std::atomic<bool> recorded{false};
    bool counting = false;
    bool recorded_while_counting = false;
  } probe{.service = &*local};
  // The lock is a temporary that ends with this statement. Keeping it would block the snapshot,
  // which takes the same lock.
  sqlite3* db = local.service->store->lock()->db().get();
  // Runs on the snapshot's thread as each of its statements starts.
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* statement, void*) {
        auto* p = static_cast<Probe*>(context);
        // Acts on the first statement with "COUNT(" in its text and lets later ones pass:
        // assigning a new thread over one not yet joined would end the program.
        if (p->counting || !std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))).contains("COUNT("))
          return 0;
        p->counting = true;
        p->recorder = std::thread([p] {
          (*p->service->account_errors->lock())["a1"] = "Recorded meanwhile.";
          p->recorded = true;
        });
        // Holds the count up, with the store lock still taken, until the error is recorded. If the
        // snapshot also held account_errors, the recorder could not finish and this would give
        // false after 10 seconds instead of hanging.
        p->recorded_while_counting = testing::wait_until([p] { return p->recorded.load(); }, std::chrono::seconds(10));
        return 0;
      },
      &probe);
  auto state = mail_state_snapshot(*local);
  // The callback keeps a pointer to probe, which is destroyed before the service is, so tracing
  // has to stop here.
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  // Comes before the assertions, since a failed ASSERT returns at once and destroying a joinable
  // thread ends the program. Without a count no thread was started, and there is nothing to join.
  if (probe.recorder.joinable()) probe.recorder.join();
  ASSERT_TRUE(state) << state.error();
  // Without this a snapshot that ran no matching statement would fail the next check with a
  // misleading message.
  ASSERT_TRUE(probe.counting) << "the snapshot counted no folder";
  EXPECT_TRUE(probe.recorded_while_counting) << "the error waited for the counts";
}

TEST(SentCopyFailureText, WordsTheReasonOnce) {
  // Parked after 3 tries: the sentence names the count and promises the next start of Mail. The
  // reason is trimmed and gets a full stop.
  EXPECT_EQ(sent_copy_failure_text("Sent", " Over quota ", 3, true),
            "A message was sent, but its copy could not be put in Sent after 3 tries. Over quota. The copy is "
            "kept and tried again the next time Mail starts.");
  // A reason that already ends in a question mark gets no full stop after it.
  EXPECT_EQ(sent_copy_failure_text("Sent", "Why?", 1, false),
            "A message was sent, but its copy could not be put in Sent yet. Why? It is kept and tried again with "
            "the next sync.");
  // A reason of spaces alone is left out, without a stray full stop or double space.
  EXPECT_EQ(sent_copy_failure_text("Sent", "  ", 1, false),
            "A message was sent, but its copy could not be put in Sent yet. It is kept and tried again with the "
            "next sync.");
}

// ---- the agenda ----

std::string ics_time(std::int64_t ms) {
  // Whole seconds in UTC, so the pinned zone does not shift an invitation's times: 1704067200000
  // gives 20240101T000000Z. Any part of a second is dropped.
  const std::time_t seconds = ms / 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// The title doubles as the UID, so invitations with different titles are different events. The
// organizer's CN, Olga, is what the agenda is expected to show.
std::string invitation(const std::string& title, std::int64_t start, std::int64_t end) {
  return "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:" + title + "\r\nSUMMARY:" + title +
         "\r\nDTSTART:" + ics_time(start) + "\r\nDTEND:" + ics_time(end) +
         "\r\nLOCATION:Room 1\r\nORGANIZER;CN=Olga:mailto:olga@example.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Pins the local zone for one scope. The constructor uses EXPECT because ASSERT returns from its
// function, which a constructor does not allow; a refused name is therefore reported and the test
// goes on.
struct PinnedZone {
  explicit PinnedZone(std::string_view name) { EXPECT_TRUE(set_local_zone_for_tests(name)); }
  ~PinnedZone() { (void)set_local_zone_for_tests(""); }
};

std::chrono::system_clock::time_point at_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(MailState, AgendaCoversFifteenDaysFromLocalMidnight) {
  struct Case {
    std::string_view zone;
    std::int64_t now;       // ms
    std::int64_t midnight;  // today's local midnight, ms
  };
  // On the change days the clock misleads: in Berlin it reads 10:00 but midnight was 9 hours ago,
  // in New York 07:00 but 8 hours ago. In Tokyo the local date is already one ahead of the UTC
  // date.
  const Case cases[] = {
      {"Europe/Berlin", 1711872000000, 1711839600000},     // 2024-03-31 10:00 CEST, the spring change day
      {"America/New_York", 1730635200000, 1730606400000},  // 2024-11-03 07:00 EST, the autumn change day
      {"Asia/Tokyo", 1717272000000, 1717254000000},        // 2024-06-01 20:00Z is 06-02 05:00 local
      {"UTC", 1704067200000, 1704067200000},
  };
  constexpr std::int64_t hour = 3'600'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone));
    PinnedZone pin(c.zone);
    // Captures the moment by value, so the clock stands still and the snapshot sees the same
    // "today" however long the case runs.
    LocalService local([&](ServiceOptions& options) { options.clock = [now = c.now] { return at_ms(now); }; });
    local.add_account("a1", password_account("me@example.org"));
    local.add_account("a2", password_account("two@example.org"));
    const auto inbox = local.add_folder("a1", "INBOX", "inbox");
    const auto trash = local.add_folder("a1", "Trash", "trash");
    const auto junk = local.add_folder("a1", "Junk", "junk");
    // No account "gone" is added, so its invitation has no color to look up.
    const auto ghost = local.add_folder("gone", "INBOX", "inbox");
    const std::int64_t end = c.midnight + agenda_span_ms;
    struct Invite {
      std::int64_t folder;
      std::string account, title;
      std::int64_t start, end;
    };
    // The window takes in its start and leaves out its end: an event must end after midnight and
    // start before the end. Those that only touch an edge, and those in trash or junk, must be
    // missing.
    const Invite invites[] = {
        {inbox, "a1", "running at midnight", c.midnight - hour, c.midnight + hour},
        {inbox, "a1", "ended at midnight", c.midnight - hour, c.midnight},
        {inbox, "a1", "last minute", end - 60'000, end},
        {inbox, "a1", "at the end", end, end + hour},
        {trash, "a1", "in the trash", c.midnight + hour, c.midnight + 2 * hour},
        {junk, "a1", "in junk", c.midnight + hour, c.midnight + 2 * hour},
        {ghost, "gone", "of no account", c.midnight + 3 * hour, c.midnight + 4 * hour},
    };
    std::uint32_t uid = 1;
    for (const Invite& invite : invites) {
      // The numbering runs across folders, so the first invitation has uid 1, the one in the
      // message key expected below.
      local.add_message(invite.account, invite.folder, uid, MessageSummary{.subject = invite.title});
      ASSERT_TRUE(store_upsert_invite(*local.service->store->lock(), invite.account, invite.folder, uid,
                                      invitation(invite.title, invite.start, invite.end)));
      ++uid;
    }
    auto state = mail_state_snapshot(*local);
    ASSERT_TRUE(state) << state.error();
    // Three of the seven remain, ordered by start and not by account or insertion: midnight less
    // an hour, midnight plus three hours, a minute before the end.
    ASSERT_EQ(state->agenda.size(), 3u);
    // An event already running at midnight keeps its real start, an hour before the window; it is
    // not cut to the edge.
    EXPECT_EQ(state->agenda[0], (Json{{"account", "a1"},
                                      {"allDay", false},
                                      {"color", "#aa0000"},
                                      {"end", c.midnight + hour},
                                      {"location", "Room 1"},
                                      {"message", make_message_key("a1", inbox, 1)},
                                      {"organizer", "Olga"},
                                      {"start", c.midnight - hour},
                                      {"title", "running at midnight"}}));
    EXPECT_EQ(state->agenda[1]["title"], "of no account");
    EXPECT_EQ(state->agenda[1]["color"], nullptr);
    EXPECT_EQ(state->agenda[2]["title"], "last minute");
  }
}

// ---- views and settings ----

TEST(ViewsAndSettings, SaveDeleteAndTheirRefusals) {
  LocalService local;
  const View mine{.id = "v-mine", .name = "Mine", .icon = "star", .color = "#00f", .query = "is:flagged"};
  ASSERT_TRUE(save_view(*local, mine));
  // Saving under an id already stored replaces that view and keeps its place, so it still comes
  // before the new one.
  ASSERT_TRUE(save_view(*local, View{.id = "v-newsletters", .name = "Lists", .icon = {}, .color = {}, .query = "q"}));
  EXPECT_EQ(store_views(*local.service->store->lock()).value(),
            (std::vector<View>{{.id = "v-newsletters", .name = "Lists", .icon = {}, .color = {}, .query = "q"}, mine}));
  ASSERT_TRUE(delete_view(*local, "v-mine"));
  ASSERT_TRUE(delete_view(*local, "v-never-stored"));
  // Two saves and two deletes make four notices: deleting a view that was never stored succeeds
  // and notifies like the rest.
  EXPECT_EQ(local.notified(), (std::vector<Json>(4, Json{{"views", true}})));

  // The prefix alone decides: the bare "account-" is refused, and so is account-a1 although this
  // service has no such account.
  for (std::string_view id : {"account-", "account-a1"}) {
    auto refused = delete_view(*local, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "An account's own view goes when the account does.");
  }
  // Like any other id: one byte different, or too short.
  ASSERT_TRUE(save_view(*local, View{.id = "account_", .name = "n", .icon = {}, .color = {}, .query = "q"}));
  EXPECT_TRUE(delete_view(*local, "account_"));
  EXPECT_TRUE(delete_view(*local, "account"));
  // Only the replaced view is left; v-mine and account_ were both deleted.
  EXPECT_EQ(store_views(*local.service->store->lock())->size(), 1u);

  auto internal = set_mail_setting(*local, "_views_seeded", Json(false));
  ASSERT_FALSE(internal);
  EXPECT_EQ(internal.error(), "That setting is not one the window can change.");
  const auto before = local.notified().size();
  ASSERT_TRUE(set_mail_setting(*local, "theme", Json("dark")));
  // An empty key has no leading underscore, so it is stored like any other, and a value need not
  // be a string.
  ASSERT_TRUE(set_mail_setting(*local, "", Json(1)));
  EXPECT_EQ(local.notified().size(), before);
  // Keys with a leading underscore are left out of the settings read back, though the next check
  // finds the entry still stored.
  EXPECT_EQ(store_settings(*local.service->store->lock()).value(), (Json{{"", 1}, {"theme", "dark"}}));
  EXPECT_TRUE(store_has_setting(*local.service->store->lock(), "_views_seeded").value());

  // With the table gone the save fails inside the store, whose own message follows the colon and
  // gets a full stop.
  local.exec("DROP TABLE view");
  auto broken = save_view(*local, mine);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "A change to the local copy of your mail could not be saved: no such table: view.");
}

}  // namespace
}  // namespace pelgo
