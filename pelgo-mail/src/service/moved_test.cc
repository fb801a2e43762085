/*
 * Checks the id lookups against a local store, without a mail server. The fixture provides one
 * account with an inbox and an archive; the tests add messages, write entries into service.moved
 * or queue a move by hand, then check the ids that come back. Where a worker is needed, Recorder
 * takes its place, logging and answering each command, so the tests can also check which commands
 * were sent and in what order.
 */
#include "service/moved.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "service/local_testing.h"
#include "service/service_testing.h"

namespace pelgo {
namespace {

using testing::LocalService;
using testing::password_account;

// What a stand-in worker was sent, by command name.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  std::function<void(const WorkerCommand&)> on_command;

  void put(Service& service, const std::string& account) {
    testing::put_stand_in_worker(service, account, [this](WorkerCommand command) {
      // Comes before the answer, so whatever the hook stores is in place when the caller stops
      // waiting.
      if (on_command) on_command(command);
      std::string name = std::visit(
          [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            // The path is part of the name, so a test can tell which folder was fetched.
            if constexpr (std::is_same_v<T, SyncFolder>) return "SyncFolder " + c.path;
            if constexpr (std::is_same_v<T, Barrier>) return "barrier";
            if constexpr (std::is_same_v<T, StoreFlags>) return "StoreFlags";
            if constexpr (std::is_same_v<T, PushPending>) return "PushPending";
            return "other";
          },
          command);
      {
        // Logged before the command is answered: a caller that has its answer finds the command in
        // the list.
        std::lock_guard lock(mu);
        seen.push_back(name);
      }
      answer_command(std::move(command), std::string());
    });
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mu);
    return seen;
  }
};

struct Moved : ::testing::Test {
  Moved() {
    local.add_account("a1", password_account("me@example.org"));
    inbox = local.add_folder("a1", "INBOX", "inbox");
    archive = local.add_folder("a1", "Archive", "archive");
  }
  // Only builds the id; no message need be stored under it.
  std::string id_in(std::int64_t folder, std::uint32_t uid) { return make_message_key("a1", folder, uid); }
  LocalService local;
  std::int64_t inbox = 0;
  std::int64_t archive = 0;
};

TEST_F(Moved, ResolveGroupsUidsByStoredFolder) {
  const auto& f5 = inbox;
  const auto& f6 = archive;
  // Three ids for the inbox with uid 7 twice, one for the archive, one that does not parse, and
  // one whose folder number is above both real ones and so names no stored folder.
  auto groups = resolve_message_ids(*local, {id_in(f5, 7), id_in(f6, 1), id_in(f5, 9), "no-colons",
                                             id_in(f5 + f6 + 100, 3), id_in(f5, 7)});
  ASSERT_TRUE(groups) << groups.error();
  // The groups come in no promised order. The checks below count on the inbox, added first, having
  // the lower folder id.
  std::sort(groups->begin(), groups->end(),
            [](const MessageGroup& a, const MessageGroup& b) { return a.folder.id < b.folder.id; });
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].account, "a1");
  EXPECT_EQ((*groups)[0].folder.path, "INBOX");
  EXPECT_EQ((*groups)[0].uids, (std::vector<std::uint32_t>{7, 9, 7}));
  EXPECT_EQ((*groups)[1].folder.path, "Archive");
  EXPECT_EQ((*groups)[1].uids, std::vector<std::uint32_t>{1});

  // The id still parses, so the failure comes from the folder lookup and must be reported, not
  // treated as an unknown folder.
  local.exec("DROP TABLE folder");
  auto broken = resolve_message_ids(*local, {id_in(f5, 7)});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "The local copy of your mail could not be read: no such table: folder");
}

