// app_lib/identity.h: who the running program is: the about record of this
// build, and whether a system package manager updates this copy. Pure and
// safe from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace pelgo {

inline constexpr std::string_view suite_version = "0.8.0";

// The about box's facts, in the order of their JSON keys. Everything but
// app, version and shell_version was fixed when this program was built;
// an empty text is a fact not recorded for this build.
struct AboutInfo {
  std::string app;
  std::string version;
  std::string suite_version;  // JSON key "suiteVersion"
  std::string release;
  std::string build;
  std::string commit;         // short git commit
  std::string commit_date;    // JSON key "commitDate"
  bool modified = false;      // the tree had uncommitted changes
  std::string git_state;      // JSON key "gitState": "clean", "modified" or "git failed: …"
  std::string built;
  std::string target;         // the compiler's target triple
  std::string profile;        // "release" or "debug"
  std::string shell_version;  // JSON key "shellVersion": the web view's version
  bool operator==(const AboutInfo&) const = default;
};

AboutInfo build_about_info(std::string_view app, std::string_view version, std::string_view shell_version);

inline constexpr std::string_view package_managed_variable = "PELGOWORKS_PACKAGE_MANAGED";
inline constexpr std::array<std::string_view, 2> package_managed_markers = {
    "/usr/share/pelgoworks/package-managed",
    "/etc/pelgoworks/package-managed",
};

// The marker a package of this program installs in its own tree:
// share/pelgoworks/package-managed beside the program's bin folder. For
// /usr/bin/pelgomail that is the first of the system's markers; for a copy
// under another prefix, or unpacked into another root, it is that copy's own.
std::filesystem::path package_marker_of(const std::filesystem::path& program);

// The variable set to "1" (white space around it allowed), or any of the
// markers existing, whatever it is. Reads both afresh on every call.
bool is_package_managed(std::span<const std::string_view> markers);
// The same over the system's markers and the running program's own.
bool is_package_managed();

}  // namespace pelgo
