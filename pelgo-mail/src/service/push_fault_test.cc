// The push under faults at every point of its conversation: the connection
// cut, or the pushing process killed, right after each server line in
// turn. After a restart and another push, the server must hold every
// message once, where it was sent, with the flags last set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <tuple>

#include "service/push.h"
#include "service/push_testing.h"
#include "support/fault_proxy.h"
#include "support/rerun.h"

namespace pelgo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace t = pelgo::testing;
namespace o = pelgo::ops_testing;
namespace p = pelgo::push_testing;

const std::string child_test = "PushFaultChild.PushesOnce";

Result<WorkerConnection> through(std::uint16_t port, const std::string& user) {
  auto s = imap_connect({.host = "127.0.0.1", .port = port, .security = "none"}, user, Password{"pw-" + user}, o::quick);
  if (!s) return fail(s.error());
  return WorkerConnection(std::move(*s));
}

// The pushing process of the kill runs: signs in through the proxy and
// pushes the queues of the store it is given.
TEST(PushFaultChild, PushesOnce) {
  if (!t::child_of(child_test)) return;
  Guarded<Store> store(p::open_store(std::getenv("PELGO_FAULT_STORE")));
  auto connection = through(static_cast<std::uint16_t>(std::atoi(std::getenv("PELGO_FAULT_PORT"))),
                            std::getenv("PELGO_FAULT_USER"));
  if (connection) (void)push_pending_changes(*connection, p::account, store);
}

// What the server holds, read with one doveadm call: "mailbox|Message-ID"
// and the flags of each message.
struct Held {
  std::vector<std::string> where;  // "mailbox|id", in the server's order
  std::map<std::string, std::string> flags;  // by "mailbox|id"
};

Held held(p::Remote& remote) {
  std::string out;
  remote.server.doveadm({"-f", "tab", "fetch", "-u", remote.user, "mailbox flags hdr.message-id", "all"}, &out);
  Held h;
  std::size_t at = out.find('\n');  // past the column names
  while (at != std::string::npos && at + 1 < out.size()) {
    const std::size_t end = out.find('\n', at + 1);
    const std::string line = out.substr(at + 1, (end == std::string::npos ? out.size() : end) - at - 1);
    at = end;
    const auto tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
    const std::string key = line.substr(0, tab1) + "|" + line.substr(tab2 + 1);
    h.where.push_back(key);
    h.flags[key] = line.substr(tab1 + 1, tab2 - tab1 - 1);
  }
  return h;
}

// Appended on the test's own session: quicker than a delivery.
void put(p::Remote& remote, const std::string& mailbox, const std::string& id) {
  ASSERT_TRUE(remote.session().client.append(mailbox, {}, p::message_with_id(id + "@x")));
}

struct Scenario {
  std::string name;
  t::CapabilityProfile profile;
  std::function<void(p::Remote&, p::Local&)> prepare;  // the server's and the store's state before the push
  std::function<void(const Held&)> check;              // the server's state after the faults are over
};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  out.push_back({"flags", t::CapabilityProfile::full,
                 [](p::Remote& remote, p::Local& local) {
                   put(remote, "INBOX", "m1");
                   put(remote, "INBOX", "m2");
                   const auto inbox = local.folder("INBOX");
                   local.message(inbox, 1);
                   local.message(inbox, 2);
                   local.change(inbox, 1, {.seen = true});
                   local.change(inbox, 1, {.seen = true, .flagged = true});
                   local.change(inbox, 2, {.labels = {"Work"}});
                 },
                 [](const Held& h) {
                   EXPECT_THAT(h.where, ElementsAre("INBOX|<m1@x>", "INBOX|<m2@x>"));
                   EXPECT_THAT(h.flags.at("INBOX|<m1@x>"), HasSubstr("\\Flagged"));
                   EXPECT_THAT(h.flags.at("INBOX|<m1@x>"), HasSubstr("\\Seen"));
                   EXPECT_THAT(h.flags.at("INBOX|<m2@x>"), HasSubstr("Work"));
                 }});
  for (t::CapabilityProfile profile : o::all_profiles) {
    out.push_back({std::string("moves, ") + o::profile_name(profile), profile,
                   [](p::Remote& remote, p::Local& local) {
                     for (const char* id : {"m1", "m2", "m3"}) put(remote, "INBOX", id);
                     const auto inbox = local.folder("INBOX");
                     for (std::uint32_t uid = 1; uid <= 3; ++uid) local.message(inbox, uid);
                     local.move(inbox, "INBOX", 1, "Archive");
                     local.move(inbox, "INBOX", 2, "Archive");
                     local.move(inbox, "INBOX", 3, "Trash");
                   },
                   [](const Held& h) {
                     EXPECT_THAT(h.where, UnorderedElementsAre("Archive|<m1@x>", "Archive|<m2@x>", "Trash|<m3@x>"));
                   }});
  }
  out.push_back({"sent copy", t::CapabilityProfile::full,
                 [](p::Remote&, p::Local& local) { local.copy("Sent", p::message_with_id("copy@x")); },
                 [](const Held& h) { EXPECT_THAT(h.where, ElementsAre("Sent|<copy@x>")); }});
  return out;
}

