/*
 * Walks /proc to find a process and its descendants, then sums a figure over them: memory from
 * each status file, run time from each thread's schedstat. Both sums call process_tree afresh, so
 * they cover the processes found at that moment. A process whose files can no longer be opened
 * reads as empty text and adds nothing.
 */
#include "support/process_tree.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pelgo::testing {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command name in stat stands in parentheses and may itself hold spaces or ")", so the fields
// are taken from after the last ")". For "7 (a) b) S 3" the rest is "S 3" and the parent is 3. An
// empty stat gives 0.
pid_t parent_of(const std::filesystem::path& proc_entry) {
  const std::string text = read_all(proc_entry / "stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> pids = {root};
  // The vector grows while it is walked, so it is indexed rather than iterated: push_back may move
  // its storage.
  for (std::size_t i = 0; i < pids.size(); ++i) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (parent_of(entry.path()) == pids[i]) pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

long tree_resident_kib(pid_t root) {
  long total = 0;
  for (pid_t pid : process_tree(root)) {
    std::istringstream status(read_all("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) total += std::stol(line.substr(6));
  }
  return total;
}

double tree_cpu_ms(pid_t root) {
  double total_ns = 0;
  for (pid_t pid : process_tree(root)) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::istringstream stat(read_all(task.path() / "schedstat"));
      double ns = 0;
      if (stat >> ns) total_ns += ns;
    }
  }
  return total_ns / 1e6;
}

}  // namespace pelgo::testing
