#include "app_lib/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "util/white_space.h"
#include "util/utf8.h"

extern char** environ;

namespace pelgo {

namespace {

constexpr std::string_view not_a_web_address = "Only web addresses can be opened from here.";

// No C0 control, no space, no DEL and no C1 control: what could split the
// address or hide part of it.
bool is_web_address(std::string_view url) {
  if (!utf8_valid(url)) return false;
  std::string lower(url.substr(0, 8));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) return false;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto b = static_cast<unsigned char>(url[i]);
    if (b <= 0x20 || b == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) <= 0x9F) return false;
  }
  return true;
}

}  // namespace

Status open_in_default_browser(std::string_view url) {
  const std::string address(trim_white_space(url));
  if (!is_web_address(address)) return fail(std::string(not_a_web_address));

  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (err != 0) return fail("Could not open the browser: " + std::string(std::strerror(err)));
  // Not waited for here, but reaped when it ends so that it leaves no
  // zombie behind; xdg-open may run as long as the browser it starts.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is left for the process's end.
  }
  return {};
}

}  // namespace pelgo
