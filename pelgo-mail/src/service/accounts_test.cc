/*
 * Checks how accounts are added, changed and removed, using a real service over a local store with
 * its secrets kept in memory. The base fixture builds that service and offers small readers of its
 * shared state, each taking the lock it needs; the fixtures derived from it add either a mail
 * server pair or an OAuth provider. Calls run on the test's thread while workers run on their own,
 * so a test waits at a barrier, or polls, before it looks at what a worker stored. At the end the
 * service is destroyed first and its threads are then waited for.
 */
#include "service/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "bridge/bridge.h"
#include "service/local_testing.h"
#include "service/service_testing.h"
#include "service/worker.h"
#include "support/oauth_dovecot.h"
#include "support/postfix.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const ImapTimeouts quick{.connect = 5000ms, .sign_in = 5000ms, .write = 5000ms, .command = 5000ms};
// Connecting to this port is expected to fail, so a test login that should not have happened shows
// up as an error.
constexpr std::uint16_t dead_port = 1;

// A keyring in memory that counts what it is given, and can refuse.
class MemoryKeyring : public SecretBackend {
 public:
  // A missing key is a successful answer that holds nothing. Only `set` looks at `refuse`; reads
  // and removals go on working while it is true.
  KeyringResult<std::optional<std::string>> get(const std::string& key) override {
    std::lock_guard lock(mu_);
    if (auto found = items_.find(key); found != items_.end()) return found->second;
    return std::nullopt;
  }
  // The refusal comes before either map is touched, so a refused save is not counted and leaves an
  // older secret in place.
  KeyringResult<void> set(const std::string& key, const std::string& secret) override {
    std::lock_guard lock(mu_);
    if (refuse) return std::unexpected(KeyringFailure{KeyringFailure::Kind::Refused, "the collection is locked"});
    ++sets_[key];
    items_[key] = secret;
    return {};
  }
  // Leaves the count in `sets_` alone: `sets` tells how often a key was saved, not whether it is
  // still kept, which is what `size` and `get` are for.
  KeyringResult<void> remove(const std::string& key) override {
    std::lock_guard lock(mu_);
    items_.erase(key);
    return {};
  }
  // An unknown key gets a zero entry here and so answers 0.
  int sets(const std::string& key) {
    std::lock_guard lock(mu_);
    return sets_[key];
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // Atomic because tests flip it without taking `mu_`, while a thread of the service may be inside
  // `set`.
  std::atomic<bool> refuse = false;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
  std::map<std::string, int> sets_;
};

// A service over a fresh folder whose secrets go to a MemoryKeyring.
class Accounts : public ::testing::Test {
 protected:
  Accounts()
      : local([this](ServiceOptions& options) {
          options.imap = quick;
          options.reply_wait = 10s;
          options.watchers = false;
          // Rebuilds the secret store in the folder the default one would have used, with only the
          // backend exchanged. It dereferences the default's path, so that has to be set by the
          // time this runs.
          options.secrets = secret_store_build(options.secrets->path->parent_path(), keyring);
        }) {}
  // The reset has to come first, since it is what ends the workers; waiting before it would wait
  // on threads that still have a service to serve. No helper that goes through `service()` may be
  // called after this.
  void TearDown() override {
    local.service.reset();
    EXPECT_TRUE(wait_for_service_threads(20s));
  }

  Service& service() { return *local.service; }

