// Saving attachments through the harness: a message delivered into Dovecot,
// fetched by the account's worker, its parts written where the dialog says.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include "commands/save_file.h"
#include "commands/stdio_harness.h"
#include "secrets/secrets.h"
#include "store/store.h"
#include "support/dovecot.h"
#include "support/temp_dir.h"
#include "util/codec.h"
#include "util/file_replace.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using testing::err;
using testing::Harness;
using testing::ok;
namespace fs = std::filesystem;

// The seed is fixed, so each run gets the same bytes. The cast keeps the low eight bits of each
// 32-bit number, which makes binary data that a mail body can only carry encoded.
std::string random_payload(std::size_t size) {
  std::mt19937 rng(11);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// MIME allows at most 76 characters in an encoded line. The 3000 bytes of the report become 4000
// characters: 52 full lines and one of 48. The last line ends with CRLF too, so the boundary that
// follows starts a line of its own.
std::string base64_lines(std::string_view bytes) {
  const std::string flat = base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

// Both the delivered message and the expected file contents come from this one value. Its size
// matters to the tests below: it is shorter than the 10000-byte file it replaces and longer than
// the 1000-byte file limit.
const std::string report = random_payload(3000);

// f0: report.bin (3000 bytes), f1: empty.txt (no bytes), f2: a name with
// a path in it.
std::string message_with_files() {
  // The C++ literal leaves two backslashes in the last file name, and the quoted string in the
  // header reads them as one, so the name is ../up/x\y.
  return "From: Ann <ann@example.org>\r\n"
         "To: someone@example.org\r\n"
         "Subject: Files\r\n"
         "Message-ID: <files@example.org>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
         "\r\n"
         "--b1\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "See attached.\r\n"
         "--b1\r\n"
         "Content-Type: application/octet-stream; name=\"report.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"report.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         base64_lines(report) +
         "--b1\r\n"
         "Content-Type: text/plain; name=\"empty.txt\"\r\n"
         "Content-Disposition: attachment; filename=\"empty.txt\"\r\n"
         "\r\n"
         "--b1\r\n"
         "Content-Type: text/plain\r\n"
         "Content-Disposition: attachment; filename=\"../up/x\\\\y\"\r\n"
         "\r\n"
         "tricky\r\n"
         "--b1--\r\n";
}

// A file that cannot be read gives a text that none of the expected contents equal, so the
// comparison fails and shows why.
std::string read_file(const fs::path& path) { return read_whole_file(path).value_or("(unreadable)"); }

// SetUp writes the account, its password and the message before the program exists; start() then
// runs the program on that folder. A test must call start() before save(), because start() is what
// fills in message_.
class SaveAttachment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Dovecot server is shared, so the process id and a counter keep each test's user, and
    // with it the mailbox, apart from the others.
    static std::atomic<int> serial{0};
    auto& dovecot = testing::shared_dovecot();
    const std::string user = dovecot.add_user("save" + std::to_string(::getpid()) + "-" + std::to_string(++serial),
                                              "save-pw");
    // Delivered before the harness starts, so that the first fetch of the inbox already finds it.
    dovecot.deliver(user, "INBOX", message_with_files());
    const fs::path data = home_.path() / "com.pelgoworks.mail";
    fs::create_directories(data);
    auto store = store_open(data / "mail.sqlite3");
    ASSERT_TRUE(store) << store.error();
    AccountConfig config{.email = user, .backend = "imap", .imap = {"127.0.0.1", dovecot.imap_port(), "none"}};
    ASSERT_TRUE(store_save_account(*store, "a1", config));
    // The password is filed under the same id, a1, as the account in the store. start() sets the
    // secret store to "file", which is what makes the program look here.
    ASSERT_TRUE(file_secrets_write(data / "passwords.json", {{"a1", "save-pw"}}));
    fs::create_directories(downloads_);
    fs::create_directories(out_);
  }

  // Starts the harness and waits for the inbox to be fetched.
  std::unique_ptr<Harness> start(std::vector<std::string> args) {
    // XDG_DATA_HOME is the parent of the folder SetUp filled, so the program opens the prepared
    // store and not the user's own.
    auto harness = std::make_unique<Harness>(
        std::map<std::string, std::string>{{"XDG_DATA_HOME", home_.path().string()},
                                           {"PELGO_MAIL_SECRET_STORE", "file"}},
        std::move(args));
    EXPECT_TRUE(harness->wait_event(Json{{"account", "a1"}})) << "the inbox was not fetched";
    auto store = store_open(home_.path() / "com.pelgoworks.mail" / "mail.sqlite3");
    // Only a mailbox with exactly one message sets message_; none or several leave it empty, which
    // the check below reports.
    if (store)
      if (auto listed = store_list_messages(*store, {}, 10); listed && listed->size() == 1) message_ = (*listed)[0].id;
    // The fatal ASSERT macros need a function that returns void, so a failure here is recorded and
    // the test goes on.
    EXPECT_FALSE(message_.empty()) << "the message is not in the store";
    return harness;
  }
  std::unique_ptr<Harness> start() { return start({"--downloads", downloads_.string()}); }

  void save(Harness& harness, int id, const std::string& file) {
    harness.call(id, "mail_save_attachment", json_compact(Json{{"messageId", message_}, {"fileId", file}}));
  }

  // Saves `file`, answering its dialog with `path`; the call's answer.
  Json save_to(Harness& harness, int id, const std::string& file, const Json& path) {
    // The order matters: the job waits in its dialog until choose() answers it, so asking for the
    // call's answer first would wait for nothing.
    save(harness, id, file);
    Json dialog = harness.dialog();
    EXPECT_TRUE(dialog.contains("dialog")) << dialog.dump();
    harness.choose(dialog, path);
    return harness.answer(id);
  }

  testing::TempDir home_;
  // These initialisers read home_, so home_ must stay declared before them.
  fs::path downloads_ = home_.path() / "Downloads";
  fs::path out_ = home_.path() / "out";
  std::string message_;
};

