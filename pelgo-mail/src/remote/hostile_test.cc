// A server that answers with more than memory holds, with status lines that
// look like literals, or not at all.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/imap_client.h"
#include "remote/remote.h"
#include "support/scripted_server.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using imap::ImapFailure;
using imap::Untagged;
using ::testing::HasSubstr;
namespace t = pelgo::testing;

// A client on one end of a socket pair; the test's thread plays the server
// on the other, writing as much as it likes without holding it in memory.
struct Pair {
  // The stream adopts fds[0], while fds[1] stays with this struct, which closes it in the
  // destructor.
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_fd = fds[1];
    client = imap::ImapClient(net::BufferedStream(net::Stream::adopt(fds[0], {.read = 5s, .write = 5s})));
  }
  // The order matters. `stop` ends the send loops, shutdown wakes a thread blocked in recv or
  // send, and only after the join is the descriptor closed, so the thread never uses a number that
  // may already belong to another file.
  ~Pair() {
    stop = true;
    ::shutdown(server_fd, SHUT_RDWR);
    if (server.joinable()) server.join();
    ::close(server_fd);
  }
  // Writes everything, or stops quietly once the client is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty() && !stop) {
      // One call may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing
      // after the client has closed its end would raise SIGPIPE and kill the test process.
      const ssize_t n = ::send(server_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // False also when the Pair is being torn down, so that scripts leave their own loops.
    return !stop;
  }
  // The server's answer to the first command, written by `script`.
  void serve(std::function<void(Pair&)> script) {
    // The thread keeps `this`, so a Pair must stay where it is once serve has been called.
    server = std::thread([this, script = std::move(script)] {
      char line[512];
      // Waits for the command to arrive but does not look at it. The scripts answer with a fixed
      // a1, which fits the first command of a new client only.
      if (::recv(server_fd, line, sizeof line, 0) <= 0) return;
      script(*this);
    });
  }
  // Bytes the server wrote that the client never asked for.
  std::atomic<std::size_t> sent{0};
  // Set by the destructor and read by the server thread, hence atomic.
  std::atomic<bool> stop{false};
  int server_fd = -1;
  imap::ImapClient client;
  std::thread server;
};

// twelve FETCH responses of one literal each, then the tagged OK
void twelve_literals(Pair& p, std::size_t literal) {
  // The same 64 KiB are sent again and again: a 128 MiB literal goes out as 2048 pieces without
  // ever being held in memory here.
  const std::string chunk(1 << 16, 'x');
  for (int i = 1; i <= 12; ++i) {
    if (!p.send("* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " BODY[] {" +
                std::to_string(literal) + "}\r\n"))
      return;
    for (std::size_t left = literal; left > 0;) {
      // The last piece may be shorter, so that exactly the announced number of bytes goes out.
      const std::size_t n = std::min(left, chunk.size());
      if (!p.send(std::string_view(chunk).substr(0, n))) return;
      p.sent += n;
      left -= n;
    }
    if (!p.send(")\r\n")) return;
  }
  p.send("a1 OK done\r\n");
}

void untagged_lines(Pair& p, std::size_t lines) {
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += "* 1 EXISTS\r\n";
  // `n` grows by a whole batch, so `lines` is rounded up to a thousand: 2000 gives two batches,
  // 500 gives one.
  for (std::size_t n = 0; n < lines; n += 1000) {
    if (!p.send(batch)) return;
    p.sent += batch.size();
  }
  p.send("a1 OK done\r\n");
}

void fetch_lines(Pair& p, std::size_t lines) {
  std::string all;
  for (std::size_t i = 0; i < lines; ++i) all += "* 1 FETCH (UID 1 FLAGS ())\r\n";
  if (!p.send(all)) return;
  p.sent += all.size();
  p.send("a1 OK done\r\n");
}

// An answer past its budget is reported like a lost connection. The stream has to be closed too,
// or the unread rest would be taken for the answer to the next command.
void expect_given_up(Pair& p, const imap::ImapResult<imap::Completion>& r) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ImapFailure::Kind::lost);
  EXPECT_EQ(imap_error_text(r.error()), "The connection to the server was lost. Mail will try again.");
  EXPECT_EQ(classify_imap_failure(r.error()).kind, RemoteFailure::Kind::failed);
  EXPECT_FALSE(p.client.stream().is_open());
}

