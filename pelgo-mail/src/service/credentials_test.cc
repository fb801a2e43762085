/*
 * Exercises the fetching, caching and remembering of credentials through connect_account,
 * account_credentials and note_sign_in_failure, mostly against real sockets. Password tests read
 * Dovecot's log to learn whether a sign-in reached the server, while the overlap test uses a small
 * scripted IMAP server whose answer can be held back. OAuth tests obtain a grant through a test
 * browser, then follow the refresh token as it moves between the secret store and the access token
 * cache. Each test builds its own CredentialState over a temporary folder, so remembered failures
 * and cached tokens do not pass from one test to the next.
 */
#include "service/credentials.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "oauth/oauth.h"
#include "support/dovecot.h"
#include "support/oauth_dovecot.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/sentence.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Bounds each phase at 5 s, so a stuck server fails a test instead of hanging it. A sign-in held
// back on purpose must be released within that time too.
const ImapTimeouts quick{.connect = 5000ms, .sign_in = 5000ms, .write = 5000ms, .command = 5000ms};

// With no keyring passed, the secrets live in a file under the folder. The tests declare the
// folder before the state, so it is removed only after the state is gone.
std::shared_ptr<CredentialState> file_state(const std::filesystem::path& folder, Clock clock = system_clock_now()) {
  return std::make_shared<CredentialState>(secret_store_build(folder, nullptr), std::move(clock), quick);
}

// A file that cannot be opened reads as empty text, so a wait on a log that does not exist yet
// simply goes on polling.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Matches do not overlap: the search resumes behind the last hit, so "aa" is found twice in
// "aaaa". The word must not be empty, or the position would never advance.
int count_of(const std::string& text, const std::string& word) {
  int n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

AccountConfig password_account(const std::string& email, const std::string& user, std::uint16_t port) {
  return AccountConfig{.email = email, .backend = "imap", .imap = {"127.0.0.1", port, "none"}, .user = user};
}

TEST(PasswordSignIn, StoredPasswordLoginAndMissingPassword) {
  auto& dovecot = testing::shared_dovecot();
  const std::string name = dovecot.add_user("cred-login", "s3cret-login");
  testing::TempDir dir;
  auto state = file_state(dir.path());
  ASSERT_TRUE(secret_set(state->secrets, "a1", "s3cret-login", false));

  // Each case can sign in with one field only: the first has no user to send, the second has an
  // address that was never added to the server.
  struct Case {
    std::string email, user;
  };
  const Case cases[] = {{name, ""}, {"someone@else.test", name}};  // the user wins; else the address
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    auto session = connect_account(*state, "a1", password_account(c.email, c.user, dovecot.imap_port()));
    ASSERT_TRUE(session) << session.error();
    imap_logout(std::move(*session));
  }

  // No stored password: the server is never asked (a dead port would give
  // a connection sentence instead).
  auto missing = connect_account(*state, "a2", password_account(name, "", 1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The password for this account is missing. Enter it again.");
}

// The first call returns the server's refusal as it came. Later calls are answered from
// signin_failures, recognisable by the added request to enter the password again, and leave no
// trace in the server's log.
TEST(PasswordSignIn, RefusedPasswordIsRememberedAndNotTriedAgain) {
  auto& dovecot = testing::shared_dovecot();
  const std::string name = dovecot.add_user("cred-refused", "right-password");
  const std::string marker = dovecot.add_user("cred-marker", "marker-password");
  testing::TempDir dir;
  auto state = file_state(dir.path());
  ASSERT_TRUE(secret_set(state->secrets, "a1", "wrong-password", false));
  ASSERT_TRUE(secret_set(state->secrets, "a-marker", "marker-password", false));
  const auto config = password_account(name, "", dovecot.imap_port());
  // The closing bracket ends the name, so a longer user name with the same beginning is not
  // counted.
  const std::string tag = "user=<" + name + ">";

  ::testing::internal::CaptureStderr();
  // Set before the first connection, so that what the sign-ins write to stderr in this mode falls
  // inside the capture and is searched for passwords at the end.
  testing::ScopedEnv debug("PELGO_MAIL_DEBUG", "1");
  auto first = connect_account(*state, "a1", config);
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error(), HasSubstr("refused the user name or password"));
  // Dovecot writes its log on its own time. The one expected entry has to be there before the
  // repeats start, or the final count could not tell a late entry from a second attempt.
  ASSERT_TRUE(testing::wait_until([&] { return count_of(read_text(dovecot.log_file()), tag) == 1; }, 60s))
      << read_text(dovecot.log_file());

  // Two rounds show that answering from the remembered failure neither uses it up nor appends the
  // request a second time.
  for (int i = 0; i < 2; ++i) {
    auto again = connect_account(*state, "a1", config);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), as_sentence(first.error()) + " Enter the password again.");
  }
  // A later login of another user shows in the log after anything the
  // refused account could have caused.
  auto other = connect_account(*state, "a-marker", password_account(marker, "", dovecot.imap_port()));
  ASSERT_TRUE(other) << other.error();
  imap_logout(std::move(*other));
  ASSERT_TRUE(testing::wait_until(
      [&] { return count_of(read_text(dovecot.log_file()), "user=<" + marker + ">") > 0; }, 60s));
  // Three calls for this account, one entry in the log: both repeats stopped before reaching the
  // server.
  EXPECT_EQ(count_of(read_text(dovecot.log_file()), tag), 1);

  // secret_set sees only the secret store and cannot clear the remembered failure. Without this
  // erase the account would still be turned away, even with the right password stored.
  state->signin_failures.lock()->erase("a1");
  ASSERT_TRUE(secret_set(state->secrets, "a1", "right-password", false));
  auto fixed = connect_account(*state, "a1", config);
  ASSERT_TRUE(fixed) << fixed.error();
  imap_logout(std::move(*fixed));

  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const std::string secret : {"wrong-password", "right-password", "marker-password"}) {
    EXPECT_THAT(err, Not(HasSubstr(secret)));
    EXPECT_THAT(first.error(), Not(HasSubstr(secret)));
  }
}