  // Keeps the order in which the store lists the accounts, and the tests compare that order too.
  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    const auto accounts = store_accounts(*service().store->lock());
    for (const StoredAccount& a : accounts.value()) ids.push_back(a.id);
    return ids;
  }
  std::optional<std::string> secret_of(const std::string& id) {
    return secret_get(service().credentials->secrets, id).value();
  }
  bool has_worker(const std::string& id) { return service().workers.lock()->contains(id); }
  // Hands out the shared pointer itself, or null without a worker. Comparing two pointers tells
  // whether the same worker is still registered, and a copy kept from earlier still shows whether
  // that worker was told to stop after its entry has gone.
  std::shared_ptr<std::atomic<bool>> stop_flag(const std::string& id) {
    auto workers = service().workers.lock();
    auto found = workers->find(id);
    return found == workers->end() ? nullptr : found->second.stop;
  }
  std::optional<std::string> error_of(const std::string& id) {
    auto errors = service().account_errors->lock();
    if (auto found = errors->find(id); found != errors->end()) return found->second;
    return std::nullopt;
  }
  bool remembers_failure(const std::string& id) { return service().credentials->signin_failures.lock()->contains(id); }
  // Counts notices equal to exactly this object; one that carried another key as well would not be
  // counted.
  int accounts_notices() {
    const auto all = local.notified();
    return static_cast<int>(std::count(all.begin(), all.end(), Json{{"accounts", true}}));
  }
  // The reply comes once the worker reaches this command, behind those already queued. After a
  // success, what the earlier commands stored can be read.
  Status barrier(const std::string& id) {
    return ask_worker<void>(service(), id, [](Reply<Status> reply) { return Barrier{.reply = std::move(reply)}; });
  }
  // A read that fails counts as no folders, so an empty answer does not by itself prove that the
  // store was readable.
  std::vector<Folder> folders_of(const std::string& id) {
    return store_folders(*service().store->lock(), id).value_or(std::vector<Folder>{});
  }

  // Has to stay declared before `local`: members are initialised in this order, and the options
  // callback given to `local` reads the pointer.
  std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
  testing::LocalService local;
};

// The words are compared whole in a test below, so `add_account` has to pass the opener's error on
// unchanged.
const OpenUrlFn no_browser = [](const std::string&) -> Status { return fail(std::string("No browser here.")); };

// The two ids are chosen to catch loose matching. "abc1" is the first id in lower case and also
// the beginning of the second, so a lookup that folded case or matched prefixes would find
// something.
TEST_F(Accounts, FindAccountMatchesTheIdExactly) {
  local.add_account("aBc1", testing::password_account("one@example.org"));
  local.add_account("abc1x", testing::password_account("two@example.org"));

  auto found = find_account(*service().store, "aBc1");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->email, "one@example.org");
  for (const char* other : {"abc1", "ABC1", "aBc", "aBc1 ", ""}) {
    SCOPED_TRACE(other);
    auto missing = find_account(*service().store, other);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "That account is not in PelgoMail.");
  }

  // With the table gone the read itself fails, and that must not be reported as an account that
  // does not exist.
  local.exec("DROP TABLE account");
  auto broken = find_account(*service().store, "aBc1");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), StartsWith("The local copy of your mail could not be read: "));
  EXPECT_THAT(broken.error(), HasSubstr("account"));
}

// Forms refused before any server is asked; none stores or starts anything.
TEST_F(Accounts, FormsRefusedBeforeAnyServer) {
  local.add_account("a-old", testing::password_account("Ann@Example.org"));
  local.add_account("a-old2", testing::password_account("\xc3\xa4nn@example.org"));  // "änn"
  struct Case {
    std::string email, backend, auth, password, sentence;
  };
  // An empty password serves as a marker: getting the password sentence shows that the form passed
  // the checks on its address and backend. So "@" counts as an address, and "Thunderbird" and "
  // thunderbird " are not taken for the backend "thunderbird", which must match exactly.
  const Case cases[] = {
      {"  no-at-sign ", "imap", "", "pw", "That is not an email address."},
      {" ann@example.ORG\t", "imap", "", "pw", "ann@example.ORG is already in PelgoMail."},
      // Only ASCII letters fold: "Änn" is another address.
      {"\xc3\x84nn@example.org", "imap", "", "", "Enter the password or app password for this account."},
      {"@", "imap", "", "", "Enter the password or app password for this account."},
      {"tb@example.org", "thunderbird", "", "pw", std::string(bridge_not_available_sentence)},
      {"tb@example.org", "Thunderbird", "", "", "Enter the password or app password for this account."},
      {"tb@example.org", " thunderbird ", "", "", "Enter the password or app password for this account."},
      {"who@example.org", "imap", "oauth", "", "Choose who this account signs in with."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email + " " + c.backend);
    AccountConfig config = testing::password_account(c.email);
    config.backend = c.backend;
    config.auth = c.auth;
    config.password = c.password;
    // A form wrongly let through to the test login would fail to connect and give another sentence
    // than the one expected.
    config.imap.port = dead_port;
    auto added = add_account(service(), config, no_browser);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), c.sentence);
  }
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"a-old", "a-old2"}));
  EXPECT_TRUE(service().workers.lock()->empty());
  EXPECT_EQ(keyring->size(), 0u);
  EXPECT_TRUE(local.notified().empty());

  // The address is checked before the store is read.
  local.exec("DROP TABLE account");
  AccountConfig config = testing::password_account("no-at-sign");
  EXPECT_EQ(add_account(service(), config, no_browser).error(), "That is not an email address.");
  config.email = "some@where";
  EXPECT_THAT(add_account(service(), config, no_browser).error(),
              StartsWith("The local copy of your mail could not be read: "));
}

