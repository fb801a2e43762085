/*
 * Runs the secret store against a real keyring daemon, a dead bus address and the plain file, and
 * checks which place holds a secret after each call. The keyring tests share one accessor to the
 * daemon, so they use their own keys and a fresh folder. Cases that need a broken bus or a writer
 * killed halfway start this test binary again on a Child test and pass the folder in
 * PELGO_TEST_DIR. In an ordinary run the Child tests skip themselves.
 */
#include "secrets/secrets.h"

#include <libsecret/secret.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/keyring_daemon.h"
#include "support/process.h"
#include "support/rerun.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::KeyringDaemon;
using testing::Process;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Stops at the open bracket because the description inside varies with the failure; tests check
// that part separately.
constexpr std::string_view refusal = "The system keyring is locked or would not answer. Unlock it and try again. (";

// Moves on by one character, not by the needle's length, so overlapping matches count: "aa" occurs
// twice in "aaa". Tests use it where a notice must appear exactly once, which HasSubstr cannot
// show.
int count(std::string_view hay, std::string_view needle) {
  int n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

KeyringDaemon& keyring() { return testing::keyring_daemon(); }

// A store on the real keyring, in a fresh data folder.
struct KeyringStore : ::testing::Test {
  void SetUp() override {
    // Called only for its effect, so that the daemon is set up before the store gets its backend.
    keyring();
    store = secret_store_build(dir.path(), keyring_backend());
  }
  // Runs even when an ASSERT ended the test early, so a collection left locked cannot turn the
  // next test's calls into refusals.
  void TearDown() override { keyring().unlock(); }
  std::filesystem::path file() const { return dir / "passwords.json"; }
  // What the keyring itself holds, read past the store.
  std::optional<std::string> in_keyring(const std::string& key) {
    // A read through the store could move a file copy into the keyring and so change what is being
    // checked; the backend only answers. The error text is evaluated only if the check fails, so
    // error() is not touched on success.
    auto got = keyring_backend()->get(key);
    EXPECT_TRUE(got.has_value()) << got.error().description;
    return got ? *got : std::nullopt;
  }
  TempDir dir;
  SecretStore store;
};

TEST_F(KeyringStore, KeepsSecretsInTheKeyringNotTheFile) {
  EXPECT_EQ(secret_store_kind(store), "keyring");
  ASSERT_TRUE(secret_set(store, "a-round", "pässwörd 1", false));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(secret_get(store, "a-round").value(), "pässwörd 1");
  ASSERT_TRUE(secret_set(store, "a-round", "second", false));  // replaces, no second item
  EXPECT_EQ(in_keyring("a-round"), "second");
  ASSERT_TRUE(secret_delete(store, "a-round"));
  EXPECT_EQ(secret_get(store, "a-round").value(), std::nullopt);
  EXPECT_TRUE(secret_delete(store, "a-round"));  // nothing anywhere: still fine
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(KeyringStore, MovesAFileSecretIntoTheKeyringOnRead) {
  // Two keys, to show that a read moves just the key it was asked for: after "a-move" is read,
  // "b-move" is still in the file.
  ASSERT_TRUE(file_secrets_write(file(), {{"a-move", "from file"}, {"b-move", "stays"}}));
  EXPECT_EQ(secret_get(store, "a-move").value(), "from file");
  EXPECT_EQ(read_text(file()), R"({"b-move":"stays"})");
  EXPECT_EQ(in_keyring("a-move"), "from file");
  EXPECT_EQ(secret_get(store, "b-move").value(), "stays");
  EXPECT_FALSE(std::filesystem::exists(file()));  // the last key took the file with it
  EXPECT_EQ(in_keyring("b-move"), "stays");
}

TEST_F(KeyringStore, SetRemovesAStaleFileCopyAndOtherwiseLeavesTheFile) {
  // The uneven spacing is the point: the writer produces compact JSON, so a rewrite shows in the
  // bytes even if keys and values stay the same.
  const std::string pretty = "{ \"other\" : \"x\" ,\n \"a-stale\": \"old\" }";
  write_text(file(), pretty);
  ASSERT_TRUE(secret_set(store, "a-unrelated", "s", false));
  EXPECT_EQ(read_text(file()), pretty);  // not rewritten
  // The keyring takes "new", and "old" must then leave the file. The other key survives, now in
  // compact form.
  ASSERT_TRUE(secret_set(store, "a-stale", "new", false));
  EXPECT_EQ(read_text(file()), R"({"other":"x"})");
  EXPECT_EQ(secret_get(store, "a-stale").value(), "new");
}

// A locked collection answers searches with nothing; that must read as a
// refusal, not as "no password stored".
TEST_F(KeyringStore, ALockedCollectionIsARefusalEverywhere) {
  ASSERT_TRUE(secret_set(store, "a-locked", "kept", false));
  keyring().lock();

  // A stored key and one that never existed must give the same answer, since a locked collection
  // cannot tell them apart.
  for (const char* key : {"a-locked", "a-never-stored"}) {
    auto got = secret_get(store, key);
    ASSERT_FALSE(got.has_value()) << key;
    EXPECT_THAT(got.error(), HasSubstr(refusal));
    EXPECT_THAT(got.error(), HasSubstr("locked)"));
  }

  // Not lenient: the call fails and leaves no file behind.
  auto strict = secret_set(store, "a-new", "s1", false);
  ASSERT_FALSE(strict.has_value());
  EXPECT_THAT(strict.error(), HasSubstr(refusal));
  EXPECT_FALSE(std::filesystem::exists(file()));

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(secret_set(store, "a-new", "s1", true));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(log, "pelgo-mail: the system keyring refused a secret ("), 1) << log;
  EXPECT_THAT(log, HasSubstr("); keeping it in the private file until it takes it\n"));
  // The notice names the reason but must not leak the secret's value.
  EXPECT_THAT(log, Not(HasSubstr("s1")));
  EXPECT_EQ(file_secrets_read(file()).at("a-new"), "s1");

  // A refused delete fails and keeps the file copy as well, so it can be tried again later.
  auto removed = secret_delete(store, "a-new");
  ASSERT_FALSE(removed.has_value());
  EXPECT_THAT(removed.error(), HasSubstr(refusal));
  EXPECT_EQ(file_secrets_read(file()).count("a-new"), 1u);
  EXPECT_EQ(secret_store_kind(store), "keyring");  // a refusal switches nothing off

  // While locked the file answers; once unlocked the secret moves over.
  EXPECT_EQ(secret_get(store, "a-new").value(), "s1");
  // The read was answered from the file, and the copy has to stay there because the keyring could
  // not take it yet.
  EXPECT_TRUE(std::filesystem::exists(file()));
  keyring().unlock();
  EXPECT_EQ(secret_get(store, "a-new").value(), "s1");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(in_keyring("a-new"), "s1");
  EXPECT_EQ(secret_get(store, "a-locked").value(), "kept");
}

TEST(SecretStoreChoice, OnlyTheExactWordFileSkipsTheKeyring) {
  TempDir dir;
  // A null value stands for an unset variable, which setenv cannot express.
  struct Case {
    const char* value;
    const char* kind;
  };
  const Case cases[] = {{"file", "file"}, {"File", "keyring"}, {" file", "keyring"}, {"", "keyring"}, {nullptr, "keyring"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv("PELGO_MAIL_SECRET_STORE", c.value, 1);
    else unsetenv("PELGO_MAIL_SECRET_STORE");
    EXPECT_EQ(secret_store_kind(secret_store_new(dir.path())), c.kind);
  }
  // The environment belongs to the whole process, so later tests would inherit the last value.
  unsetenv("PELGO_MAIL_SECRET_STORE");
}

TEST(SecretStoreChoice, FileStoreWritesOnlyTheFile) {
  keyring();
  TempDir dir;
  setenv("PELGO_MAIL_SECRET_STORE", "file", 1);
  SecretStore store = secret_store_new(dir.path());
  // The variable can go once the store is built: the calls below still use the file, so the choice
  // is held by the store.
  unsetenv("PELGO_MAIL_SECRET_STORE");
  ASSERT_TRUE(secret_set(store, "a-fileonly", "f", false));
  EXPECT_EQ(read_text(dir / "passwords.json"), R"({"a-fileonly":"f"})");
  // Asks the keyring directly, because the file-only store could not show an entry there.
  EXPECT_EQ(keyring_backend()->get("a-fileonly").value(), std::nullopt);
  EXPECT_EQ(secret_get(store, "a-fileonly").value(), "f");
  ASSERT_TRUE(secret_delete(store, "a-fileonly"));
  EXPECT_FALSE(std::filesystem::exists(dir / "passwords.json"));
}

// Runs in a child with a bus address that leads nowhere: the first failure
// switches every thread to the file, and says so once.
TEST(NoSessionBus, Child) {
  if (!testing::child_of("NoSessionBus.Child")) GTEST_SKIP() << "runs as a child";
  const std::filesystem::path dir = std::getenv("PELGO_TEST_DIR");
  SecretStore store = secret_store_new(dir);
  std::vector<std::thread> threads;
  // Eight threads meet the first failure together. Each set is strict, yet must succeed: a missing
  // backend leads to the file even without lenient, unlike a refusal.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(secret_set(store, "a" + std::to_string(i), "s", false)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(secret_store_kind(store), "file");
  EXPECT_EQ(secret_get(store, "a-missing").value(), std::nullopt);
  // Keys a0 to a7 are all there, so no thread's write was lost during the switch.
  EXPECT_EQ(file_secrets_read(dir / "passwords.json").size(), 8u);
}

// The bus address comes from the environment and GLib shares one session connection per process,
// so only a new process reliably meets the dead address.
TEST(NoSessionBus, MeansNoBackendWithOneNotice) {
  TempDir dir;
  std::string out;
  const int status = testing::rerun_self(
      "NoSessionBus.Child",
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus-here").string()},
       {"PELGO_TEST_DIR", dir.path().string()}},
      &out);
  EXPECT_EQ(status, 0) << out;
  // Exactly one notice for eight failing threads. It also proves that the child ran, since a
  // skipped test would exit with 0 too.
  EXPECT_EQ(count(out, "pelgo-mail: no system keyring (Platform secure storage failure: "), 1) << out;
  EXPECT_THAT(out, HasSubstr("); keeping secrets in the private file\n"));
}

TEST(KeyringErrorText, SortsClientFailuresIntoKinds) {
  using K = KeyringClientError::Kind;
  using F = KeyringFailure::Kind;
  struct Case {
    KeyringClientError in;
    F kind;
    const char* description;
  };
  // Only a Platform error can mean NoBackend, and only if neither text contains "locked" in any
  // letter case. "Collection LOCKED" in the diagnostic is enough for Refused, although the
  // description shows just the detail. Sorting this wrongly would move the store to the file for
  // good.
  const Case cases[] = {
      {{.kind = K::Platform, .detail = "no bus", .diagnostic = "g-io-error 0"}, F::NoBackend,
       "Platform secure storage failure: no bus"},
      {{.kind = K::Platform, .detail = "no bus", .diagnostic = "Collection LOCKED"}, F::Refused,
       "Platform secure storage failure: no bus"},
      {{.kind = K::Platform, .detail = "it is Locked", .diagnostic = ""}, F::Refused,
       "Platform secure storage failure: it is Locked"},
      {{.kind = K::NoStorageAccess, .detail = "timed out"}, F::Refused,
       "Couldn't access platform secure storage: timed out"},
      {{.kind = K::BadEncoding}, F::Refused, "Data is not UTF-8 encoded"},
      {{.kind = K::TooLong, .attribute = "account", .limit = 32}, F::Refused,
       "Attribute 'account' is longer than platform limit of 32 chars"},
      {{.kind = K::Invalid, .detail = "empty", .attribute = "account"}, F::Refused,
       "Attribute account is invalid: empty"},
      {{.kind = K::Ambiguous, .detail = "a1", .count = 2}, F::Refused, "Entry is matched by 2 credentials: a1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const KeyringFailure f = keyring_error_text(c.in);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.description, c.description);
  }
}

// Needs no daemon: its tests build stores with a null backend or call the file functions directly.
struct PasswordFile : ::testing::Test {
  TempDir dir;
  std::filesystem::path file() const { return dir / "passwords.json"; }
};

TEST_F(PasswordFile, UnreadableContentIsAnEmptyMapAndIsReplacedWhole) {
  using namespace std::string_literals;
  // One bad part spoils the whole file: the number under "n" discards the good "a1" too. The s
  // suffix keeps the bytes after an embedded NUL; a plain literal would be cut there and become
  // valid JSON.
  const std::string contents[] = {
      R"({"a1":"s","n":1})", R"(["a1","s"])", R"({"a1":"s"} x)", "{\"a1\":\"\xff\"}", "not json", "",
      // The reader underneath would stop at the NUL and skip the mark.
      "{\"a1\":\"s\"}\0{\"a1\":\"evil\"}"s, "{\"a1\":\"s\"}\0"s, "\xEF\xBB\xBF{\"a1\":\"s\"}",
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(::testing::PrintToString(content));
    write_text(file(), content);
    EXPECT_TRUE(file_secrets_read(file()).empty());
    SecretStore store = secret_store_build(dir.path(), nullptr);
    ASSERT_TRUE(secret_set(store, "b", "t", false));
    // Nothing of the unreadable content is carried over into the new file.
    EXPECT_EQ(read_text(file()), R"({"b":"t"})");
  }
  write_text(file(), " {\n \"a1\" : \"s\" }\n");  // white space is fine
  EXPECT_EQ(file_secrets_read(file()).at("a1"), "s");
  write_text(file(), R"({"a1":"old","a2":"t","a1":"new"})");  // ordinary rules: the last one counts
  EXPECT_EQ(file_secrets_read(file()), (std::map<std::string, std::string>{{"a1", "new"}, {"a2", "t"}}));
}

TEST_F(PasswordFile, CompactSortedPrivateAndGoneWhenEmpty) {
  // The folder does not exist yet; the first write has to create it, with mode 0700.
  SecretStore store = secret_store_build(dir / "new-folder", nullptr);
  // Stored before "a1" but expected after it, which shows that the output is sorted by key.
  ASSERT_TRUE(secret_set(store, "a2", "zwei \"quoted\"", false));
  ASSERT_TRUE(secret_set(store, "a1", "eins", false));
  const auto path = dir / "new-folder" / "passwords.json";
  EXPECT_EQ(read_text(path), R"({"a1":"eins","a2":"zwei \"quoted\""})");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir / "new-folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir / "new-folder" / "passwords.json.tmp"));
  ASSERT_TRUE(secret_delete(store, "a1"));
  ASSERT_TRUE(secret_delete(store, "a2"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PasswordFile, WriteFailuresAreSentences) {
  std::filesystem::create_directories(file());  // a folder where the file should be
  // The entry inside matters: an empty folder could be removed, while a full one can be neither
  // removed nor replaced by a file.
  std::filesystem::create_directories(file() / "x");
  // Writing an empty map means removing the file, hence a different sentence from the one below.
  auto removed = file_secrets_write(file(), {});
  ASSERT_FALSE(removed.has_value());
  EXPECT_THAT(removed.error(), HasSubstr("Could not remove the password file: "));
  auto saved = file_secrets_write(file(), {{"a", "b"}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error(), HasSubstr("Could not save the password: "));
}

// Each set rewrites the whole file, so two writers starting from the same content would lose a
// key. 8 threads with 25 distinct keys must leave 200.
TEST_F(PasswordFile, EightConcurrentWritersKeepEveryKey) {
  SecretStore store = secret_store_build(dir.path(), nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(secret_set(store, "a" + std::to_string(t) + "-" + std::to_string(i), "s", false));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(file_secrets_read(file()).size(), 200u);
}

TEST(PasswordFileCrash, Child) {
  if (!testing::child_of("PasswordFileCrash.Child")) GTEST_SKIP() << "runs as a child";
  SecretStore store = secret_store_build(std::getenv("PELGO_TEST_DIR"), nullptr);
  const std::string big(64 * 1024, 'x');
  // Runs until the parent kills it. The remainder by 50 limits the file to 50 keys, about 3 MiB,
  // and the number at the end makes successive values for a key differ.
  for (int i = 0;; ++i) (void)secret_set(store, "a" + std::to_string(i % 50), big + std::to_string(i), false);
}

TEST_F(PasswordFile, KilledWriterAlwaysLeavesValidJson) {
  // All rounds share one folder, so a later child starts from the file its killed predecessor
  // left.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    Process child = testing::start_self("PasswordFileCrash.Child", {{"PELGO_TEST_DIR", dir.path().string()}});
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(file()); }, std::chrono::seconds(120)));
    // Let it get into later rewrites, at a different point each round.
    const auto rewrites_seen = [&] { return read_text(file()).size() > static_cast<std::size_t>(round) * 64 * 1024; };
    // Round 2, for example, waits for more than 131072 bytes, which two entries reach.
    ASSERT_TRUE(testing::wait_until(rewrites_seen, std::chrono::seconds(120)));
    ::kill(child.pid(), SIGKILL);
    // The writer must be gone before the file is judged.
    child.wait();
    // Parsed strictly first, because file_secrets_read would turn a torn file into an empty map
    // and hide the reason.
    auto parsed = json_parse_strict(read_text(file()));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(parsed->is_object());
    EXPECT_FALSE(file_secrets_read(file()).empty());
  }
}

}  // namespace
}  // namespace pelgo
