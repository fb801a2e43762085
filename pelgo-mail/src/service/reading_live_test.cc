// Reading messages and finding moved ones again, end to end: the account's
// real worker on Dovecot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/ops_testing.h"
#include "service/live_testing.h"
#include "service/moved.h"
#include "service/moving.h"
#include "service/reading.h"
#include "service/worker.h"
#include "store/store_testing.h"

namespace pelgo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace t = pelgo::testing;
namespace o = pelgo::ops_testing;

std::string with_id(const std::string& subject) {
  return "From: ann@example.org\r\nTo: me@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@example.org>\r\n\r\nBody of " + subject + ".\r\n";
}

// One account on a real Dovecot with two messages in its INBOX. The members are built in the order
// declared, since the user is made on the server; the service comes last and so is destroyed
// first.
class LiveReading : public ::testing::Test {
 protected:
  void SetUp() override {
    server.create_mailbox(user, "Projects");  // a folder of no role: no full pass fetches it
    server.deliver(user, "INBOX", with_id("first"));
    server.deliver(user, "INBOX", with_id("second"));
    config = t::dovecot_account(server, user);
    // Added after the deliveries, so that both messages are already there when the account's
    // worker first looks.
    live.add_account("a1", config, "pw-" + user);
  }
  // Empty while the bytes are not kept. The id must be a well-formed key, as the parsed parts are
  // used unchecked; a store error throws from value() and fails the test.
  std::optional<std::string> raw_of(const std::string& id) {
    const auto parts = parse_message_key(id);
    return store_raw(*live.service->store->lock(), parts->folder, parts->uid).value();
  }
  bool stored(const std::string& id) {
    return store_message_by_id(*live.service->store->lock(), id).value().has_value();
  }

  t::Dovecot& server = o::profile_dovecot(t::CapabilityProfile::full);
  std::string user = o::fresh_user(server, "read");
  AccountConfig config;
  t::LiveService live;
};

TEST_F(LiveReading, TheServerIsAskedOnceAndTheBytesKept) {
  const std::string id = live.id_of("a1", "INBOX", "first");
  // The row is there but its source is not, so the first read has to go to the server.
  ASSERT_EQ(raw_of(id), std::nullopt);
  t::WorkerTap tap;
  tap.put(*live, "a1");
  auto first = read_message(*live, id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_THAT(first->raw, HasSubstr("Message-ID: <first@example.org>"));
  EXPECT_THAT(first->raw, HasSubstr("Body of first."));
  EXPECT_EQ(first->summary.subject, "first");
  EXPECT_EQ(raw_of(id), first->raw);
  auto again = read_message(*live, id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->raw, first->raw);
  // Two reads, one command: the second was answered from the store.
  EXPECT_THAT(tap.commands(), ElementsAre("FetchMessage INBOX"));

  // With the worker stopped, a view can only succeed from the kept bytes.
  stop_worker(*live, "a1");
  auto view = message_for_view(*live, id);
  ASSERT_TRUE(view) << view.error();
  EXPECT_THAT(view->text.value_or(""), HasSubstr("Body of first."));
  // Not kept: only a worker could have read it.
  auto other = read_message(*live, live.id_of("a1", "INBOX", "second"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "That account is not connected.");
}

TEST_F(LiveReading, AMessageExpungedBeforeItsFirstReadIsReportedAndNothingKept) {
  const std::string id = live.id_of("a1", "INBOX", "second");
  // Expunged on the server alone: the id is still one the store gave out, and it is the fetch that
  // fails.
  server.expunge(user, "INBOX", parse_message_key(id)->uid);
  auto read = read_message(*live, id);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "The server no longer has this message.");
  EXPECT_EQ(raw_of(id), std::nullopt);
  // The worker goes on: the other message still reads.
  EXPECT_TRUE(read_message(*live, live.id_of("a1", "INBOX", "first")));
}

// The move is carried out and its destination fetched; the destination's
// rows are then dropped, as if that fetch had not happened.
TEST_F(LiveReading, AMovedMessageIsFoundAfterOneFetchOfItsDestination) {
  const std::string id = live.id_of("a1", "INBOX", "first");
  ASSERT_TRUE(move_messages(*live, {id}, {.folder = "Projects"}));
  // The move is carried out by the worker in its own time. The wait ends when the server has the
  // message in Projects, and the barrier then lets the worker finish what it had in hand before
  // the store is examined.
  ASSERT_TRUE(t::wait_until([&] { return server.uids(user, "Projects").size() == 1; }, std::chrono::seconds(120)));
  ASSERT_TRUE(live.barrier("a1"));
  ASSERT_FALSE(stored(id));
  ASSERT_THAT(live.shown_in("a1", "Projects").size(), 1u);
  t::Peer(live.dir / "data" / std::string(store_file_name))
      .exec("DELETE FROM message WHERE folder = (SELECT id FROM folder WHERE account = 'a1' AND path = 'Projects')");
  ASSERT_THAT(live.shown_in("a1", "Projects"), IsEmpty());

  // Only this search needs the worker.
  stop_worker(*live, "a1");
  // The destination's row is gone, so the store alone cannot answer and the missing worker shows
  // as an error.
  auto refused = locate_messages(*live, {id});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That account is not connected.");

  live.start("a1", config);
  // Put in after the restart and just before the search, to record the commands the search sends.
  t::WorkerTap tap;
  tap.put(*live, "a1");
  auto located = locate_messages(*live, {id});
  ASSERT_TRUE(located) << located.error();
  // One fetch of the destination, then a barrier to wait for its end; no other folder is asked
  // for.
  EXPECT_THAT(tap.commands(), ElementsAre("SyncFolder Projects", "barrier"));
  // The id is a new one, because it is made of the folder and the UID and both belong to Projects
  // now.
  const std::string now = live.id_of("a1", "Projects", "first");
  EXPECT_THAT(*located, ElementsAre(std::pair(id, now)));
  EXPECT_THAT(read_message(*live, now).value().raw, HasSubstr("Body of first."));

  // Found in the store now: no worker is needed.
  stop_worker(*live, "a1");
  EXPECT_THAT(locate_messages(*live, {id}).value(), ElementsAre(std::pair(id, now)));
}

}  // namespace
}  // namespace pelgo
