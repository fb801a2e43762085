// The data folder on a small filesystem of its own that fills up, with
// the real Dovecot and Postfix behind the account: what cannot be written
// says so, what is stored still reads, and nothing is lost once space
// comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <sqlite3.h>

#include "commands/harness_testing.h"
#include "service/live_testing.h"
#include "store/store_testing.h"
#include "support/postfix.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using testing::err;
using testing::fresh_name;
using testing::ok;

testing::MailServers& servers() { return testing::shared_mail_servers(); }

class FullDisk : public testing::HarnessTest {
 protected:
  void SetUp() override {
    if (::mount("tmpfs", home_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700") != 0)
      GTEST_SKIP() << "a small filesystem for the data folder cannot be mounted here (" << std::strerror(errno)
                   << "); this needs root";
    mounted_ = true;
    me_ = servers().dovecot.add_address_user(fresh_name("full"), "pw");
    peer_ = servers().dovecot.add_address_user(fresh_name("peer"), "pw");
  }
  void TearDown() override {
    harness_.reset();
    if (mounted_) ::umount2(home_.path().c_str(), MNT_DETACH);
  }

  std::filesystem::path store_file() const {
    return home_.path() / "com.pelgoworks.mail" / std::string(store_file_name);
  }
  std::filesystem::path filler() const { return home_.path() / "filler"; }

  // Fills the filesystem to its last byte. The store's log is emptied
  // first, so that the next write needs room it cannot get.
  void fill() {
    testing::Peer peer(store_file());
    sqlite3_busy_timeout(peer.db.get(), 30000);
    peer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::ofstream out(filler(), std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
    out.close();
    std::ofstream tail(filler(), std::ios::binary | std::ios::app);
    while (tail.put('x')) tail.flush();
  }
  void free_space() { std::filesystem::remove(filler()); }

  void deliver(const std::string& subject) {
    servers().dovecot.deliver(me_, "INBOX",
                              "From: Ann <ann@example.org>\r\nTo: " + me_ + "\r\nSubject: " + subject +
                                  "\r\nMessage-ID: <" + fresh_name("m") + "@example.org>\r\n\r\nText of " + subject +
                                  ".\r\n");
  }
  Json inbox() { return ok(run("mail_list", {{"scope", {{"role", "inbox"}, {"accounts", nullptr}}}})); }
  static Json with_subject(const Json& rows, const std::string& subject) {
    for (const Json& row : rows)
      if (row["subject"] == subject) return row;
    return Json();
  }
  // The account's error as the window is shown it; empty when none.
  std::string account_error() {
    const Json accounts = ok(run("mail_state"))["accounts"];
    return accounts.empty() ? "no account" : accounts[0].value("error", "");
  }
  bool error_becomes(const std::string& wanted) {
    return testing::wait_until([&] { return account_error() == wanted; }, 60s);
  }

  bool mounted_ = false;
  std::string me_, peer_;
};

const std::string disk_full = "A change to the local copy of your mail could not be saved: database or disk is full.";

TEST_F(FullDisk, WritesSaySoReadsGoOnAndNothingIsLostOnceSpaceReturns) {
  deliver("Read before");
  deliver("Never opened");
  Json config = testing::password_config(me_, servers().dovecot.imap_port(), "pw");
  config["smtp"] = {{"host", "localhost"}, {"port", servers().postfix.plain_port()}, {"security", "none"}};
  const std::string account = ok(run("mail_add_account", {{"config", config}}));
  ASSERT_TRUE(harness().wait_event({{"account", account}})) << "the inbox was not fetched";
  const Json listed = inbox();
  ASSERT_THAT(listed, SizeIs(2));
  const Json read_before = with_subject(listed, "Read before");
  const Json never_opened = with_subject(listed, "Never opened");
  // Fetched by the worker behind its first pass, so nothing writes after.
  ASSERT_THAT(ok(run("mail_message", {{"id", read_before["id"]}}))["text"].get<std::string>(),
              HasSubstr("Text of Read before."));
  EXPECT_EQ(ok(run("mail_set_flags", {{"ids", {read_before["id"]}}, {"flags", {{"flagged", true}}}})), Json());
  const Json before = inbox();
  EXPECT_TRUE(with_subject(before, "Read before")["flagged"]);

  fill();
  // A change is refused as a write, and changes nothing.
  EXPECT_EQ(err(run("mail_set_flags", {{"ids", {never_opened["id"]}}, {"flags", {{"seen", true}}}})), disk_full);
  // What is stored still reads: the list, and a message whose text is kept.
  EXPECT_EQ(inbox(), before);
  EXPECT_THAT(ok(run("mail_message", {{"id", read_before["id"]}}))["text"].get<std::string>(),
              HasSubstr("Text of Read before."));
  // A message fetched now cannot be kept.
  EXPECT_EQ(err(run("mail_message", {{"id", never_opened["id"]}})), disk_full);

  // Delivered; only its copy is lost, and the sentences read apart.
  const Json draft = {{"account", account},
                      {"to", Json::array({Json{{"name", "Peer"}, {"address", peer_}}})},
                      {"subject", "While full"},
                      {"text", "Sent while the disk was full."}};
  EXPECT_EQ(ok(run("mail_send", {{"draft", draft}})), Json());
  EXPECT_TRUE(error_becomes("A message was sent, but its copy could not be kept for Sent. " + disk_full +
                            " The message was delivered: do not send it again."))
      << account_error();
  EXPECT_TRUE(testing::wait_until([&] { return servers().dovecot.uids(peer_, "INBOX").size() == 1; }, 60s));

  // New mail cannot be stored: the pass says so as a write.
  deliver("Came while full");
  EXPECT_EQ(ok(run("mail_sync")), Json());
  EXPECT_TRUE(error_becomes(disk_full)) << account_error();

  free_space();
  EXPECT_EQ(ok(run("mail_sync")), Json());
  EXPECT_TRUE(error_becomes("")) << account_error();
  ASSERT_TRUE(testing::wait_until([&] { return inbox().size() == 3; }, 60s)) << inbox().dump();
  const Json after = inbox();
  for (const Json& row : before) EXPECT_EQ(with_subject(after, row["subject"])["id"], row["id"]) << row["subject"];
  EXPECT_TRUE(with_subject(after, "Read before")["flagged"]);
  EXPECT_EQ(ok(run("mail_set_flags", {{"ids", {never_opened["id"]}}, {"flags", {{"seen", true}}}})), Json());
  EXPECT_TRUE(with_subject(inbox(), "Never opened")["seen"]);
  EXPECT_THAT(ok(run("mail_message", {{"id", never_opened["id"]}}))["text"].get<std::string>(),
              HasSubstr("Text of Never opened."));
  EXPECT_THAT(testing::Peer(store_file()).column("PRAGMA integrity_check"), ElementsAre("ok"));
}

}  // namespace
}  // namespace pelgo
