// A stand-in for the maker's account site on loopback (HTTPS with the test
// CA, plain HTTP, a second host that must never be reached, and HTTPS with
// an expired certificate). The answer to each request is chosen by the
// request: a bearer token or code "s:<status>:<body name>" (see the
// script for the bodies; "stall" never answers, "redirect" points at the
// other host, "echo" sends the request's JSON back under "received").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace pelgo::testing {

class StandInSite {
 public:
  StandInSite();  // throws when it cannot start

  std::string https_url() const;    // https://127.0.0.1:port
  std::string http_url() const;     // http://127.0.0.1:port
  std::string expired_url() const;  // https with an expired certificate
  // Every request received so far, oldest first: {server, method, path,
  // headers (lower-case names), body}. `server` is "https", "http",
  // "expired" or "other".
  std::vector<Json> requests() const;
  void forget_requests();

 private:
  TempDir dir_;
  std::uint16_t https_ = 0, http_ = 0, other_ = 0, expired_ = 0;
  Process process_;
};

// One per test binary, started on first use.
StandInSite& stand_in_site();

}  // namespace pelgo::testing
