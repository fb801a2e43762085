// signin_account/settings.h: settings.json, the suite-wide settings (the account
// site's token, its address, the window's own keys). The mail window's
// settings (theme, remote content, sent copies) are not here but in the mail
// store, beside the mail they describe: service/settings.h.
//
// Readers take no lock and never fail; writers serialise on one process-wide
// lock and replace the file by a rename, so a reader or a crash sees either
// the old file or the new one. Calls block on file input and output only.
#pragma once

#include <filesystem>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace pelgo {

constexpr std::string_view window_setting_refused = "That setting is not available to the window.";

// The data folder joined with "settings.json"; creates the folder (0700)
// when missing, on every call.
Result<std::filesystem::path> settings_file_path();

// An empty object for a missing, unreadable or malformed file.
Json load_settings(const std::filesystem::path& path);
Json load_settings_or_empty();

// Sets one key; a JSON null removes it. The error is the system's text.
Status save_setting(const std::filesystem::path& path, const std::string& key, const Json& value);
// Removes accountToken, accountState, accountCache and accountName.
Status clear_account(const std::filesystem::path& path);

// A non-empty accountToken text.
bool has_account_token(const std::filesystem::path& path);
bool is_account_signed_in();

// The keys the window may touch: the token never crosses to the page.
bool window_setting_readable(std::string_view key);
bool window_setting_allowed(std::string_view key);

Json read_window_setting(const std::string& key);
Status write_window_setting(const std::string& key, const Json& value);
// The bodies of the get_setting and set_setting commands.
Result<Json> get_window_setting(const std::string& key);
Status set_window_setting(const std::string& key, const Json& value);

}  // namespace pelgo
