// util/file_replace.h: replacing a small file whole, so that a crash or a
// reader at any moment sees either the old file or the new one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelgo {

struct FileReplace {
  bool exclusive = false;          // the temporary file must not exist yet
  bool remove_temp_on_failure = false;
};

// Writes `bytes` to `temp` (mode 0600), flushes it to disk, renames it onto
// `target` and flushes the folder. A failed flush of the file or the folder
// is ignored. The error is the system's text of the failing step.
Status replace_file(const std::filesystem::path& temp, const std::filesystem::path& target,
                    std::string_view bytes, FileReplace how = {});

// The whole content of a regular file; none when it is missing, is not a
// regular file or cannot be read. Never throws.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace pelgo