TEST(ImapAnswerBudget, AnAnswerPastItsBudgetClosesTheConnection) {
  // 1 MiB, set in place of the default so that small answers are enough to cross the limit.
  constexpr std::size_t budget = 1u << 20;
  struct Case {
    const char* what;
    std::function<void(Pair&)> script;
    const char* command;
    bool fits;
    // Null means that the client parses and keeps the responses itself.
    const imap::FetchReader* reader = nullptr;
  };
  // Lines read in place are charged as the parser's are.
  const imap::FetchReader in_place{.line = [](std::string_view) { return true; }, .parsed = [](imap::FetchData&&) {}};
  // Twelve literals of 128 KiB make 1.5 MiB and go over the 1 MiB budget; twelve of 64 KiB make
  // 768 KiB and fit. Two thousand "* 1 EXISTS" lines are only 24,000 bytes on the wire, so it is
  // the charge for each response that uses up the budget there.
  const Case cases[] = {
      {"twelve literals of 128 KiB", [](Pair& p) { twelve_literals(p, 128u << 10); }, "UID FETCH", false},
      {"twelve literals of 64 KiB", [](Pair& p) { twelve_literals(p, 64u << 10); }, "UID FETCH", true},
      // Each untagged response is charged beyond its few bytes.
      {"two thousand untagged lines", [](Pair& p) { untagged_lines(p, 2000); }, "SELECT", false},
      {"five hundred untagged lines", [](Pair& p) { untagged_lines(p, 500); }, "SELECT", true},
      {"two thousand FETCH lines read in place", [](Pair& p) { fetch_lines(p, 2000); }, "FETCH", false, &in_place},
      {"five hundred FETCH lines read in place", [](Pair& p) { fetch_lines(p, 500); }, "FETCH", true, &in_place},
      // One line longer than the whole budget.
      {"one endless line", [](Pair& p) { p.send("* OK " + std::string(budget * 2, 'y')); }, "NOOP", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    // Has to come before the command, which copies the budget when it starts.
    p.client.set_answer_budget(budget);
    p.serve(c.script);
    auto r = p.client.command(c.command, {imap::atom("1")}, imap::Keep::all(), c.reader);
    if (c.fits) {
      ASSERT_TRUE(r) << imap_error_text(r.error());
      EXPECT_TRUE(p.client.stream().is_open());
    } else {
      expect_given_up(p, r);
    }
  }
}

// The peak of this process's resident memory since the last reset, or none
// where the kernel does not offer the reset.
std::optional<std::size_t> reset_peak() {
  // Writing 5 sets the kernel's peak back to the current resident size, so the VmHWM read next is
  // the base to measure from.
  std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  // The line holds a label, blanks and a number of kB. substr(6) drops the label, stoull skips the
  // blanks and stops at the unit, and the shift turns kB into bytes: 2048 becomes 2,097,152.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) << 10;
  return std::nullopt;
}

std::size_t resident_peak() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) << 10;
  return 0;
}

TEST(ImapAnswerBudget, MemoryStaysNearTheBudgetAgainstAFlood) {
  struct Case {
    const char* what;
    std::function<void(Pair&)> script;
    const char* command;
  };
  // The first case announces 1.5 GiB of literals. The second is only 24 MB on the wire but would
  // leave two million parsed responses in memory.
  const Case cases[] = {
      {"a FETCH of twelve 128 MiB literals", [](Pair& p) { twelve_literals(p, 128u << 20); }, "UID FETCH"},
      {"two million untagged lines in a SELECT", [](Pair& p) { untagged_lines(p, 2'000'000); }, "SELECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto base = reset_peak();
    {
      Pair p;
      p.serve(c.script);
      // No budget is set here, so the client's default applies.
      auto r = p.client.command(c.command, {imap::atom("1")});
      expect_given_up(p, r);
    }
    if (!base) continue;
    const std::size_t peak = resident_peak();
    // std::min keeps the unsigned subtraction from wrapping when the peak is below the base; the
    // growth then counts as 0.
    EXPECT_LT(peak - std::min(peak, *base), 3 * imap::answer_budget_bytes) << "peak " << peak;
  }
}

TEST(ImapStatusLines, ACountAtTheEndOfAStatusLineIsText) {
  // Both status lines end like a literal's announcement. A reader that believed "{12}" would
  // swallow the next 12 bytes as data and lose its place in the answer.
  t::ScriptedServer server({t::expect("a1 SELECT"), t::say("* OK [UNSEEN 3] still here {12}"),
                            t::say("a1 NO [NONEXISTENT] Unknown Mailbox: Taxes {2023}"), t::expect("a2 NOOP"),
                            t::say("a2 OK fine {3}")});
  auto stream = net::Stream::connect("127.0.0.1", server.port(), {.connect = 3s, .read = 5s, .write = 5s});
  ASSERT_TRUE(stream);
  imap::ImapClient client{net::BufferedStream(std::move(*stream))};
  auto r = client.command("SELECT", {imap::str("Taxes")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ImapFailure::Kind::no);
  EXPECT_EQ(r.error().text, "[NONEXISTENT] Unknown Mailbox: Taxes {2023}");
  const RemoteFailure failure = classify_imap_failure(r.error());
  EXPECT_EQ(failure.kind, RemoteFailure::Kind::refused);
  EXPECT_EQ(failure.sentence, "The server said: [NONEXISTENT] Unknown Mailbox: Taxes {2023}");
  // A second command shows that the connection is still in step after those lines.
  auto next = client.command("NOOP");
  ASSERT_TRUE(next) << imap_error_text(next.error());
  EXPECT_EQ(next->status.text, "fine {3}");
}

TEST(ImapLogout, ReturnsSoonWhateverTheServerDoes) {
  struct Case {
    const char* what;
    std::function<void(Pair&)> script;
  };
  // Silence must end at the deadline. A byte every 50 ms would keep renewing a timeout that counts
  // from the last read, and a polite server's tagged answer ends the wait at once.
  const Case cases[] = {
      {"silent", [](Pair& p) {
         while (!p.stop) std::this_thread::sleep_for(10ms);
       }},
      {"a byte at a time", [](Pair& p) {
         while (p.send("*")) std::this_thread::sleep_for(50ms);
       }},
      {"polite", [](Pair& p) { p.send("* BYE see you\r\na1 OK done\r\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    p.serve(c.script);
    ImapSession session;
    // Only the client's end moves into the session; the Pair keeps the server's end and its
    // thread.
    session.client = std::move(p.client);
    const auto start = std::chrono::steady_clock::now();
    imap_logout(std::move(session));
    // Below the 5 s read limit the Pair gave its stream, so a logout that relied on that limit
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

}  // namespace
}  // namespace pelgo
