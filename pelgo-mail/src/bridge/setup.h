// bridge/setup.h: preparing the Thunderbird bridge: finding the host
// program beside ours, registering it, packing the add-on and placing the
// package in Thunderbird's default profile (or, with no profile, in a
// folder for the user to install by hand).
//
// Everything here is synchronous file work that keeps no state and takes no
// lock; the window's setup command runs it on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace pelgo {

// The add-on's e-mail-form id (its manifest's gecko id); also its package's
// name inside a profile.
inline constexpr std::string_view addon_identifier = "pelgomail@pelgoworks.com";
inline constexpr std::string_view bridge_host_file_name = "pelgo-mail-host";
inline constexpr std::string_view saved_addon_file_name = "pelgomail-thunderbird.xpi";

inline constexpr std::string_view bridge_missing_sentence = "The bridge program is missing; it should be at {}.";
inline constexpr std::string_view register_not_done_sentence =
    "Registering the Thunderbird bridge is not done yet on {}.";
inline constexpr std::string_view addon_running_sentence =
    "The PelgoMail add-on is in Thunderbird. Close Thunderbird and open it again. ";
inline constexpr std::string_view addon_not_running_sentence =
    "The PelgoMail add-on is in Thunderbird. Open Thunderbird. ";
inline constexpr std::string_view addon_menu_sentence =
    "Thunderbird's menu button (\u2630, top right) shows a dot: open the menu and turn on PelgoMail.";
inline constexpr std::string_view addon_saved_sentence =
    "Thunderbird's profile was not found, so the add-on is saved at {}. In Thunderbird, open Add-ons and "
    "Themes, choose Install Add-on From File, and pick it.";
inline constexpr std::string_view addon_save_failed_sentence = "Could not save the add-on: {}";
inline constexpr std::string_view addon_folder_failed_sentence = "Could not open Thunderbird's add-on folder: {}";
inline constexpr std::string_view addon_put_failed_sentence = "Could not put the add-on in Thunderbird: {}";
inline constexpr std::string_view zip_too_large_sentence =
    "The add-on package does not fit the ZIP format without its 64-bit extension.";

// A file of an archive: its name ("/" between folders) and its bytes.
using ZipEntry = std::pair<std::string_view, std::string_view>;

// The ZIP CRC-32 (reflected 0xEDB88320, initial and final complement).
std::uint32_t zip_crc32(std::string_view data);

// A ZIP archive of stored entries, in order, dated 1980-01-01 00:00, with
// no extra fields, comments, directory entries or ZIP64. Refused when a
// name length or the entry count passes 16 bits, or a size or offset 32.
Result<std::string> write_zip(std::span<const ZipEntry> entries);

// One section of an INI file, as profiles.ini is read.
struct IniSection {
  std::string name;
  std::map<std::string, std::string> pairs;  // case-sensitive keys; the last of equal keys counts
};

// The lines split at "\n" (a "\r" before it dropped) and trimmed of Unicode
// white space; "[name]" opens a section, "key = value" adds a trimmed pair
// to the last one. There is no comment syntax.
std::vector<IniSection> parse_ini(std::string_view text);

// The sections whose names begin with "Profile", in order.
std::vector<IniSection> profile_sections(const std::vector<IniSection>& sections);

// The default profile folder that `thunderbird_folder`'s profiles.ini
// names: the first Install section's existing Default folder, else the
// Profile marked Default=1 (or the first Profile). None for a missing,
// unreadable or non-UTF-8 file, or no usable section.
std::optional<std::filesystem::path> read_profiles_ini(const std::filesystem::path& thunderbird_folder);

// The default profile of $HOME/.thunderbird; none without HOME.
std::optional<std::filesystem::path> find_thunderbird_profile();

// Writes the package into the profile's extensions folder as
// "<addon_identifier>.xpi" (through a temporary file and a rename, so
// Thunderbird never reads half a package) and answers whether Thunderbird
// is running on that profile.
Result<bool> install_addon(const std::filesystem::path& profile, std::string_view package);

// This program's own file (/proc/self/exe); the error is the system's text.
Result<std::filesystem::path> running_program_path();

// The host program beside `program`, or the missing-host sentence. Anything
// of that name counts, a folder too.
Result<std::filesystem::path> bridge_program_path(const Result<std::filesystem::path>& program);

// The native-messaging manifest for the host (keys ascending).
Json native_host_manifest(const std::filesystem::path& host);

// Not done on this system yet: always the not-done sentence, writing nothing.
Status register_bridge(const std::filesystem::path& host);

// The add-on's five files, in package order (embedded at build time).
std::span<const ZipEntry> thunderbird_addon_files();

// The setup command's body. `downloads` is the user's Downloads folder (none
// when the system knows none); `data_folder` the application data folder or
// the resolver's error. Answers the sentence for the user.
Result<std::string> install_thunderbird_addon(const Result<std::filesystem::path>& program,
                                              const std::optional<std::filesystem::path>& downloads,
                                              const Result<std::filesystem::path>& data_folder);

// The steps after registration: pack `files`, then install into the default
// profile or save into Downloads (else the data folder).
Result<std::string> place_thunderbird_addon(std::span<const ZipEntry> files,
                                            const std::optional<std::filesystem::path>& downloads,
                                            const Result<std::filesystem::path>& data_folder);

}  // namespace pelgo
