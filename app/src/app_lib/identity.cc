/*
 * Gathers the facts about this build into one record and decides whether a package manager looks
 * after this copy. The build facts come from macros, the rest from the caller. The decision asks
 * the environment variable first, then looks for marker files, including one located from the
 * running program's path.
 */
#include "app_lib/identity.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app_lib/about_facts.h"
#include "bridge/setup.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace pelgo {

AboutInfo build_about_info(std::string_view app, std::string_view version, std::string_view shell_version) {
  return AboutInfo{
      .app = std::string(app),
      .version = std::string(version),
      .suite_version = std::string(suite_version),
      .release = PELGO_ABOUT_RELEASE,
      .build = PELGO_ABOUT_BUILD,
      .commit = PELGO_ABOUT_COMMIT,
      .commit_date = PELGO_ABOUT_COMMIT_DATE,
      .modified = PELGO_ABOUT_MODIFIED,
      .git_state = PELGO_ABOUT_GIT_STATE,
      .built = PELGO_ABOUT_BUILT,
      .target = PELGO_ABOUT_TARGET,
#ifdef __OPTIMIZE__
      .profile = "release",
#else
      .profile = "debug",
#endif
      .shell_version = std::string(shell_version),
  };
}

bool is_package_managed(std::span<const std::string_view> markers) {
  const char* value = std::getenv(std::string(package_managed_variable).c_str());
  // Any value other than "1" is not a no: with "0" set, an existing marker still gives true.
  if (value != nullptr && utf8_valid(value) && trim_white_space(value) == "1") return true;
  for (std::string_view marker : markers) {
    std::error_code error;
    // status follows symbolic links, so a dangling one counts as not found; with the error code a
    // failed lookup is passed over instead of throwing.
    const auto status = std::filesystem::status(std::filesystem::path(marker), error);
    if (!error && status.type() != std::filesystem::file_type::not_found) return true;
  }
  return false;
}

std::filesystem::path package_marker_of(const std::filesystem::path& program) {
  return program.parent_path().parent_path() / "share" / "pelgoworks" / "package-managed";
}

bool is_package_managed() {
  std::vector<std::string_view> markers(package_managed_markers.begin(), package_managed_markers.end());
  // Declared outside the if because markers keeps a view of its text until the final call.
  std::string own;
  if (auto program = running_program_path()) {
    own = package_marker_of(*program).string();
    markers.push_back(own);
  }
  return is_package_managed(markers);
}

}  // namespace pelgo
