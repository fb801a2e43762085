/*
 * Starts a Python script as a child process that serves four loopback ports, and reads back the
 * requests it logged. The constructor issues the certificates, picks the ports, launches the
 * script and returns once each port answers. After that the log file in the site's own temporary
 * folder carries the results: the script is told to write it, and requests() parses it one JSON
 * value per line.
 */
#include "support/stand_in_site.h"

#include <fstream>
#include <stdexcept>

#include "support/test_ca.h"

namespace pelgo::testing {

StandInSite::StandInSite() {
  const TestCa& ca = shared_test_ca();
  const ServerCert cert = ca.issue("stand-in-site");
  // Carries the same host names as the good certificate, so a client that refuses it does so for
  // the date and not for a name mismatch.
  const ServerCert expired = ca.issue("stand-in-expired", {"DNS:localhost", "IP:127.0.0.1"}, -1);
  https_ = free_port();
  http_ = free_port();
  other_ = free_port();
  expired_ = free_port();
  const auto script = std::filesystem::path(PELGO_TESTS_DIR) / "support" / "stand_in_site.py";
  process_ = Process({.argv = {"python3", script.string(), "--https-port", std::to_string(https_), "--http-port",
                               std::to_string(http_), "--other-port", std::to_string(other_), "--expired-port",
                               std::to_string(expired_), "--cert", cert.cert.string(), "--key", cert.key.string(),
                               "--expired-cert", expired.cert.string(), "--expired-key", expired.key.string(),
                               "--log", (dir_ / "requests.log").string()},
                      .log = dir_ / "site.log"});
  for (auto port : {https_, http_, other_, expired_})
    if (!wait_for_port(port, std::chrono::seconds(60))) throw std::runtime_error("the stand-in site did not start");
  // Curl honours proxy variables; the loopback must never go through one.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
}

std::string StandInSite::https_url() const { return "https://127.0.0.1:" + std::to_string(https_); }
std::string StandInSite::http_url() const { return "http://127.0.0.1:" + std::to_string(http_); }
std::string StandInSite::expired_url() const { return "https://127.0.0.1:" + std::to_string(expired_); }

// Reads the log afresh on each call; with no log yet, the list is empty.
std::vector<Json> StandInSite::requests() const {
  std::vector<Json> out;
  std::ifstream in(dir_ / "requests.log");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// The error_code overload keeps a log that does not exist from throwing.
void StandInSite::forget_requests() {
  std::error_code ignored;
  std::filesystem::remove(dir_ / "requests.log", ignored);
}

// Should the constructor throw, the static stays unmade and the next call tries again.
StandInSite& stand_in_site() {
  static StandInSite site;
  return site;
}

}  // namespace pelgo::testing
