// util/app_folder.h: the application's one data folder, which holds the mail
// store, passwords.json and settings.json.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace pelgo {

constexpr std::string_view app_identifier = "com.pelgoworks.mail";

// ${XDG_DATA_HOME:-$HOME/.local/share}/com.pelgoworks.mail, read from the
// environment on every call; nothing is created. A relative XDG_DATA_HOME is
// ignored, as the XDG rules ask. The error says which variable is missing.
Result<std::filesystem::path> app_data_folder_path();

// Creates the folder and every missing parent with mode 0700 (the folders
// hold secrets); folders that exist are left as they are. The error is the
// system's text.
Status create_private_folder(const std::filesystem::path& folder);

}  // namespace pelgo
