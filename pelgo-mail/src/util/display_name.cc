#include "util/display_name.h"

#include <mutex>

namespace pelgo {

namespace {
std::once_flag set_once;
std::optional<std::string> name;  // written once under set_once
}  // namespace

void apply_display_name(std::string_view composed) {
  std::call_once(set_once, [&] {
    std::string kept;
    for (char c : composed) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == ' ' || c == '+' || c == '-' || c == '.';
      if (ok) kept += c;
    }
    const auto first = kept.find_first_not_of(' ');
    const auto last = kept.find_last_not_of(' ');
    name = first == std::string::npos ? std::string() : kept.substr(first, last - first + 1);
  });
}

std::optional<std::string> app_display_name() {
  // Readers after start-up see the value written inside call_once; before
  // it, none. A reader racing the one write is not a case the program has.
  static std::mutex mu;
  std::lock_guard lock(mu);
  return name;
}

std::string display_name_or_default() {
  auto n = app_display_name();
  if (n && !n->empty()) return *n;
  return std::string(default_display_name);
}

}  // namespace pelgo