// The first four calls each miss one condition: not OAuth, not the thunderbird backend, the
// refusal words present, and those words in their exact case. Only the last call meets them all.
TEST(PasswordSignIn, OnlyRefusedPasswordsOfPasswordAccountsAreRemembered) {
  testing::TempDir dir;
  auto state = file_state(dir.path());
  const std::string refusal = "imap.example.com refused the user name or password. [AUTHENTICATIONFAILED]";
  AccountConfig oauth{.email = "x@example.com", .auth = "oauth", .provider = "test"};
  AccountConfig bridge{.email = "x@example.com", .backend = "thunderbird"};
  AccountConfig password{.email = "x@example.com", .backend = "imap"};
  note_sign_in_failure(*state, "a-oauth", oauth, refusal);
  note_sign_in_failure(*state, "a-bridge", bridge, refusal);
  note_sign_in_failure(*state, "a-unreachable", password, "Could not reach imap.example.com.");
  note_sign_in_failure(*state, "a-case", password, "imap.example.com Refused the user name or password.");
  EXPECT_TRUE(state->signin_failures.lock()->empty());
  note_sign_in_failure(*state, "a-pw", password, refusal);
  // The refusal ends in a bracket, not a full stop, so one is added before the request:
  // "[AUTHENTICATIONFAILED]" becomes "[AUTHENTICATIONFAILED]. Enter the password again."
  EXPECT_EQ(*state->signin_failures.lock(),
            (std::map<std::string, std::string>{{"a-pw", refusal + ". Enter the password again."}}));
}

// A loopback IMAP server that answers a sign-in after `hold`, on any number
// of connections at once, and counts how many sign-ins overlapped.
class SignInServer {
 public:
  explicit SignInServer(std::shared_future<void> hold) : hold_(std::move(hold)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at 0, so the system picks a free one and getsockname reads it back. The
    // socket listens before the constructor returns, so a client may connect at once.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("sign-in server: no socket");
    port_ = ntohs(addr.sin_port);
    // Every connection gets a thread of its own. Served one after another, a held sign-in would
    // hide an overlapping one, and the count could never exceed 1.
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++accepted_;
        handlers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  // The shutdown wakes the blocked accept4, which ends the acceptor. It is joined first because it
  // appends to handlers_. A handler ends only when the hold is open and its client has closed, so
  // both must come about before the joins can finish.
  ~SignInServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    for (auto& h : handlers_) h.join();
  }

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int most_at_once() const { return most_; }

 private:
  void serve(int c) {
    const int now = ++signing_in_;
    // Raises the maximum without losing a concurrent update. With most_ at 1 and now at 2 it
    // stores 2; had another thread stored 3 in between, the exchange fails, seen becomes 3 and the
    // loop ends.
    for (int seen = most_; now > seen && !most_.compare_exchange_weak(seen, now);) {
    }
    // Waiting before the greeting keeps the client in the middle of its sign-in, and so inside the
    // account's connect lock.
    hold_.wait();
    say(c, "* OK hi\r\n");
    read_line(c);  // a1 LOGIN
    say(c, "a1 OK signed in\r\n");
    read_line(c);  // a2 CAPABILITY
    // Counted down before the last reply goes out. Once the client has that reply it may release
    // the connect lock, and the next sign-in could arrive before a later decrement and look like
    // an overlap.
    --signing_in_;
    say(c, "* CAPABILITY IMAP4rev1\r\na2 OK\r\n");
    char buf[256];
    // Discards whatever the client still sends and leaves when it closes the connection.
    while (read(c, buf, sizeof buf) > 0) {
    }
    close(c);
  }
  static void say(int c, const std::string& text) { (void)!write(c, text.data(), text.size()); }
  // Reads single bytes so that nothing beyond the newline is taken from the next command; end of
  // stream or an error also ends it.
  static void read_line(int c) {
    char ch = 0;
    while (read(c, &ch, 1) == 1 && ch != '\n') {
    }
  }

