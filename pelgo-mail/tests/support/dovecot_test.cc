/*
 * Checks the Dovecot fixture from the client's side: tests speak raw IMAP, LMTP and the auth
 * protocol over sockets and compare the answers with what doveadm reports. connect_to() opens a
 * stream and command() runs one tagged IMAP exchange on it; the server's greeting has to be read
 * first. Two tests use the shared server with users of their own, while those needing other
 * listeners or capabilities start a server each.
 */
#include "support/dovecot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/net.h"

namespace pelgo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

net::BufferedStream connect_to(std::uint16_t port, bool tls) {
  auto s = net::Stream::connect("127.0.0.1", port, {.connect = 5000ms, .read = 5000ms, .write = 5000ms});
  EXPECT_TRUE(s) << s.error().text;
  if (tls) {
    EXPECT_TRUE(s->start_tls("localhost"));
  }
  return net::BufferedStream(std::move(*s));
}

// Sends one command and returns every line up to its tagged answer.
std::string command(net::BufferedStream& io, const std::string& line) {
  EXPECT_TRUE(io.write(line + "\r\n"));
  EXPECT_TRUE(io.flush());
  // The tag keeps its trailing space: "a1 " does not match a line that starts with "a12 ".
  const std::string tag = line.substr(0, line.find(' ') + 1);
  std::string all;
  for (;;) {
    auto l = io.read_line();
    // A failed read returns what came so far with the error in angle brackets, so the caller's
    // matcher prints the reason.
    if (!l) return all + "<" + l.error().text + ">";
    all += *l;
    if (l->rfind(tag, 0) == 0) return all;
  }
}

TEST(DovecotFixture, ListenersCapabilitiesAndDoveadm) {
  Dovecot& server = shared_dovecot();
  // A fresh user has an empty INBOX, which the exact UIDs 1 and 2 below depend on.
  const std::string user = server.add_user("fixture", "fixture-pass");

  auto imap = connect_to(server.imap_port(), false);
  EXPECT_THAT(imap.read_line().value(), HasSubstr("STARTTLS"));
  EXPECT_THAT(command(imap, "a1 LOGIN fixture fixture-pass"), HasSubstr("a1 OK"));
  const std::string caps = command(imap, "a2 CAPABILITY");
  EXPECT_THAT(caps, HasSubstr(" MOVE"));
  EXPECT_THAT(caps, HasSubstr(" UIDPLUS"));
  EXPECT_THAT(command(imap, "a3 LIST \"\" *"), HasSubstr("\\Sent"));

  auto imaps = connect_to(server.imaps_port(), true);
  auto greeting = imaps.read_line();
  ASSERT_TRUE(greeting) << greeting.error().text;
  EXPECT_THAT(*greeting, HasSubstr("Dovecot ready."));

  server.deliver(user, "INBOX", test_message("one"));
  server.deliver(user, "INBOX", test_message("two"));
  EXPECT_EQ(server.uids(user, "INBOX"), (std::vector<std::uint32_t>{1, 2}));
  server.add_flags(user, "INBOX", 2, "\\Flagged");
  EXPECT_THAT(command(imap, "a4 SELECT INBOX"), HasSubstr("* 2 EXISTS"));
  EXPECT_THAT(command(imap, "a5 UID FETCH 2 FLAGS"), HasSubstr("\\Flagged"));
  // Expunging UID 1 does not renumber the other message, so UID 2 is what remains.
  server.expunge(user, "INBOX", 1);
  EXPECT_EQ(server.uids(user, "INBOX"), (std::vector<std::uint32_t>{2}));
  server.kick(user);
  // The session still has INBOX selected, so news of the expunge may arrive before the BYE and is
  // skipped. A connection that ends without a BYE is accepted as well.
  auto after_kick = imap.read_line();
  while (after_kick && after_kick->rfind("* BYE", 0) != 0) after_kick = imap.read_line();
  EXPECT_TRUE(!after_kick || after_kick->rfind("* BYE", 0) == 0);
}

TEST(DovecotFixture, AnAddressUserSignsInAndReceivesAsItsName) {
  Dovecot& server = shared_dovecot();
  const std::string address = server.add_address_user("addressed", "addressed-pass");
  EXPECT_EQ(address, "addressed@pelgo.test");
  auto imap = connect_to(server.imap_port(), false);
  ASSERT_THAT(imap.read_line().value(), HasSubstr("* OK"));
  EXPECT_THAT(command(imap, "a1 LOGIN " + address + " addressed-pass"), HasSubstr("a1 OK"));
  // Delivered to the full address but read back under the bare name, which shows that both lead to
  // one mailbox.
  server.deliver(address, "INBOX", test_message("to the address"));
  EXPECT_EQ(server.uids("addressed", "INBOX"), (std::vector<std::uint32_t>{1}));
  EXPECT_THAT(command(imap, "a3 SELECT INBOX"), HasSubstr("* 1 EXISTS"));
}

TEST(DovecotFixture, LmtpAndAuthListenersForAnMta) {
  // Plain IMAP stays on by default, and its port is the one the constructor waits for.
  Dovecot server({.imaps = false, .lmtp = true, .auth_inet = true});
  ASSERT_NE(server.lmtp_port(), 0);
  ASSERT_NE(server.auth_port(), 0);
  auto lmtp = connect_to(server.lmtp_port(), false);
  EXPECT_THAT(lmtp.read_line().value(), HasSubstr("220 "));
  ASSERT_TRUE(lmtp.write("LHLO test\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<bob@localhost>\r\nDATA\r\n"));
  // The message ends in CR LF, so the added dot stands alone on its line and ends the data. QUIT
  // makes the server close the connection, which ends the read loop below.
  ASSERT_TRUE(lmtp.write(test_message("by lmtp") + ".\r\nQUIT\r\n"));
  ASSERT_TRUE(lmtp.flush());
  std::string all;
  for (auto l = lmtp.read_line(); l; l = lmtp.read_line()) all += *l;
  // LMTP answers for each recipient after the data, so this line confirms the delivery and not
  // just the accepted address.
  EXPECT_THAT(all, HasSubstr("250 2.0.0 <bob@localhost>"));
  EXPECT_EQ(server.uids("bob", "INBOX").size(), 1u);
  // Dovecot's auth protocol greets first on the inet listener.
  auto auth = connect_to(server.auth_port(), false);
  EXPECT_THAT(auth.read_line().value(), ::testing::StartsWith("VERSION\t"));
}

TEST(DovecotFixture, CapabilityProfiles) {
  struct Case {
    CapabilityProfile profile;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {CapabilityProfile::no_move, {" MOVE"}},
      {CapabilityProfile::no_move_no_uidplus, {" MOVE", " UIDPLUS"}},
      {CapabilityProfile::no_idle, {" IDLE"}},
  };
  for (const Case& c : cases) {
    // The capability list is fixed when the configuration is written, so each profile needs a
    // server of its own.
    Dovecot server({.capabilities = c.profile, .imaps = false});
    auto io = connect_to(server.imap_port(), false);
    ASSERT_TRUE(io.read_line());
    ASSERT_THAT(command(io, "a1 LOGIN alice alice-pass"), HasSubstr("a1 OK"));
    const std::string caps = command(io, "a2 CAPABILITY");
    EXPECT_THAT(caps, HasSubstr("IMAP4rev1"));
    // Spaces on both sides limit the match to the whole word.
    for (const auto& word : c.absent) EXPECT_THAT(caps, Not(HasSubstr(word + " "))) << caps;
  }
}

}  // namespace
}  // namespace pelgo::testing
