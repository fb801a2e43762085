// A send killed with SIGKILL at each step, from the SMTP conversation to
// the worker's append of its copy, then the program started again: the
// message must be delivered at most once, and once delivered its copy
// must be in Sent once. Postfix and Dovecot are real; a proxy in front of
// each kills the sending process right after a chosen server line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#include "remote/ops_testing.h"
#include "service/accounts.h"
#include "service/live_testing.h"
#include "service/outbox.h"
#include "service/sending.h"
#include "support/fault_proxy.h"
#include "support/postfix.h"
#include "support/rerun.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace t = pelgo::testing;
namespace o = pelgo::ops_testing;

const std::string child_test = "SendFaultChild.SendsOnce";
const std::string account = "a1";

t::MailServers& servers() { return t::shared_mail_servers(); }

std::string fresh(const std::string& base) { return o::fresh_user(servers().dovecot, base); }

// The sending process: the program started on the folder it is given,
// sending one message and waiting until its copy has been put into Sent.
TEST(SendFaultChild, SendsOnce) {
  if (!t::child_of(child_test)) return;
  t::LiveService live(20s, std::getenv("PELGO_FAULT_ROOT"));
  auto config = find_account(*live.service->store, account);
  ASSERT_TRUE(config) << config.error();
  live.start(account, *config);
  Draft draft;
  draft.account = account;
  draft.to = {{"", std::string(std::getenv("PELGO_FAULT_TO")) + "@example.org"}};
  draft.subject = "Once only";
  draft.text = "Sent once.";
  ASSERT_TRUE(send_draft(*live, draft));
  ASSERT_TRUE(live.barrier(account));  // behind the push that puts the copy
}

// The Message-IDs of a mailbox, in UID order.
std::vector<std::string> message_ids(const std::string& user, const std::string& mailbox) {
  std::string out;
  servers().dovecot.doveadm({"-f", "flow", "fetch", "-u", user, "hdr.message-id", "mailbox", mailbox}, &out);
  std::vector<std::string> ids;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.starts_with("hdr.message-id=")) ids.push_back(line.substr(15));
    at = end + 1;
  }
  return ids;
}

enum class Side { smtp, imap };
// What Sent may hold after the restart.
enum class Copy { none, at_most_one, one };

struct KillPoint {
  std::string name;
  Side side;
  std::string line;  // the sending process dies right after the server sent the first line holding this
  bool delivered;
  Copy copy;
};

const std::vector<KillPoint> kill_points = {
    {"greeting", Side::smtp, "220 ", false, Copy::none},
    {"ehlo", Side::smtp, "250 ", false, Copy::none},  // the EHLO answer's last line
    {"signed_in", Side::smtp, "235 ", false, Copy::none},
    {"sender", Side::smtp, "250 2.1.0", false, Copy::none},
    {"recipient", Side::smtp, "250 2.1.5", false, Copy::none},
    {"data", Side::smtp, "354 ", false, Copy::none},
    // Between the server's acceptance and the commit of the outbox row a
    // kill leaves a delivered message without its copy: nothing on this
    // side remembers it.
    {"accepted", Side::smtp, "250 2.0.0", true, Copy::at_most_one},
    // The copy is in the outbox from here on: it is queued before QUIT,
    // whose answer is not waited for (a kill while it is held back is the
    // command harness's SendKilled).
    {"append_asked", Side::imap, "+ OK", true, Copy::one},
    {"appended", Side::imap, "[APPENDUID", true, Copy::one},
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

class SendKills : public ::testing::TestWithParam<KillPoint> {};

TEST_P(SendKills, DeliverOnceAndKeepOneCopy) {
  const KillPoint& point = GetParam();
  const std::string user = fresh("kill"), to = fresh("rcpt");
  t::FaultProxy smtp(servers().postfix.plain_port());
  t::FaultProxy imap(servers().dovecot.imap_port());
  t::TempDir root;
  AccountConfig config = t::dovecot_account(servers().dovecot, user);
  config.imap.port = imap.port();
  config.smtp = {"127.0.0.1", smtp.port(), "none"};
  {
    t::LiveService setup(20s, root.path());
    ASSERT_TRUE(store_save_account(*setup.service->store->lock(), account, config));
    ASSERT_TRUE(secret_set(setup.service->credentials->secrets, account, "pw-" + user, false));
  }

  t::FaultProxy& armed = point.side == Side::smtp ? smtp : imap;
  armed.arm(1, t::FaultProxy::Action::kill, point.line);
  const std::size_t sessions = servers().postfix.ended_sessions();
  t::Process child = t::start_self(child_test, {{"PELGO_FAULT_ROOT", root.path().string()}, {"PELGO_FAULT_TO", to}});
  armed.victim(child.pid());
  child.wait();
  ASSERT_TRUE(armed.fired()) << "the sending process never got to " << point.line;
  armed.arm(0, t::FaultProxy::Action::none);

  // Whatever Postfix accepted has been delivered once its session is over
  // and its queue is empty.
  ASSERT_TRUE(t::wait_until(
      [&] { return servers().postfix.ended_sessions() > sessions && servers().postfix.queue_empty(); }, 60s))
      << servers().postfix.log_tail();
  const auto delivered = message_ids(to, "INBOX");
  ASSERT_THAT(delivered, SizeIs(point.delivered ? 1 : 0));

  // The next start pushes what the outbox kept.
  t::LiveService again(20s, root.path());
  again.start(account, config);
  EXPECT_THAT(store_outbox(*again.service->store->lock(), account).value(), IsEmpty());
  const auto copies = message_ids(user, "Sent");
  switch (point.copy) {
    case Copy::none: EXPECT_THAT(copies, IsEmpty()); break;
    case Copy::at_most_one: EXPECT_LE(copies.size(), 1u); break;
    case Copy::one: EXPECT_THAT(copies, SizeIs(1)); break;
  }
  if (!delivered.empty()) {
    EXPECT_THAT(copies, Each(delivered.front()));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, SendKills, ::testing::ValuesIn(kill_points),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pelgo
