/*
 * Replaces a file by way of a temporary one, and reads a file whole. The order of the replacement
 * carries the guarantee: the bytes are written and flushed before the rename, so the target's name
 * never points at a half-written file, and the folder is flushed last.
 */
#include "util/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace pelgo {

namespace {

std::string system_text(int code) { return std::strerror(code); }

// The rename is only durable once the folder's entry is on disk.
void sync_folder(const std::filesystem::path& folder) {
  // A target without a folder part has an empty parent path, which stands for the current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status replace_file(const std::filesystem::path& temp, const std::filesystem::path& target,
                    std::string_view bytes, FileReplace how) {
  // The code is passed by value, so the unlink cannot change the error that is reported.
  const auto failed = [&](int code) -> Status {
    if (how.remove_temp_on_failure) ::unlink(temp.c_str());
    return fail(system_text(code));
  };
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how.exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(temp.c_str(), flags, 0600);
  if (fd < 0) {
    const int code = errno;
    // An exclusive create that met an existing file must not remove it.
    if (how.exclusive && code == EEXIST) return fail(system_text(code));
    return failed(code);
  }
  // A leftover temporary file keeps its old mode through O_TRUNC.
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      const int code = errno;
      ::close(fd);
      return failed(code);
    }
    // A write may take only part of the bytes; the loop goes on from there.
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  if (::close(fd) != 0 && errno != EINTR) return failed(errno);
  // Rename works only within one file system, so temp must lie on the target's.
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(errno);
  sync_folder(target.parent_path());
  return {};
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  // Asking the open descriptor rather than the path means the file checked is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    // Reading runs until end of file instead of trusting the size from fstat, so a file that
    // changes length meanwhile is no special case.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace pelgo