// Accounts on the fixture's Dovecot, with Postfix in front for sending.
class ServerAccounts : public Accounts {
 protected:
  // The CA has to be trusted before the first secure connection, because the SMTP side uses
  // STARTTLS in nearly every account made here.
  static void SetUpTestSuite() { testing::shared_test_ca().trust(); }

  testing::MailServers& servers() { return testing::shared_mail_servers(); }
  Server imap_server() { return {"127.0.0.1", servers().dovecot.imap_port(), "none"}; }
  Server smtp_server() { return {"localhost", servers().postfix.submission_port(), "starttls"}; }

  // A fresh Dovecot user; its address logs in as the user.
  AccountConfig fresh_user(const std::string& name, const std::string& password) {
    user = servers().dovecot.add_user(name, password);
    AccountConfig config;
    config.email = name + "@pelgo.test";
    config.name = "Me";
    config.backend = "imap";
    config.imap = imap_server();
    config.smtp = smtp_server();
    config.user = name;
    return config;
  }
  // The same, stored under `id` with its password kept.
  AccountConfig stored_user(const std::string& id, const std::string& name, const std::string& password,
                            std::function<void(AccountConfig&)> adjust = {}) {
    AccountConfig config = fresh_user(name, password);
    // Runs after the form is filled in and before it is stored, so a test can spoil one side while
    // the Dovecot user and the kept password stay right.
    if (adjust) adjust(config);
    local.add_account(id, config);
    EXPECT_TRUE(secret_set(service().credentials->secrets, id, password, false));
    return config;
  }

  std::string user;
};

TEST_F(ServerAccounts, AddingAPasswordAccount) {
  // Already there so that the snapshot below holds two accounts and shows the new one listed last.
  local.add_account("a-first", testing::password_account("first@example.org"));
  AccountConfig config = fresh_user("acc-add", "add-pw");
  config.email = "  acc-add@pelgo.test \n";
  config.user = "   ";
  config.label = " ";
  config.password = "add-pw";
  auto id = add_account(service(), config, no_browser);
  ASSERT_TRUE(id) << id.error();
  EXPECT_THAT(*id, StartsWith("a"));

  auto stored = find_account(*service().store, *id);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->email, "acc-add@pelgo.test");
  EXPECT_EQ(stored->user, "acc-add@pelgo.test");
  EXPECT_EQ(stored->label, "acc-add");
  EXPECT_EQ(stored->backend, "imap");
  EXPECT_EQ(stored->auth, "");
  // The password belongs in the secret store only; the stored configuration must come back without
  // it.
  EXPECT_EQ(stored->password, "");
  EXPECT_EQ(secret_of(*id), "add-pw");
  EXPECT_EQ(accounts_notices(), 1);
  ASSERT_TRUE(has_worker(*id));
  ASSERT_TRUE(barrier(*id));  // behind its first full pass
  EXPECT_FALSE(folders_of(*id).empty());
  auto state = mail_state_snapshot(service());
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->accounts.size(), 2u);
  EXPECT_EQ(state->accounts.back().id, *id);
  EXPECT_EQ(state->accounts.back().error, std::nullopt);

  // A typed label is kept as typed.
  AccountConfig labelled = fresh_user("acc-label", "label-pw");
  labelled.label = " Home ";
  labelled.password = "label-pw";
  auto second = add_account(service(), labelled, no_browser);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(find_account(*service().store, *second)->label, " Home ");
  EXPECT_EQ(find_account(*service().store, *second)->user, "acc-label");
}

