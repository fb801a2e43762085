// A certificate authority made at test time, and server certificates signed
// by it. Clients trust it through SSL_CERT_FILE, never by turning checks off.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pelgo::testing {

struct ServerCert {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;   // PEM, unencrypted
};

class TestCa {
 public:
  // Makes the authority's key and certificate in `dir` (throws on failure).
  explicit TestCa(std::filesystem::path dir);

  const std::filesystem::path& cert() const { return cert_; }

  // A server certificate for the given subjectAltName entries, e.g.
  // {"DNS:localhost", "IP:127.0.0.1"}. `days` < 0 gives one that expired.
  ServerCert issue(const std::string& name, const std::vector<std::string>& alt_names = {"DNS:localhost",
                                                                                         "IP:127.0.0.1"},
                   int days = 30) const;

  // Points this process's TLS clients at the authority (sets SSL_CERT_FILE).
  void trust() const;

 private:
  std::filesystem::path dir_, cert_, key_;
};

// One authority for the whole test binary, made on first use in a folder
// removed at exit; trusted by the process from then on.
const TestCa& shared_test_ca();

}  // namespace pelgo::testing
