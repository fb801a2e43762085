#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "account/account.h"
#include "lib/secure_site.h"
#include "util/white_space.h"

extern char** environ;

namespace pelgo {

Status open_secure_url(std::string_view address, const std::string& opener) {
  const std::string trimmed(trim_white_space(address));
  if (!is_secure_browser_address(trimmed)) return fail(std::string(insecure_address_sentence));
  std::string program = opener;
  std::string argument = trimmed;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fail("Could not open the browser: " + std::string(std::strerror(rc)));
  // Not waited for here; a detached reaper keeps it from lingering as a zombie.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is reaped when the program ends.
  }
  return {};
}

}  // namespace pelgo