// The three attempts fail at successive steps: the login, the keeping of the secret, then the
// saving of the row. Each mends what stopped the one before, so it gets one step further, and the
// checks at the end cover all three.
TEST_F(ServerAccounts, AddingFailsWithoutLeavingAnything) {
  AccountConfig config = fresh_user("acc-refused", "right-pw");
  config.password = "wrong-pw";
  auto refused = add_account(service(), config, no_browser);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("refused the user name or password"));

  config.password = "right-pw";
  keyring->refuse = true;
  auto unkept = add_account(service(), config, no_browser);
  ASSERT_FALSE(unkept);
  EXPECT_THAT(unkept.error(), HasSubstr("the collection is locked"));
  keyring->refuse = false;

  // The insert aborts after the secret has been kept, which is the one case here where something
  // has to be undone. The trigger's own words end up inside the error sentence.
  local.exec("CREATE TRIGGER refuse BEFORE INSERT ON account BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto unsaved = add_account(service(), config, no_browser);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error(), "A change to the local copy of your mail could not be saved: disk says no.");

  EXPECT_TRUE(stored_ids().empty());
  EXPECT_EQ(keyring->size(), 0u);  // the saved secret was taken back
  EXPECT_TRUE(service().workers.lock()->empty());
  EXPECT_TRUE(local.notified().empty());
}

// Provider accounts through the test provider: the OAuth server and its
// Dovecot, with the stand-in browser as the opener.
class ProviderAccounts : public Accounts {
 protected:
  static void SetUpTestSuite() { servers_ = std::make_unique<testing::OAuthDovecot>(); }
  static void TearDownTestSuite() { servers_.reset(); }

  AccountConfig provider_form(const std::string& email) {
    AccountConfig config = testing::password_account(email, "");
    config.auth = "oauth";
    config.provider = "test";
    return config;  // its servers and user are the form's, not the provider's
  }
  // The opener holds a pointer to the fixture, so it must not be used after the test has ended.
  OpenUrlFn opener() {
    return [this](const std::string& url) { return browser_.open(url); };
  }

  static std::unique_ptr<testing::OAuthDovecot> servers_;
  // Dereferences the suite's servers, which works because GoogleTest runs SetUpTestSuite before it
  // constructs the first fixture.
  testing::TestProviderEnv env_{*servers_};
  testing::TestBrowser browser_;
};
std::unique_ptr<testing::OAuthDovecot> ProviderAccounts::servers_;

TEST_F(ProviderAccounts, AddingTakesTheProvidersServersAndSignsInOnce) {
  auto id = add_account(service(), provider_form(" pro@pelgo.test "), opener());
  ASSERT_TRUE(id) << id.error() << servers_->oauth().log();
  auto stored = find_account(*service().store, *id);
  ASSERT_TRUE(stored) << stored.error();
  const OAuthProvider provider = oauth_provider("test").value();
  EXPECT_EQ(stored->imap, provider.imap);
  EXPECT_EQ(stored->smtp, provider.smtp);
  EXPECT_EQ(stored->user, "pro@pelgo.test");
  EXPECT_EQ(stored->auth, "oauth");
  EXPECT_EQ(stored->provider, "test");
  EXPECT_EQ(stored->label, "pro");
  // Copied before the barrier so it can be compared afterwards. The same access token, together
  // with a single save in the keyring, shows that the worker's pass did not refresh.
  CachedAccessToken cached = service().credentials->access_tokens.lock()->at(*id);
  ASSERT_TRUE(cached.refresh_token);
  EXPECT_EQ(secret_of(*id), cached.refresh_token);

  // The worker's first pass signs in with the cached token: no refresh,
  // which would rotate the stored refresh token.
  ASSERT_TRUE(barrier(*id));
  EXPECT_EQ(error_of(*id), std::nullopt);
  EXPECT_FALSE(folders_of(*id).empty());
  EXPECT_EQ(keyring->sets(*id), 1);
  EXPECT_EQ(service().credentials->access_tokens.lock()->at(*id).access_token, cached.access_token);
  EXPECT_EQ(accounts_notices(), 1);
}

