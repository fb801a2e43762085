// The program's debug notices, read by a test while they are written:
// standard error goes into a file, PELGO_MAIL_DEBUG is set and a long wait
// names itself after `stall_limit`; all is put back when this goes.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/scoped_env.h"
#include "util/log.h"

namespace pelgo::testing {

class DebugNotices {
 public:
  explicit DebugNotices(std::chrono::milliseconds stall_limit) : debug_("PELGO_MAIL_DEBUG", "1") {
    char name[] = "/tmp/pelgo-notices-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    file_ = name;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    set_stall_notice_after(stall_limit);
  }
  ~DebugNotices() {
    set_stall_notice_after(std::chrono::seconds(3));
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::unlink(file_.c_str());
  }
  DebugNotices(const DebugNotices&) = delete;
  DebugNotices& operator=(const DebugNotices&) = delete;

  // Everything written on standard error so far.
  std::string text() const {
    std::ifstream in(file_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // How often `words` occur in it.
  std::size_t count(const std::string& words) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(words); at != std::string::npos; at = all.find(words, at + words.size())) ++n;
    return n;
  }

 private:
  ScopedEnv debug_;
  std::string file_;
  int saved_ = -1;
};

}  // namespace pelgo::testing