// One run: the fault after the n-th server line, then a restart and a
// push on a connection of its own. Answers whether the fault happened
// (false once n is past the whole conversation).
bool run_with_fault(const Scenario& s, t::FaultProxy& proxy, std::size_t n, t::FaultProxy::Action action) {
  p::Remote remote(o::profile_dovecot(s.profile));
  p::Local local;
  // The start-up drops the queues of accounts it does not know.
  EXPECT_TRUE(store_save_account(*local.store.lock(), p::account, AccountConfig{.email = "me@example.org"}));
  s.prepare(remote, local);

  proxy.arm(n, action);
  if (action == t::FaultProxy::Action::cut) {
    if (auto connection = through(proxy.port(), remote.user))
      (void)push_pending_changes(*connection, p::account, local.store);
  } else {
    t::Process child = t::start_self(child_test, {{"PELGO_FAULT_STORE", local.file().string()},
                                                  {"PELGO_FAULT_PORT", std::to_string(proxy.port())},
                                                  {"PELGO_FAULT_USER", remote.user}});
    proxy.victim(child.pid());
    child.wait();
  }
  const bool fired = proxy.fired();
  proxy.arm(0, t::FaultProxy::Action::none);

  local.restart();
  auto again = push_pending_changes(remote.connection, p::account, local.store);
  EXPECT_TRUE(again) << again.error();
  s.check(held(remote));
  EXPECT_THAT(local.queued_moves(), IsEmpty());
  EXPECT_THAT(local.outbox(), IsEmpty());
  return fired;
}

// A case a scenario and a kind of fault, so that a sharded run spreads
// them over processes.
class PushFaults : public ::testing::TestWithParam<std::tuple<std::size_t, t::FaultProxy::Action>> {};

TEST_P(PushFaults, NothingIsLostOrDoubledWhereverTheConnectionBreaks) {
  const auto [index, action] = GetParam();
  const Scenario s = scenarios().at(index);
  t::FaultProxy proxy(o::profile_dovecot(s.profile).imap_port());
  std::size_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE(s.name + (action == t::FaultProxy::Action::cut ? ", cut" : ", killed") + " after line " +
                 std::to_string(n));
    if (!run_with_fault(s, proxy, n, action)) break;
    if (HasFailure()) return;
  }
  EXPECT_GT(n, 5u) << s.name;  // the conversation went past the sign-in
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PushFaults,
                         ::testing::Combine(::testing::Range<std::size_t>(0, scenarios().size()),
                                            ::testing::Values(t::FaultProxy::Action::cut,
                                                              t::FaultProxy::Action::kill)),
                         [](const auto& info) {
                           return "scenario" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == t::FaultProxy::Action::cut ? "_cut" : "_killed");
                         });

}  // namespace
}  // namespace pelgo