  std::shared_future<void> hold_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_ = 0, signing_in_ = 0, most_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> handlers_;  // touched by the acceptor only, then by the destructor
};

TEST(ConnectAccount, SignInsOfOneAccountNeverOverlapAndOthersDoNotWait) {
  testing::TempDir dir;
  auto state = file_state(dir.path());
  for (const char* id : {"a1", "a2"}) ASSERT_TRUE(secret_set(state->secrets, id, "pw", false));
  std::promise<void> open_slow;
  SignInServer slow(open_slow.get_future().share());
  std::promise<void> open_quick;
  open_quick.set_value();
  SignInServer quick_server(open_quick.get_future().share());
  const auto config = password_account("one@example.test", "", slow.port());

  auto first = std::async(std::launch::async, [&] { return connect_account(*state, "a1", config); });
  // Makes sure the first sign-in already holds the lock when the second thread starts.
  ASSERT_TRUE(testing::wait_until([&] { return slow.accepted() == 1; }, 10s));
  auto second = std::async(std::launch::async, [&] { return connect_account(*state, "a1", config); });

  // Another account signs in while a1's first sign-in is held.
  auto other = connect_account(*state, "a2", password_account("two@example.test", "", quick_server.port()));
  ASSERT_TRUE(other) << other.error();
  // A wait of zero only asks for the state: a1 is still signing in although a2 has finished, so
  // the lock belongs to one account.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(slow.accepted(), 1);  // the second of a1 waits for the first

  open_slow.set_value();
  auto one = first.get();
  auto two = second.get();
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(slow.accepted(), 2);
  EXPECT_EQ(slow.most_at_once(), 1);
}

// One pair of servers serves the whole suite, while folder, clock offset and environment are new
// for each test. The suite setup runs before a fixture is constructed, which lets env_ dereference
// servers_.
class OAuthSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = std::make_unique<testing::OAuthDovecot>(); }
  static void TearDownTestSuite() { servers_.reset(); }

  // A refresh token of a fresh grant for the user, through the stand-in browser.
  std::string fresh_refresh_token(const std::string& user) {
    // Failures here are only recorded, as the function must return a value; the caller gets an
    // empty token.
    testing::TestBrowser browser;
    auto provider = oauth_provider("test");
    EXPECT_TRUE(provider) << provider.error();
    auto signed_in =
        oauth_sign_in(*provider, user, [&](const std::string& url) { return browser.open(url); }, {.total = 60s});
    EXPECT_TRUE(signed_in) << (signed_in ? "" : signed_in.error()) << servers_->oauth().log();
    return signed_in ? signed_in->refresh_token.value_or("") : "";
  }

  AccountConfig oauth_account(const std::string& user) {
    return AccountConfig{.email = user,
                         .backend = "imap",
                         .imap = {"127.0.0.1", servers_->dovecot().imap_port(), "none"},
                         .auth = "oauth",
                         .provider = "test"};
  }

  static std::unique_ptr<testing::OAuthDovecot> servers_;
  testing::TestProviderEnv env_{*servers_};
  testing::TempDir dir_;
  std::atomic<std::int64_t> offset_ms_ = 0;
  // Reads the offset at each call, so a test can move time under a live state. It captures the
  // fixture, which must outlive every copy of the clock.
  Clock clock_ = [this] { return std::chrono::system_clock::now() + std::chrono::milliseconds(offset_ms_.load()); };
};
std::unique_ptr<testing::OAuthDovecot> OAuthSignIn::servers_;

