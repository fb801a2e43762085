// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelgo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& file);
// Replaces the file's bytes, without a check.
void write_text(const std::filesystem::path& file, std::string_view text);

}  // namespace pelgo::testing