TEST_F(ProviderAccounts, FailuresLeaveNothing) {
  EXPECT_EQ(add_account(service(), provider_form("pro-nobrowser@pelgo.test"), no_browser).error(),
            "No browser here.");
  AccountConfig unknown = provider_form("pro-unknown@pelgo.test");
  unknown.provider = "nowhere";
  // The working opener is passed here so that the failure can only come from the provider's name,
  // and the expected text is asked of `oauth_provider` itself.
  EXPECT_EQ(add_account(service(), unknown, opener()).error(), oauth_provider("nowhere").error());

  // A save that fails takes back the kept refresh token and the cached one.
  local.exec("CREATE TRIGGER refuse BEFORE INSERT ON account BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto unsaved = add_account(service(), provider_form("pro-unsaved@pelgo.test"), opener());
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error(), "A change to the local copy of your mail could not be saved: disk says no.");
  EXPECT_EQ(keyring->size(), 0u);
  EXPECT_TRUE(service().credentials->access_tokens.lock()->empty());
  EXPECT_TRUE(service().workers.lock()->empty());
  EXPECT_TRUE(local.notified().empty());
}

TEST_F(ServerAccounts, PlainPatchesSaveAndNotifyWithoutARestart) {
  stored_user("a1", "acc-plain", "plain-pw", [](AccountConfig& c) { c.label = "Work"; });
  testing::put_stand_in_worker(service(), "a1", [](WorkerCommand) {});
  // Taken before the patches; the last two checks compare against it to show that the worker was
  // neither told to stop nor replaced.
  const auto flag = stop_flag("a1");

  struct Case {
    AccountPatch patch;
    std::string label, color, name;
  };
  // The cases run in order on one account, each on what the one before left, so "Home" from the
  // third case is still expected in the last. A blank label keeps the old one, whereas a blank
  // name clears it.
  const Case cases[] = {
      {{.label = "  "}, "Work", "", "Me"},
      {{.color = "\t"}, "Work", "", "Me"},
      {{.label = " Home ", .color = " #00aa00 "}, "Home", "#00aa00", "Me"},
      {{.name = "  "}, "Home", "#00aa00", ""},
      {{.name = " Ann B "}, "Home", "#00aa00", "Ann B"},
      // An empty host leaves the whole server alone.
      {{.imap = Server{"  ", dead_port, "tls"}, .smtp = Server{"", dead_port, "none"}}, "Home", "#00aa00", "Ann B"},
      {{.user = " ", .password = ""}, "Home", "#00aa00", "Ann B"},
  };
  int notices = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + "|" + c.color + "|" + c.name);
    auto summary = update_account(service(), "a1", c.patch);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->label, c.label);
    EXPECT_EQ(summary->color, c.color);
    EXPECT_EQ(summary->name, c.name);
    EXPECT_EQ(summary->imap, imap_server());
    EXPECT_EQ(find_account(*service().store, "a1")->label, c.label);
    // Each patch gives exactly one notice, even one that changes nothing, such as a blank label.
    EXPECT_EQ(accounts_notices(), ++notices);
  }
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(stop_flag("a1"), flag);
}

