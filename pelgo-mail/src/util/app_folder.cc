/*
 * Builds the data folder's path from the environment and, as a separate step, creates a given
 * folder with its missing parents. The first step touches no disk, so the path it returns may name
 * a folder that does not exist yet.
 */
#include "util/app_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace pelgo {

Result<std::filesystem::path> app_data_folder_path() {
  std::filesystem::path base;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home && std::filesystem::path(data_home).is_absolute()) {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("neither XDG_DATA_HOME nor HOME is set");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / app_identifier;
}

Status create_private_folder(const std::filesystem::path& folder) {
  // mkdir one level at a time, so that every folder made here gets 0700
  // rather than what the umask gives create_directories.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    if (std::filesystem::is_directory(p, ec)) break;
    missing.push_back(p);
    // The root is its own parent, so without this stop the walk would never end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST passes because another process may have made the folder since the walk; if a plain
    // file has the name, a later step fails instead.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  }
  if (!std::filesystem::is_directory(folder, ec)) return fail(std::strerror(ENOTDIR));
  return {};
}

}  // namespace pelgo
