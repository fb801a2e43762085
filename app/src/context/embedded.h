// context/embedded.h: the web files carried inside the program, as the
// build-time generator writes them. Everything points into static data, so
// the records copy freely and live for the whole process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/table.h"
#include "util/result.h"

namespace pelgo {

struct EmbeddedFile {
  std::string_view key;     // "/index.html": forward slashes, one leading slash
  std::string_view brotli;  // the file's bytes as one brotli stream
  std::uint32_t length = 0; // the file's own length
};

struct PageHashes {
  std::string_view key;                    // the page's path, as a file key
  std::span<const std::string_view> hashes; // its inline scripts' and styles' sources
};

struct EmbeddedFiles {
  PerfectMap<EmbeddedFile> files;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every script, by key
  PerfectMap<PageHashes> pages;
};

// The file's bytes, decompressed on every call; the error says the stream is
// broken (it cannot be, short of a fault in the build).
Result<std::string> embedded_file_bytes(const EmbeddedFile& file);

// The web folder of this build (everything under web/ but its tests).
EmbeddedFiles embedded_web_files();

}  // namespace pelgo