TEST_F(ServerAccounts, OnlyTheChangedSideIsTested) {
  struct Case {
    std::string what;
    std::function<void(AccountConfig&)> stored;  // a dead side proves it is not tested
    AccountPatch patch;
    std::string failure;  // empty: succeeds
  };
  const auto smtp_at = [](std::uint16_t port) {
    return Server{"localhost", port, "starttls"};
  };
  // A spoiled side makes the point in both directions. Changing one server succeeds though the
  // other is dead, so the other was not tried; a new password fails whichever side is dead, so
  // both were tried. The password given equals the one already kept and is tested all the same.
  const Case cases[] = {
      {"smtp port alone", [](AccountConfig& c) { c.imap.port = dead_port; },
       {.smtp = smtp_at(servers().postfix.plain_port())}, ""},
      {"smtp port alone, dead", {}, {.smtp = smtp_at(dead_port)}, "localhost"},
      {"imap security alone", [](AccountConfig& c) { c.smtp.port = dead_port; },
       {.imap = Server{"127.0.0.1", servers().dovecot.imap_port(), "starttls"}}, ""},
      {"imap security alone, wrong", {}, {.imap = Server{"127.0.0.1", servers().dovecot.imap_port(), "tls"}},
       "The secure connection failed"},
      {"password, imap dead", [](AccountConfig& c) { c.imap.port = dead_port; }, {.password = "side-pw"},
       "127.0.0.1"},
      {"password, smtp dead", [](AccountConfig& c) { c.smtp.port = dead_port; }, {.password = "side-pw"},
       "localhost"},
      {"both right", {}, {.password = "side-pw"}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own id and its own mail user, so nothing an earlier case left behind can
    // affect it.
    const std::string id = "a" + std::to_string(++n);
    const AccountConfig before = stored_user(id, "acc-side-" + std::to_string(n), "side-pw", c.stored);
    auto updated = update_account(service(), id, c.patch);
    if (c.failure.empty()) {
      ASSERT_TRUE(updated) << updated.error();
      // `stored_user` starts no worker, so one found here was started by the update; after a
      // failed test login there must still be none.
      EXPECT_TRUE(has_worker(id));
    } else {
      ASSERT_FALSE(updated);
      EXPECT_THAT(updated.error(), HasSubstr(c.failure));
      EXPECT_EQ(find_account(*service().store, id).value(), before);  // nothing kept
      EXPECT_FALSE(has_worker(id));
    }
  }
}

TEST_F(ServerAccounts, RepeatingTheUserRestartsWithoutTests) {
  // Both servers dead: any test would fail.
  const auto dead = [](AccountConfig& c) {
    c.imap.port = dead_port;
    c.smtp.port = dead_port;
  };
  AccountConfig config = fresh_user("acc-same", "same-pw");
  dead(config);
  local.add_account("a1", config);
  // Only the configuration is stored so far. The kept password is asked for even though no login
  // is going to be tested, and its absence stops the update.
  EXPECT_EQ(update_account(service(), "a1", {.user = " acc-same "}).error(),
            "The password for this account is missing. Enter it again.");

  ASSERT_TRUE(secret_set(service().credentials->secrets, "a1", "same-pw", false));
  testing::put_stand_in_worker(service(), "a1", [](WorkerCommand) {});
  const auto flag = stop_flag("a1");
  // Trimmed, the name equals the stored user, so there is nothing to prove and the dead servers
  // are not asked. Naming the user is still enough to have the worker replaced.
  auto updated = update_account(service(), "a1", {.user = " acc-same "});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_TRUE(flag->load());
  // Needed before the comparison below, since a missing worker gives null, which also differs from
  // the old flag.
  ASSERT_TRUE(stop_flag("a1"));
  EXPECT_NE(stop_flag("a1"), flag);

  // With working servers the new worker signs in again at once.
  stored_user("a2", "acc-same2", "same2-pw");
  (*service().account_errors->lock())["a2"] = "an old error";
  (*service().credentials->signin_failures.lock())["a2"] = "an old refusal";
  ASSERT_TRUE(update_account(service(), "a2", {.user = "acc-same2"}));
  // The refusal and the error were planted while no worker ran for this account, so their going is
  // the work of this update and the worker it started.
  EXPECT_FALSE(remembers_failure("a2"));
  ASSERT_TRUE(barrier("a2"));
  EXPECT_EQ(error_of("a2"), std::nullopt);
}

TEST_F(Accounts, ProviderAndThunderbirdAccountsRefuseCredentialPatches) {
  AccountConfig provider = testing::password_account("me@gmail.example");
  provider.auth = "oauth";
  provider.provider = "google";
  AccountConfig bridged = testing::password_account("me@tb.example");
  bridged.backend = "thunderbird";
  // Is both kinds at once. The cases below expect Thunderbird's sentence for it, so the backend is
  // considered before the way of signing in.
  AccountConfig both = bridged;
  both.auth = "oauth";
  local.add_account("a-p", provider);
  local.add_account("a-t", bridged);
  local.add_account("a-b", both);
  const std::string provider_words =
      "This account signs in through its provider, so it has no servers or password to set here.";
  const std::string bridge_words =
      "This account is read through Thunderbird; its servers and password are set in Thunderbird.";
  struct Case {
    std::string id;
    AccountPatch patch;
    std::string sentence;
  };
  // Naming a credential field is enough to be refused, even when its value is the stored one, as
  // the second case shows. No server is reached and nothing is notified.
  const Case cases[] = {
      {"a-p", {.user = "me"}, provider_words},
      {"a-p", {.user = provider.user}, provider_words},
      {"a-p", {.imap = Server{"imap.example.org", 993, "tls"}}, provider_words},
      {"a-p", {.password = "pw"}, provider_words},
      {"a-t", {.smtp = Server{"smtp.example.org", 465, "tls"}}, bridge_words},
      {"a-b", {.password = "pw"}, bridge_words},
      {"nobody", {.label = "x"}, "That account is not in PelgoMail."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.sentence);
    auto updated = update_account(service(), c.id, c.patch);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), c.sentence);
  }
  EXPECT_TRUE(local.notified().empty());
  auto labelled = update_account(service(), "a-p", {.label = "Mine"});
  ASSERT_TRUE(labelled) << labelled.error();
  EXPECT_EQ(labelled->label, "Mine");
  EXPECT_EQ(accounts_notices(), 1);

  struct PasswordCase {
    std::string id, password, sentence;
  };
  const PasswordCase passwords[] = {
      {"a-p", "pw", "This account does not sign in with a password."},
      {"a-t", "pw", "This account does not sign in with a password."},
      {"nobody", "pw", "That account is not in PelgoMail."},
  };
  for (const PasswordCase& c : passwords) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(set_account_password(service(), c.id, c.password).error(), c.sentence);
  }
}

