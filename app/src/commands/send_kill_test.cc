// pelgo-command-stdio killed with SIGKILL once Postfix has taken a message
// and before its goodbye, then started again on the same data folder: the
// message is delivered once and its copy reaches Sent once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include "commands/harness_testing.h"
#include "service/live_testing.h"
#include "service/service.h"
#include "store/store_testing.h"
#include "support/holding_proxy.h"
#include "support/postfix.h"

namespace pelgo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::SizeIs;
using testing::fresh_name;
using testing::ok;

testing::MailServers& servers() { return testing::shared_mail_servers(); }

// The Message-IDs of a mailbox, in UID order.
std::vector<std::string> message_ids(const std::string& user, const std::string& mailbox) {
  std::string out;
  servers().dovecot.doveadm({"-f", "flow", "fetch", "-u", user, "hdr.message-id", "mailbox", mailbox}, &out);
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("hdr.message-id=")) ids.push_back(line.substr(15));
  return ids;
}

class SendKilled : public testing::HarnessTest {
 protected:
  std::size_t waiting_copies() const {
    const auto file = home_.path() / "com.pelgoworks.mail" / std::string(store_file_name);
    const auto rows = testing::Peer(file).column("SELECT COUNT(*) FROM pending_sent");
    return rows.empty() ? 0 : std::stoul(rows.front());
  }
};

TEST_F(SendKilled, AfterTheServerTookTheMessageItsCopyIsKeptThroughARestart) {
  const std::string me = servers().dovecot.add_address_user(fresh_name("kill"), "pw");
  const std::string peer = servers().dovecot.add_address_user(fresh_name("peer"), "pw");
  testing::HoldingProxy proxy(servers().postfix.plain_port());
  Json config = testing::password_config(me, servers().dovecot.imap_port(), "pw");
  config["smtp"] = {{"host", "127.0.0.1"}, {"port", proxy.port()}, {"security", "none"}};
  const std::string account = ok(run("mail_add_account", {{"config", config}}));
  ASSERT_TRUE(harness().wait_event({{"account", account}})) << "the inbox was not fetched";

  // Postfix answers DATA with its 250 and the program says QUIT; the
  // answer to that is held, and the program dies there.
  proxy.hold_after("QUIT");
  const std::size_t sessions = servers().postfix.ended_sessions();
  const Json draft = {{"account", account},
                      {"to", Json::array({Json{{"name", "Peer"}, {"address", peer}}})},
                      {"subject", "Killed after the 250"},
                      {"text", "Taken by the server, then the program died."}};
  harness().call(++id_, "mail_send", json_compact(Json{{"draft", draft}}));
  ASSERT_TRUE(proxy.wait_held(60s)) << "the send never got to QUIT";
  ASSERT_EQ(::kill(harness().pid(), SIGKILL), 0);
  harness().wait_exit();
  proxy.release();

  ASSERT_TRUE(testing::wait_until(
      [&] { return servers().postfix.ended_sessions() > sessions && servers().postfix.queue_empty(); }, 60s))
      << servers().postfix.log_tail();
  const auto delivered = message_ids(peer, "INBOX");
  ASSERT_THAT(delivered, SizeIs(1));

  start();  // the same data folder; its worker's first pass puts what the outbox kept
  ASSERT_TRUE(testing::wait_until([&] { return !message_ids(me, "Sent").empty(); }, 60s))
      << "the copy of the delivered message never reached Sent";
  // Once the outbox is empty nothing can put the copy a second time.
  ASSERT_TRUE(testing::wait_until([&] { return waiting_copies() == 0; }, 60s)) << "the outbox was never emptied";
  EXPECT_THAT(message_ids(me, "Sent"), ElementsAre(delivered.front()));
  EXPECT_THAT(message_ids(peer, "INBOX"), ElementsAre(delivered.front()));
}

}  // namespace
}  // namespace pelgo