// Follows one grant through two rotations: a refresh shared by two threads, an answer from the
// cache, and a refresh after expiry. Each refresh replaces the refresh token, so a stale one would
// break the next step.
TEST_F(OAuthSignIn, CachedUntilExpiryThenOneRefreshForTwoThreads) {
  const std::string user = "cache@pelgo.test";
  auto state = file_state(dir_.path(), clock_);
  const std::string first_refresh = fresh_refresh_token(user);
  ASSERT_FALSE(first_refresh.empty());
  ASSERT_TRUE(secret_set(state->secrets, "a1", first_refresh, false));
  const auto config = oauth_account(user);

  ::testing::internal::CaptureStderr();
  testing::ScopedEnv debug("PELGO_MAIL_DEBUG", "1");
  // Nothing cached: both threads need the token at once; one refresh serves
  // both (a second one with the same token would revoke the grant).
  auto a = std::async(std::launch::async, [&] { return connect_account(*state, "a1", config); });
  auto b = std::async(std::launch::async, [&] { return account_credentials(*state, "a1", config); });
  auto session = a.get();
  auto credential = b.get();
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(credential) << credential.error();
  imap_logout(std::move(*session));
  const CachedAccessToken cached = state->access_tokens.lock()->at("a1");
  EXPECT_EQ(std::get<AccessToken>(*credential).text, cached.access_token);
  const std::string second_refresh = secret_get(state->secrets, "a1").value().value_or("");
  EXPECT_NE(second_refresh, first_refresh);  // the rotated one is kept
  EXPECT_EQ(cached.refresh_token, second_refresh);

  // Still valid: the cache answers, nothing is refreshed or stored.
  auto again = account_credentials(*state, "a1", config);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(std::get<AccessToken>(*again).text, cached.access_token);
  EXPECT_EQ(secret_get(state->secrets, "a1").value(), second_refresh);

  // Past its expiry: refreshed once more, which works only if the grant
  // still stands.
  offset_ms_ = cached.expires_at - epoch_ms(system_clock_now()) + 1000;
  auto renewed = connect_account(*state, "a1", config);
  ASSERT_TRUE(renewed) << renewed.error();
  imap_logout(std::move(*renewed));
  const CachedAccessToken newer = state->access_tokens.lock()->at("a1");
  EXPECT_NE(newer.access_token, cached.access_token);
  EXPECT_NE(newer.refresh_token, second_refresh);

  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const std::string& secret : {first_refresh, second_refresh, *newer.refresh_token, cached.access_token,
                                    newer.access_token}) {
    EXPECT_THAT(err, Not(HasSubstr(secret)));
  }
}

// A keyring that holds one refresh token and refuses to store another.
class RefusingKeyring : public SecretBackend {
 public:
  explicit RefusingKeyring(std::string token) : token_(std::move(token)) {}
  // Ignores the account and keeps returning the original token, even after a refused set.
  KeyringResult<std::optional<std::string>> get(const std::string&) override { return token_; }
  KeyringResult<void> set(const std::string&, const std::string&) override {
    return std::unexpected(KeyringFailure{KeyringFailure::Kind::Refused, "the collection is locked"});
  }
  KeyringResult<void> remove(const std::string&) override { return {}; }

 private:
  std::string token_;
};

// The sign-in needs only the access token, so a failed store costs one warning on stderr. The
// rotated refresh token then exists in the cache alone.
TEST_F(OAuthSignIn, RotatedTokenThatCannotBeKeptStillSignsIn) {
  const std::string user = "unkept@pelgo.test";
  const std::string refresh = fresh_refresh_token(user);
  // The file fallback cannot be written either: a folder stands in its place.
  std::filesystem::create_directory(dir_ / "passwords.json");
  auto state = std::make_shared<CredentialState>(
      secret_store_build(dir_.path(), std::make_shared<RefusingKeyring>(refresh)), clock_, quick);

  ::testing::internal::CaptureStderr();
  auto session = connect_account(*state, "a1", oauth_account(user));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(session) << session.error();
  imap_logout(std::move(*session));
  EXPECT_EQ(count_of(err, "pelgo-mail: a1: the new sign-in token could not be kept: "), 1) << err;
  EXPECT_THAT(err, Not(HasSubstr(refresh)));
  EXPECT_NE(state->access_tokens.lock()->at("a1").refresh_token, refresh);
}

TEST_F(OAuthSignIn, MissingAndRefusedRefreshTokens) {
  auto state = file_state(dir_.path(), clock_);
  const auto config = oauth_account("missing@pelgo.test");
  auto missing = account_credentials(*state, "a1", config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "This account's sign-in is missing. Remove it and add it again.");

  // The expiry of 1 ms lies far in the past, which forces a refresh. The store holds nothing for
  // a1, as the first half showed, so the token sent must come from this entry.
  const CachedAccessToken expired{.access_token = "old", .refresh_token = "not-a-grant", .expires_at = 1};
  state->access_tokens.lock()->emplace("a1", expired);
  auto refused = account_credentials(*state, "a1", config);
  ASSERT_FALSE(refused);
  // The expected text comes from a direct refresh with the same token, so the error has to be
  // passed on unchanged.
  EXPECT_EQ(refused.error(), oauth_refresh(*oauth_provider("test"), "not-a-grant").error());
  // A refused refresh leaves the entry as it was, neither erased nor partly updated.
  const CachedAccessToken after = state->access_tokens.lock()->at("a1");
  EXPECT_EQ(after.access_token, "old");
  EXPECT_EQ(after.refresh_token, "not-a-grant");
  EXPECT_EQ(after.expires_at, 1);
}

}  // namespace
}  // namespace pelgo