TEST_F(ServerAccounts, ANewPassword) {
  const AccountConfig config = stored_user("a1", "acc-newpw", "right-pw");
  // Replaces the right password, so that the worker's first sign-in is refused and the account
  // begins the test in a failed state.
  ASSERT_TRUE(secret_set(service().credentials->secrets, "a1", "old-wrong-pw", false));
  ASSERT_TRUE(start_worker(service(), "a1", config));
  // Waits for both records, because they live in separate maps under separate locks and one can be
  // seen before the other.
  ASSERT_TRUE(testing::wait_until([&] { return error_of("a1").has_value() && remembers_failure("a1"); }, 10s));
  EXPECT_THAT(*error_of("a1"), HasSubstr("refused the user name or password"));
  const auto flag = stop_flag("a1");

  EXPECT_EQ(set_account_password(service(), "a1", "").error(), "Enter the password or app password for this account.");
  auto wrong = set_account_password(service(), "a1", "still-wrong");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error(), HasSubstr("refused the user name or password"));
  // A password that fails its proof must change nothing: the old secret and the remembered refusal
  // both stay.
  EXPECT_EQ(secret_of("a1"), "old-wrong-pw");
  EXPECT_TRUE(remembers_failure("a1"));

  const int notices = accounts_notices();
  ASSERT_TRUE(set_account_password(service(), "a1", "right-pw"));
  EXPECT_EQ(secret_of("a1"), "right-pw");
  EXPECT_FALSE(remembers_failure("a1"));
  // Asks only for more notices, not for an exact number, since the worker is running and may send
  // its own.
  EXPECT_GT(accounts_notices(), notices);
  // The same worker signs in with it on the pass it was asked for.
  ASSERT_TRUE(barrier("a1"));
  EXPECT_EQ(error_of("a1"), std::nullopt);
  EXPECT_FALSE(folders_of("a1").empty());
  EXPECT_EQ(stop_flag("a1"), flag);
  EXPECT_FALSE(flag->load());
}

