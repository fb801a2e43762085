/*
 * Drives the openssl command line to make a self-signed authority and the server certificates it
 * signs, all as files in one folder. The constructor writes the authority's pair, which issue()
 * then needs for each signature. The shared instance also puts its certificate into the process
 * environment and ties the folder's life to the end of the process.
 */
#include "support/test_ca.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pelgo::testing {

namespace {
// Turns a non-zero exit into an exception that carries the tool's output; issue() relies on the
// throw to choose its second way of signing.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (run_command(argv, &out) != 0) throw std::runtime_error("openssl failed: " + out);
}
}  // namespace

// cert_ and key_ are built from the member dir_, because the parameter has been moved from by
// then; this needs dir_ to stay declared first.
TestCa::TestCa(std::filesystem::path dir)
    : dir_(std::move(dir)), cert_(dir_ / "ca.pem"), key_(dir_ / "ca.key") {
  std::filesystem::create_directories(dir_);
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_.string(), "-out",
           cert_.string(), "-days", "30", "-subj", "/CN=PelgoMail Test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

ServerCert TestCa::issue(const std::string& name, const std::vector<std::string>& alt_names,
                         int days) const {
  ServerCert out{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  const auto csr = dir_ / (name + ".csr");
  const auto ext = dir_ / (name + ".ext");
  std::string san;
  for (const auto& a : alt_names) san += (san.empty() ? "" : ",") + a;
  {
    // The inner scope closes the stream, so the extension file is complete on disk before openssl
    // reads it.
    std::ofstream e(ext);
    e << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\n";
    if (!san.empty()) e << "subjectAltName=" << san << "\n";
  }
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", out.key.string(), "-out", csr.string(),
           "-subj", "/CN=" + name});
  std::vector<std::string> sign{"x509", "-req", "-in", csr.string(), "-CA", cert_.string(),
                                "-CAkey", key_.string(), "-CAcreateserial", "-out", out.cert.string(),
                                "-extfile", ext.string()};
  if (days >= 0) {
    sign.insert(sign.end(), {"-days", std::to_string(days)});
  } else {
    // Valid from two days ago until yesterday.
    sign.insert(sign.end(), {"-not_before", "-2d"});
    sign.insert(sign.end(), {"-not_after", "-1d"});
  }
  try {
    openssl(sign);
  } catch (const std::runtime_error&) {
    // Only an expired certificate has a second way; for an ordinary one the failure is final.
    if (days >= 0) throw;
    // OpenSSL 3.0's x509 has no -not_before: sign with the ca command's dates.
    const auto db = dir_ / "index.txt";
    // Append mode creates the database when missing and keeps the entries of earlier calls.
    std::ofstream(db, std::ios::app).close();
    const auto conf = dir_ / "ca.cnf";
    std::ofstream(conf) << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << db.string()
                        << "\nnew_certs_dir=" << dir_.string() << "\nserial=" << (dir_ / "serial").string()
                        << "\ndefault_md=sha256\npolicy=p\ncopy_extensions=copy\nunique_subject=no\n"
                           "[p]\ncommonName=supplied\n";
    std::ofstream(dir_ / "serial") << "1000\n";
    // The dates are absolute here: one day in January 2020, long past on any run.
    openssl({"ca", "-batch", "-config", conf.string(), "-in", csr.string(), "-cert", cert_.string(),
             "-keyfile", key_.string(), "-out", out.cert.string(), "-extfile", ext.string(),
             "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-notext"});
  }
  return out;
}

// Replaces a value that is already set; a client that loaded its trust roots earlier does not
// notice the change.
void TestCa::trust() const { setenv("SSL_CERT_FILE", cert_.c_str(), 1); }

const TestCa& shared_test_ca() {
  static TempDir* dir = new TempDir();  // removed by the OS's tmp cleaning if the run dies
  static const TestCa ca = [] {
    TestCa made(dir->path() / "ca");
    made.trust();
    // Exit handlers run in reverse order, so a static object whose constructor first called this
    // function is destroyed before the folder goes, and can use the files until then.
    std::atexit([] { delete dir; });
    return made;
  }();
  return ca;
}

}  // namespace pelgo::testing