// No worker: any command sent would fail the call.
TEST_F(Moved, StoredUnknownAndAlreadyFetchedMessagesNeedNoWorker) {
  const auto stored = local.add_message("a1", inbox, 7, MessageSummary{.message_id = "<s@x>"});
  // A stored id pairs with itself even when `moved` says otherwise.
  local.service->moved.lock()->emplace(stored, MovedMessage{.account = "a1", .folder = archive, .message_id = "<s@x>"});
  const auto now = local.add_message("a1", archive, 30, MessageSummary{.message_id = "<m@x>"});
  // The inbox id with uid 8 has no stored message; this entry leads from it to uid 30 in the
  // archive, which shares its Message-ID.
  local.service->moved.lock()->emplace(id_in(inbox, 8), MovedMessage{.account = "a1", .folder = archive,
                                                                     .message_id = "<m@x>"});
  // Uid 99 is neither stored nor moved and "junk" does not parse, so four ids give two pairs.
  auto pairs = locate_messages(*local, {stored, id_in(inbox, 99), id_in(inbox, 8), "junk"});
  ASSERT_TRUE(pairs) << pairs.error();
  EXPECT_EQ(*pairs, (std::vector<std::pair<std::string, std::string>>{{stored, stored}, {id_in(inbox, 8), now}}));

  // The search is bound to the folder: the same Message-ID is found in the archive and not in the
  // inbox.
  EXPECT_EQ(find_message_by_message_id(*local, "a1", archive, "<m@x>").value(), (MessageKey{archive, 30}));
  EXPECT_EQ(find_message_by_message_id(*local, "a1", inbox, "<m@x>").value(), std::nullopt);
}

TEST_F(Moved, AnUnfetchedDestinationCostsOneSyncAndOneBarrier) {
  Recorder worker;
  const std::string gone = id_in(inbox, 8);
  // Nothing is stored in the archive yet, so the first search there comes back empty and a fetch
  // is needed.
  local.service->moved.lock()->emplace(gone, MovedMessage{.account = "a1", .folder = archive, .message_id = "<m@x>"});

  // Without a worker only this search fails.
  auto refused = locate_messages(*local, {gone});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That account is not connected.");

  // The stand-in's sync stores the message, as a real fetch would.
  worker.on_command = [&](const WorkerCommand& command) {
    if (std::holds_alternative<SyncFolder>(command))
      local.add_message("a1", archive, 31, MessageSummary{.message_id = "<m@x>"});
  };
  worker.put(*local, "a1");
  auto pairs = locate_messages(*local, {gone});
  ASSERT_TRUE(pairs) << pairs.error();
  EXPECT_EQ(*pairs, (std::vector<std::pair<std::string, std::string>>{{gone, id_in(archive, 31)}}));
  // One command of each kind, the fetch first: the barrier would prove nothing if it overtook the
  // fetch.
  EXPECT_EQ(worker.commands(), (std::vector<std::string>{"SyncFolder Archive", "barrier"}));
}

TEST_F(Moved, CurrentIdPushesOnlyAQueuedMove) {
  Recorder worker;
  worker.put(*local, "a1");
  const auto queued = local.add_message("a1", inbox, 7, MessageSummary{.message_id = "<q@x>"});
  const auto still = local.add_message("a1", inbox, 9, MessageSummary{.message_id = "<s@x>"});
  // Queued directly in the store, so no worker has been told of it and message 7 keeps its inbox
  // id.
  ASSERT_TRUE(store_queue_move(*local.service->store->lock(), "a1", inbox, 7, "INBOX", "Archive"));

  // Message 9 has no queued move, so its id is answered from the store alone.
  EXPECT_EQ(current_message_id(*local, still).value(), still);
  EXPECT_TRUE(worker.commands().empty());
  EXPECT_EQ(current_message_id(*local, "not an id").value(), "not an id");
  // Parses and names a real folder, but no message was ever stored there, so it comes back
  // unchanged.
  EXPECT_EQ(current_message_id(*local, id_in(inbox, 50)).value(), id_in(inbox, 50));
  EXPECT_TRUE(worker.commands().empty());

  EXPECT_EQ(current_message_id(*local, queued).value(), queued);  // still stored under its id
  EXPECT_EQ(worker.commands(), (std::vector<std::string>{"PushPending", "barrier"}));

  // A push that cannot be sent is no failure.
  local.service->workers.lock()->clear();
  EXPECT_EQ(current_message_id(*local, queued).value(), queued);
}

}  // namespace
}  // namespace pelgo