TEST_F(ServerAccounts, RemovingAnAccount) {
  const AccountConfig config = stored_user("a1", "acc-remove", "remove-pw");
  ASSERT_TRUE(start_worker(service(), "a1", config));
  ASSERT_TRUE(barrier("a1"));
  ASSERT_FALSE(folders_of("a1").empty());
  // Kept now because the removal takes the worker's entry out of the map. The three assignments
  // that follow plant an error, a refusal and a token, so that their absence later is the
  // removal's doing.
  const auto flag = stop_flag("a1");
  (*service().account_errors->lock())["a1"] = "an error";
  (*service().credentials->signin_failures.lock())["a1"] = "a refusal";
  (*service().credentials->access_tokens.lock())["a1"] = CachedAccessToken{.access_token = "t", .expires_at = 1};

  ASSERT_TRUE(remove_account(service(), "a1"));
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(has_worker("a1"));
  EXPECT_TRUE(stored_ids().empty());
  EXPECT_TRUE(folders_of("a1").empty());
  EXPECT_EQ(secret_of("a1"), std::nullopt);
  EXPECT_FALSE(service().credentials->access_tokens.lock()->contains("a1"));
  EXPECT_EQ(error_of("a1"), std::nullopt);
  EXPECT_FALSE(remembers_failure("a1"));
  EXPECT_EQ(accounts_notices(), 1);

  ASSERT_TRUE(remove_account(service(), "never-there"));
  EXPECT_EQ(accounts_notices(), 2);
}

// A stand-in worker in the middle of a pass, which stores a folder once
// `release` is set and then reads its channel again.
void put_late_writer(Service& service, const std::string& account, std::shared_future<void> release) {
  // Everything is captured by value, as the handler runs on the worker's thread after this
  // function has returned. Sharing ownership of the store lets it write even when the account is
  // gone.
  testing::put_stand_in_worker(service, account, [=, store = service.store](WorkerCommand command) {
    if (!std::holds_alternative<Sync>(command)) return;
    release.wait();
    (void)store_upsert_folder(*store->lock(), account, "INBOX", "Inbox", "inbox");
  });
  // Sent before the caller goes on to the removal, so the pass is already queued or running by
  // then.
  ASSERT_TRUE(send_to_worker(service, account, Sync{}));
}

TEST_F(Accounts, WhatAStoppedWorkerWritesAfterTheRemovalGoesToo) {
  local.add_account("a1", testing::password_account("late@example.org"));
  std::promise<void> go;
  // Shared because the handler holds a copy of the future, and a plain one cannot be copied.
  put_late_writer(service(), "a1", go.get_future().share());
  // Returns while the worker is still blocked. If the removal waited for the worker, the test
  // would hang here, since the promise is only fulfilled on the next line.
  ASSERT_TRUE(remove_account(service(), "a1"));
  go.set_value();
  // An empty folder list is not enough, as it is also empty before the late write. The second
  // notice marks the later clean-up; the first came from the removal itself.
  EXPECT_TRUE(testing::wait_until([&] { return folders_of("a1").empty() && accounts_notices() == 2; }, 10s))
      << folders_of("a1").size();

  // An account stored again under the id keeps what its worker writes.
  local.add_account("a2", testing::password_account("back@example.org"));
  std::promise<void> go2;
  put_late_writer(service(), "a2", go2.get_future().share());
  ASSERT_TRUE(remove_account(service(), "a2"));
  // Stored again before the worker is let go, so the id is back by the time the late clean-up
  // looks for it.
  local.add_account("a2", testing::password_account("back@example.org"));
  go2.set_value();
  // The right outcome is that nothing is removed, which cannot be polled for. Once the threads
  // have ended, no clean-up can follow and the one folder has to be there.
  ASSERT_TRUE(wait_for_service_threads(10s));
  EXPECT_EQ(folders_of("a2").size(), 1u);
}

}  // namespace
}  // namespace pelgo
