// A stop in the middle of an operation that writes several statements:
// each is run in a child process that dies, without committing or closing,
// at the start of its n-th statement, for every n; the store reopened
// afterwards must hold the old state or the new one, never a mix.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/store_testing.h"

namespace pelgo {
namespace {

namespace fs = std::filesystem;
using Operation = std::function<Status(Store&)>;

// Two accounts, each with an inbox and an old folder holding messages with
// queued flags and moves, invitations, snoozes, outbox entries, settings.
void build_fixture(const fs::path& file) {
  auto s = store_open(file);
  ASSERT_TRUE(s) << s.error();
  for (const char* a : {"a1", "a2"}) {
    ASSERT_TRUE(store_save_account(*s, a, AccountConfig{.email = std::string(a) + "@x"}));
    for (const char* path : {"INBOX", "Old"}) {
      auto f = store_upsert_folder(*s, a, path, path, std::string(path) == "INBOX" ? std::optional<std::string>("inbox") : std::nullopt);
      ASSERT_TRUE(f);
      // Stores UIDVALIDITY 10, so that the later check with 11 finds a difference and resets the
      // folder.
      ASSERT_TRUE(store_check_uidvalidity(*s, *f, 10, 20));
      for (std::uint32_t uid = 1; uid <= 3; ++uid) {
        ASSERT_TRUE(store_insert_message(*s, *f, uid, testing::sample_message(a, path, uid, "<" + std::to_string(uid) + ">"), 1));
        ASSERT_TRUE(store_queue_flags(*s, a, *f, uid, {}, {.seen = true}));
        // Each folder's moves point at the other one, so pruning "Old" must also drop the moves
        // queued in INBOX that lead into it.
        ASSERT_TRUE(store_queue_move(*s, a, *f, uid, path, std::string(path) == "INBOX" ? "Old" : "INBOX"));
        ASSERT_TRUE(store_upsert_invite(*s, a, *f, uid, "ICS"));
      }
    }
    ASSERT_TRUE(store_snooze(*s, testing::sample_message(a, "", 0, "<1>"), 99));
    ASSERT_TRUE(store_outbox_add(*s, a, "Sent", "bytes"));
    ASSERT_TRUE(store_set_setting(*s, std::string("copySent:") + a, "keep"));
  }
}

// Changes that are committed may still sit in the -wal file, so copying the main file alone could
// lose them. Side files already at the target are removed first, since a leftover log does not
// belong to the new main file.
void copy_store(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  for (const char* side : {"-wal", "-shm"}) {
    fs::remove(to.string() + side);
    if (fs::exists(from.string() + side)) fs::copy_file(from.string() + side, to.string() + side);
  }
}

// Everything the file holds, once reopened by the store (which settles what
// a stop left behind).
std::vector<std::string> state_of(const fs::path& file) {
  // The open comes before any reading, so that recovery and whatever the store does on opening are
  // part of the state compared.
  EXPECT_TRUE(store_open(file));
  testing::Peer peer(file);
  std::vector<std::string> out;
  for (const char* table :
       {"account", "folder", "message", "setting", "view", "pending_flags", "pending_move", "invite", "pending_sent", "snooze"})
    for (auto& row : peer.column(std::string("SELECT * FROM ") + table))
      out.push_back(std::string(table) + ": " + row);
  // A SELECT without ORDER BY promises no order, so the rows are sorted to make two equal states
  // compare equal. The table name in front keeps like rows of different tables apart.
  std::sort(out.begin(), out.end());
  return out;
}

// Read from the child's exit code: 3 is a stop at the chosen statement, 0 a completed operation.
// The rest, including a failed open (5), a failed operation (4) or a death by signal, counts as
// failed.
enum class Ending { stopped, finished, failed };

// The child opens the store itself after the fork, because an SQLite connection must not be
// carried across one.
Ending run_in_child(const fs::path& file, int stop_at, const Operation& op) {
  const pid_t pid = fork();
  if (pid == 0) {
    auto s = store_open(file);
    if (!s) _exit(5);
    static int left;
    // Set after the open, so that only the operation's own statements are counted. The counter is
    // static because the trace callback is a plain function pointer and can capture nothing.
    left = stop_at;
    sqlite3_trace_v2(
        s->db().get(), SQLITE_TRACE_STMT,
        [](unsigned, void*, void*, void*) {
          // The trace event comes as a statement starts, so with stop_at 3 two statements have run
          // and the third has not. _exit runs no destructors, so nothing gets the chance to roll
          // back or close the database.
          if (--left == 0) _exit(3);
          return 0;
        },
        nullptr);
    _exit(op(*s) ? 0 : 4);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return Ending::stopped;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ending::finished;
  return Ending::failed;
}

// Builds the old and the new state from two copies of one fixture, then repeats the operation on
// fresh copies with the stop one statement later each time. The loop ends when n exceeds the
// number of statements and the child finishes.
void expect_old_or_new(const char* name, const Operation& op) {
  SCOPED_TRACE(name);
  testing::TempDir dir;
  const fs::path fixture = dir / "fixture.sqlite3";
  build_fixture(fixture);
  const fs::path old_copy = dir / "old.sqlite3", new_copy = dir / "new.sqlite3";
  copy_store(fixture, old_copy);
  copy_store(fixture, new_copy);
  const auto old_state = state_of(old_copy);
  {
    auto s = store_open(new_copy);
    ASSERT_TRUE(s);
    auto r = op(*s);
    ASSERT_TRUE(r) << r.error();
  }
  const auto new_state = state_of(new_copy);
  // An operation that changed nothing would make every comparison below pass without testing
  // anything.
  ASSERT_NE(old_state, new_state);

  int stopped_old = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Bounds the loop in case the child never reports a finished operation.
    ASSERT_LT(n, 200);
    const fs::path run = dir / ("run" + std::to_string(n) + ".sqlite3");
    copy_store(fixture, run);
    const Ending ending = run_in_child(run, n, op);
    ASSERT_NE(ending, Ending::failed);
    const auto state = state_of(run);
    if (ending == Ending::finished) {
      EXPECT_EQ(state, new_state);
      break;
    }
    // Before the commit takes effect a stop must give the old state; from then on only the
    // complete new one is accepted.
    if (state == old_state) {
      ++stopped_old;
    } else {
      EXPECT_EQ(state, new_state) << "a stop at statement " << n << " left a mix";
    }
  }
  // Stops fell inside the transaction, not only before it.
  EXPECT_GE(stopped_old, 4);
}

TEST(CrashSafety, StopsInsideMultiStatementWritesLeaveOldOrNew) {
  // Called inside the operations, so in the child its SELECT is one of the counted statements.
  auto folder_of = [](Store& s, const char* account, const char* path) {
    return (*store_folder_by_path(s, account, path))->id;
  };
  expect_old_or_new("store_remove_message", [&](Store& s) {
    const std::uint32_t uids[] = {1, 2, 3};
    return store_remove_message(s, folder_of(s, "a1", "INBOX"), uids);
  });
  expect_old_or_new("store_prune_folders", [&](Store& s) {
    const std::int64_t keep[] = {folder_of(s, "a1", "INBOX")};
    return store_prune_folders(s, "a1", keep);
  });
  // Turns the Result<bool> into a Status, and treats "no reset" as a failure so that the case
  // cannot pass without the deletions it is meant to interrupt.
  expect_old_or_new("store_check_uidvalidity", [&](Store& s) -> Status {
    auto reset = store_check_uidvalidity(s, folder_of(s, "a1", "Old"), 11, 1);
    if (!reset) return fail(reset.error());
    if (!*reset) return fail("no reset");
    return {};
  });
  expect_old_or_new("store_remove_account", [](Store& s) { return store_remove_account(s, "a1"); });
  expect_old_or_new("store_in_transaction", [&](Store& s) {
    const std::int64_t inbox = folder_of(s, "a1", "INBOX");
    // The callback calls two store functions for each of three messages, and all six writes must
    // appear together or not at all.
    return store_in_transaction(s, [&]() -> Status {
      for (std::uint32_t uid = 1; uid <= 3; ++uid) {
        const RemoteFlags after{.flagged = true};
        if (auto q = store_queue_flags(s, "a1", inbox, uid, {}, after); !q) return q;
        if (auto f = store_set_flags(s, inbox, uid, after); !f) return f;
      }
      return {};
    });
  });
}

}  // namespace
}  // namespace pelgo