TEST_F(SaveAttachment, WritesTheChosenFileWithThePartsBytes) {
  auto harness = start();
  save(*harness, 1, "f0");
  Json dialog = harness->dialog();
  EXPECT_EQ(dialog["name"], "report.bin");
  EXPECT_EQ(dialog["folder"], downloads_.string());
  const fs::path chosen = out_ / "report.bin";
  harness->choose(dialog, chosen.string());
  EXPECT_EQ(ok(harness->answer(1)), chosen.string());
  // Hashes are compared so that a mismatch prints two short lines instead of 3000 binary bytes.
  EXPECT_EQ(base64_encode(sha256(read_file(chosen))), base64_encode(sha256(report)));

  // An existing, longer file is replaced whole; a zero-byte part makes an
  // empty file.
  const fs::path longer = out_ / "longer.bin";
  {
    std::ofstream(longer) << std::string(10000, 'x');
  }
  ::chmod(longer.c_str(), 0640);
  EXPECT_EQ(ok(save_to(*harness, 2, "f0", longer.string())), longer.string());
  EXPECT_EQ(read_file(longer), report);
  // The new file is given the old one's mode with fchmod, which the umask does not touch, so 0640
  // comes through exactly.
  EXPECT_EQ(fs::status(longer).permissions(), fs::perms(0640));
  const fs::path empty = out_ / "empty.txt";
  EXPECT_EQ(ok(save_to(*harness, 3, "f1", empty.string())), empty.string());
  EXPECT_TRUE(fs::is_regular_file(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
  // The three entries are report.bin, longer.bin and empty.txt; a leftover .part file would be a
  // fourth.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 3) << "a temporary file was left";
}

TEST_F(SaveAttachment, CancellingAnswersNullAndAMissingPartOpensNoDialog) {
  auto harness = start();
  // A null choice stands for a cancelled dialog. The command then answers the JSON null, which is
  // what an empty Json() equals.
  EXPECT_EQ(ok(save_to(*harness, 1, "f0", nullptr)), Json());
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_TRUE(fs::is_empty(downloads_));

  // The message has only f0 to f2. The job reads the attachment before it asks for a path, so the
  // error comes without a dialog.
  save(*harness, 2, "f9");
  EXPECT_EQ(err(harness->answer(2)), "That attachment is not in the message.");
  // The call has been answered by now and its job is over, so a short wait is enough to show that
  // no dialog came from it.
  EXPECT_TRUE(harness->dialog(std::chrono::milliseconds(200)).is_null()) << "a dialog was asked for";
}

TEST_F(SaveAttachment, APresetNameStaysInsideTheFolderShownAndNoDownloadsMeansNoFolder) {
  // The empty list leaves out --downloads, so the host has no folder to offer and the dialog's
  // folder is null.
  auto harness = start({});
  save(*harness, 1, "f2");
  Json dialog = harness->dialog();
  // Both slashes become "_" and the backslash stays, since it separates nothing here. The leading
  // dots stay too, because only a name that is exactly "." or ".." is replaced.
  EXPECT_EQ(dialog["name"], ".._up_x\\y");
  EXPECT_TRUE(dialog["folder"].is_null()) << dialog.dump();
  harness->choose(dialog, nullptr);
  EXPECT_EQ(ok(harness->answer(1)), Json());
}

TEST_F(SaveAttachment, AFailedWriteNamesThePathAndKeepsTheOldFile) {
  auto harness = start();
  const fs::path plain = out_ / "plain";
  {
    std::ofstream(plain) << "a file, not a folder";
  }
  const fs::path inside = plain / "report.bin";
  // The temporary file cannot be created beneath a plain file and open gives ENOTDIR. Only EACCES
  // and EPERM lead to writing in place, so this error is answered as it is.
  EXPECT_EQ(err(save_to(*harness, 1, "f0", inside.string())), "Could not save " + inside.string() + ": Not a directory");

  // The raw message is stored by now, so the limit only meets the save.
  const fs::path kept = out_ / "kept.bin";
  {
    std::ofstream(kept) << "old bytes";
  }
  // The 3000 bytes meet the limit after 1000, and the next write fails with EFBIG. The program
  // must not leave SIGXFSZ at its default action, which would end it before it could answer.
  const rlimit limit{1000, 1000};
  ASSERT_EQ(::prlimit(harness->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  EXPECT_EQ(err(save_to(*harness, 2, "f0", kept.string())), "Could not save " + kept.string() + ": File too large");
  // The bytes went to a temporary file that was removed on failure, and the rename was never
  // reached, so the old contents are untouched.
  EXPECT_EQ(read_file(kept), "old bytes");
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 2) << "a temporary file was left";
}

TEST(SaveFile, PresetNames) {
  struct Case {
    std::string_view given, preset;
  };
  // The two bytes C2 85 encode one control character, U+0085, and so become one "_". The accented
  // letters start with C3 and pass unchanged. "..." is an ordinary name, while "../.." is made
  // harmless by its slash alone.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b/c.txt", "a_b_c.txt"},
      {"/etc/passwd", "_etc_passwd"},
      {"tab\there\x7f", "tab_here_"},
      {"c1\xC2\x85x", "c1_x"},
      {"ünïcödé.txt", "ünïcödé.txt"},
      {"", "attachment"},
      {".", "attachment"},
      {"..", "attachment"},
      {"...", "..."},
      {"../..", ".._.."},
  };
  for (const Case& c : cases) EXPECT_EQ(preset_file_name(c.given), c.preset) << c.given;
}

TEST(SaveFile, ANewFileGetsTheUsualModeAndADeviceIsWrittenNotReplaced) {
  testing::TempDir dir;
  // The file is created with 0666 less the umask. Fixing the mask at 022 gives the 0644 expected
  // below whatever the caller's own mask is.
  const mode_t mask = ::umask(022);
  const fs::path fresh = dir.path() / "fresh.txt";
  ASSERT_TRUE(write_chosen_file(fresh, "new"));
  ::umask(mask);
  EXPECT_EQ(read_file(fresh), "new");
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0644));

  // Replacing would rename a regular file over the device when the user is allowed to, so the
  // writer opens it in place and the check below sees it still a character device.
  ASSERT_TRUE(write_chosen_file("/dev/null", "gone"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  // A link stays a link to the file that now holds the bytes.
  const fs::path link = dir.path() / "link.txt";
  // The link is resolved before the temporary file is made, so the rename lands on fresh.txt. A
  // rename onto the link's own path would replace the link.
  fs::create_symlink(fresh, link);
  ASSERT_TRUE(write_chosen_file(link, "through"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(fresh), "through");
  // A folder is neither written in place nor counted as a file to replace. The temporary file is
  // made beside it and the rename over it fails with EISDIR, whose words are the answer.
  const Status onto_folder = write_chosen_file(dir.path(), "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error(), "Is a directory");
}

}  // namespace
}  // namespace pelgo
