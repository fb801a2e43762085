#include "commands/save_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/codec.h"
#include "util/utf8.h"

namespace pelgo {

namespace {

std::string system_words(int error) { return std::generic_category().message(error); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // The error of closing, 0 when it closed cleanly.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The error of writing all of `bytes`, 0 when they were written.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A file system that cannot flush says so with EINVAL; the data is then as
// safe as it gets there.
int flush(int fd) { return ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno; }

std::string temp_name() {
  static constexpr char hex[] = "0123456789abcdef";
  std::string name = ".pelgo-save-";
  const std::string random = random_bytes(8).value_or(std::to_string(::getpid()) + std::to_string(::time(nullptr)));
  for (unsigned char c : random) {
    name += hex[c >> 4];
    name += hex[c & 0xF];
  }
  return name + ".part";
}

Status write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(system_words(errno));
  if (int e = write_all(fd.get(), bytes)) return fail(system_words(e));
  if (int e = flush(fd.get())) return fail(system_words(e));
  if (int e = fd.close()) return fail(system_words(e));
  return {};
}

}  // namespace

std::string preset_file_name(std::string_view name) {
  std::string out = utf8_repair(name);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c == '/' || c < 0x20 || c == 0x7F) {
      out[i] = '_';
    } else if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) <= 0x9F) {
      out.replace(i, 2, "_");  // U+0080..U+009F
    }
  }
  if (out.empty() || out == "." || out == "..") return "attachment";
  return out;
}

Status write_chosen_file(const std::filesystem::path& chosen, std::string_view bytes) {
  // A link chosen in the dialog stands for the file it names.
  std::filesystem::path path = chosen;
  std::error_code ec;
  if (std::filesystem::is_symlink(chosen, ec))
    if (auto target = std::filesystem::canonical(chosen, ec); !ec) path = target;
  struct stat old {};
  const bool exists = ::stat(path.c_str(), &old) == 0;
  // A device or a pipe is written to, never replaced.
  if (exists && !S_ISREG(old.st_mode) && !S_ISDIR(old.st_mode)) return write_in_place(path, bytes);
  const bool replacing = exists && S_ISREG(old.st_mode);
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";

  std::filesystem::path temp;
  int created = -1;
  for (int attempt = 0; attempt < 16 && created < 0; ++attempt) {
    temp = folder / temp_name();
    created = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (created < 0 && errno != EEXIST) break;
  }
  if (created < 0) {
    const int refused = errno;
    if ((refused == EACCES || refused == EPERM) && replacing) return write_in_place(path, bytes);
    return fail(system_words(refused));
  }
  Fd fd(created);
  const auto give_up = [&](int error) -> Status {
    ::unlink(temp.c_str());
    return fail(system_words(error));
  };
  if (replacing && ::fchmod(fd.get(), old.st_mode & 07777) != 0) return give_up(errno);
  if (int e = write_all(fd.get(), bytes)) return give_up(e);
  if (int e = flush(fd.get())) return give_up(e);
  if (int e = fd.close()) return give_up(e);
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);
  // The rename is what makes the file; without a flush of the folder a
  // crash may still forget it, which leaves the old file, not a broken one.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace pelgo
