// update/update_testing.h: what the updater's tests share: minisign keys
// made at test time, release archives, and the HTTPS update server on
// loopback (testdata/update_server.py, with a certificate of the test CA).
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "util/codec.h"
#include "util/file_replace.h"

namespace pelgo::testing {

inline void write_test_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string slurp(const std::filesystem::path& path) { return read_whole_file(path).value_or("<missing>"); }

inline std::vector<std::string> listing(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs a tool of the test; throws with its output when it fails.
inline void run_tool(const std::vector<std::string>& argv) {
  std::string out;
  if (run_command(argv, &out) != 0) throw std::runtime_error(argv[0] + " failed: " + out);
}

// A .tar.gz of the given members: "file:NAME:CONTENT", "symlink:NAME:TARGET"
// or "dir:NAME", made by Python's tarfile so any name can be written.
// "path:NAME:FILE" takes the content from FILE, with mode 0755.
inline void make_archive(const std::filesystem::path& out, const std::vector<std::string>& members) {
  const std::string script =
      "import io, sys, tarfile\n"
      "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
      "    for m in sys.argv[2:]:\n"
      "        kind, name, rest = (m.split(':', 2) + [''])[:3]\n"
      "        i = tarfile.TarInfo(name)\n"
      "        if kind == 'file':\n"
      "            data = rest.encode(); i.size = len(data); i.mode = 0o644\n"
      "            t.addfile(i, io.BytesIO(data))\n"
      "        elif kind == 'path':\n"
      "            data = open(rest, 'rb').read(); i.size = len(data); i.mode = 0o755\n"
      "            t.addfile(i, io.BytesIO(data))\n"
      "        elif kind == 'symlink':\n"
      "            i.type = tarfile.SYMTYPE; i.linkname = rest; t.addfile(i)\n"
      "        else:\n"
      "            i.type = tarfile.DIRTYPE; i.mode = 0o755; t.addfile(i)\n";
  std::vector<std::string> argv = {"python3", "-c", script, out.string()};
  argv.insert(argv.end(), members.begin(), members.end());
  run_tool(argv);
}

// Two key pairs ("key" and "other") and the server over the folder www().
class UpdateTestServer {
 public:
  explicit UpdateTestServer(const std::string& server_script) {
    const std::filesystem::path& d = dir_.path();
    for (const char* key : {"key", "other"})
      run_tool({"minisign", "-G", "-W", "-p", (d / (std::string(key) + ".pub")).string(), "-s",
                (d / (std::string(key) + ".sec")).string()});
    const ServerCert cert = shared_test_ca().issue("update-server");
    std::filesystem::create_directories(www());
    port_ = free_port();
    server_ = std::make_unique<Process>(ProcessOptions{
        .argv = {"python3", server_script, std::to_string(port_), cert.cert.string(), cert.key.string(),
                 www().string()},
        .log = d / "server.log"});
    if (!wait_for_port(port_, std::chrono::seconds(60)))
      throw std::runtime_error("the update server did not start: " + slurp(d / "server.log"));
  }

  std::filesystem::path www() const { return dir_.path() / "www"; }
  std::uint16_t port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The base64 text of a public-key file, as the build's setting holds it.
  std::string pubkey(const std::string& key = "key") const { return base64_encode(slurp(dir_.path() / (key + ".pub"))); }

  // Signs www/NAME with "key" or "other", optionally in the legacy form;
  // answers the signature file's text.
  std::string sign(const std::string& name, const std::string& key = "key", bool legacy = false) const {
    const std::filesystem::path file = www() / name;
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_.path() / (key + ".sec")).string(), "-m",
                                     file.string(), "-x", file.string() + ".minisig", "-t", "release " + name};
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    run_tool(argv);
    return slurp(file.string() + ".minisig");
  }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

}  // namespace pelgo::testing
