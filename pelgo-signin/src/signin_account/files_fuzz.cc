// settings.json and passwords.json as a user's disk may hold them: read,
// changed by one key and read again. Nothing may crash, a file that reads
// as nothing is rewritten as an object, and what is written reads back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "secrets/secrets.h"
#include "signin_account/settings.h"

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path made = [] {
    std::string name = (std::filesystem::temp_directory_path() / "pelgo-files-fuzz-XXXXXX").string();
    if (!::mkdtemp(name.data())) std::abort();
    return std::filesystem::path(name);
  }();
  return made;
}

void put(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                               static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelgo;
  const auto settings = folder() / "settings.json";
  put(settings, data, size);
  const Json before = load_settings(settings);
  if (!before.is_object()) std::abort();
  (void)has_account_token(settings);
  if (save_setting(settings, "fuzz", Json("value"))) {
    Json after = load_settings(settings);
    if (after.value("fuzz", Json()) != Json("value")) std::abort();
    after.erase("fuzz");
    Json kept = before;
    kept.erase("fuzz");
    if (after != kept) std::abort();
  }
  (void)clear_account(settings);

  const auto passwords = folder() / "passwords.json";
  put(passwords, data, size);
  auto secrets = file_secrets_read(passwords);
  secrets["fuzz"] = "secret";
  if (file_secrets_write(passwords, secrets)) {
    if (file_secrets_read(passwords) != secrets) std::abort();
    (void)file_secrets_remove(passwords, "fuzz");
  }
  return 0;
}
