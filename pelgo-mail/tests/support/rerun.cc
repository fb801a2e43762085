/*
 * Starts this same test binary again with a filter for one test and a marker variable holding that
 * test's name. child_of() reads the marker, so the test body can tell the child from the parent
 * run.
 */
#include "support/rerun.h"

#include <cstdlib>
#include <filesystem>

namespace pelgo::testing {

namespace {
constexpr const char* marker = "PELGO_TEST_CHILD";

std::vector<std::string> argv_for(const std::string& test) {
  return {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test};
}

std::map<std::string, std::string> with_marker(const std::string& test,
                                               std::map<std::string, std::string> env) {
  // Set after the caller's entries, so `env` cannot replace the marker.
  env[marker] = test;
  // A sharded run's settings would leave the one test to another shard.
  env["GTEST_TOTAL_SHARDS"] = "1";
  env["GTEST_SHARD_INDEX"] = "0";
  return env;
}
}  // namespace

bool child_of(const std::string& test) {
  const char* v = std::getenv(marker);
  return v && test == v;
}

int rerun_self(const std::string& test, const std::map<std::string, std::string>& env, std::string* output) {
  return run_command(argv_for(test), output, with_marker(test, env));
}

// Without a group of its own, the child alone is signalled by stop(). No log is given, so its
// output goes to /dev/null.
Process start_self(const std::string& test, const std::map<std::string, std::string>& env) {
  return Process(ProcessOptions{.argv = argv_for(test), .env = with_marker(test, env), .new_process_group = false});
}

}  // namespace pelgo::testing
