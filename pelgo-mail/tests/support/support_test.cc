/*
 * Tries the test helpers against the real openssl tool: a fresh certificate must verify, an
 * expired one must not, and a server started as a child process must stop when told to.
 */
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace pelgo::testing {
namespace {

TEST(TestSupport, CaIssuesValidExpiredAndProcessesStopByPid) {
  const TestCa& ca = shared_test_ca();
  const ServerCert good = ca.issue("good");
  const ServerCert old = ca.issue("old", {"DNS:localhost"}, -1);
  std::string out;
  EXPECT_EQ(run_command({"openssl", "verify", "-CAfile", ca.cert().string(), good.cert.string()}, &out), 0)
      << out;
  EXPECT_NE(run_command({"openssl", "verify", "-CAfile", ca.cert().string(), old.cert.string()}, &out), 0);
  // A non-zero exit could have many causes, so the output must also name the expiry.
  EXPECT_NE(out.find("expired"), std::string::npos) << out;

  const std::uint16_t port = free_port();
  TempDir dir;
  Process server({.argv = {"openssl", "s_server", "-accept", std::to_string(port), "-cert",
                           good.cert.string(), "-key", good.key.string(), "-quiet"},
                  .log = dir / "s_server.log"});
  // The port has to answer before stop() is tried, or the test might stop a server that never came
  // up.
  EXPECT_TRUE(wait_for_port(port));
  EXPECT_TRUE(server.running());
  server.stop();
  EXPECT_FALSE(server.running());
}

}  // namespace
}  // namespace pelgo::testing
