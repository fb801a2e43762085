/*
 * Runs the Node OAuth server as a child process and plays the browser with curl. The server gets
 * its port, certificate and settings when it is started, and its constructor returns only once the
 * port answers. TestBrowser starts one background curl per address, with numbered page and log
 * files and one shared cookie file; wait_all() has to come before last_page() for the page to be
 * complete.
 */
#include "support/oauth_server.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_ca.h"

namespace pelgo::testing {

namespace {

std::filesystem::path server_dir() {
  // Beside this harness, in the source tree.
  return std::filesystem::path(PELGO_TESTS_DIR) / "oauth-server";
}

// A file that cannot be opened gives an empty string, so log() also works before the server has
// written anything.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

OAuthTestServer::OAuthTestServer(OAuthServerOptions options) : options_(std::move(options)) {
  const auto dir = server_dir();
  if (!std::filesystem::exists(dir / "node_modules" / "oidc-provider")) {
    throw std::runtime_error("the OAuth test server's packages are missing: run scripts/setup (npm ci in " +
                             dir.string() + ")");
  }
  const ServerCert cert = shared_test_ca().issue("oauth-server");
  port_ = free_port();
  base_ = "https://127.0.0.1:" + std::to_string(port_);
  process_ = Process({
      .argv = {"node", (dir / "start.mjs").string(), std::to_string(port_), cert.cert.string(), cert.key.string()},
      .env = {{"OAUTH_ACCESS_TTL", std::to_string(options_.access_token_seconds)},
              {"OAUTH_RESOURCE_SECRET", options_.resource_secret},
              {"NODE_ENV", "test"}},
      .cwd = dir,
      .log = dir_ / "server.log",
  });
  // The port alone proves little: another process may have taken it after free_port(), with node
  // gone because of that. Hence the check that the child still runs.
  if (!wait_for_port(port_, std::chrono::seconds(60)) || !process_.running()) {
    throw std::runtime_error("the OAuth test server did not start: " + log());
  }
}

std::string OAuthTestServer::log() const { return read_file(dir_ / "server.log"); }

TestBrowser::TestBrowser() = default;
TestBrowser::~TestBrowser() = default;

Status TestBrowser::open(const std::string& url) {
  std::lock_guard lock(mu_);
  const std::string n = std::to_string(loads_.size());
  try {
    // The index is the number of loads so far, so the first page is page-0. If the start throws,
    // neither list grows and the number is used again. The "--" keeps an address from being read
    // as an option.
    loads_.push_back(Process({
        .argv = {"curl", "--silent", "--show-error", "--location", "--max-redirs", "20", "--cacert",
                 shared_test_ca().cert().string(), "--cookie", (dir_ / "cookies").string(), "--cookie-jar",
                 (dir_ / "cookies").string(), "--output", (dir_ / ("page-" + n)).string(), "--", url},
        .log = dir_ / ("load-" + n + ".log"),
    }));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the test browser did not start: ") + e.what());
  }
  opened_.push_back(url);
  return {};
}

void TestBrowser::wait_all() {
  std::lock_guard lock(mu_);
  // The lock is held throughout, so an open() from another thread waits until these loads have
  // ended.
  for (auto& p : loads_) p.wait();
}

std::vector<std::string> TestBrowser::opened() {
  std::lock_guard lock(mu_);
  return opened_;
}

std::string TestBrowser::last_page() {
  std::lock_guard lock(mu_);
  if (loads_.empty()) return {};
  // This is the page opened last, not the one that finished last: after three loads it is page-2.
  return read_file(dir_ / ("page-" + std::to_string(loads_.size() - 1)));
}

}  // namespace pelgo::testing
