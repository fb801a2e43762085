// commands/save_file.h: writing a file the user chose in a save dialog.
// Private to the command layer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelgo {

// The name a save dialog is preset with: "/" and control characters become
// "_", and a name that would mean a folder ("", ".", "..") is "attachment",
// so that accepting the dialog as shown stays in the folder shown.
std::string preset_file_name(std::string_view name);

// Puts `bytes` at `path` whole: into a new file beside it, flushed, then
// renamed over it, so a failure leaves whatever was there. The new file
// gets the replaced file's mode, or a new file's usual one. Only when the
// folder refuses a new file is an existing file written in place. The
// error is the system's description of the failing step. Blocks on the
// disk.
Status write_chosen_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pelgo
