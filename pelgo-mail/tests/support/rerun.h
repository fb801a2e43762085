// Running this test binary again as a child, for cases that need a fresh
// process: another environment, a singleton not yet made, or a kill -9.
#pragma once

#include <map>
#include <string>

#include "support/process.h"

namespace pelgo::testing {

// True inside the child started for `test` ("Suite.Name"); such a test
// does nothing in the parent run.
bool child_of(const std::string& test);

// Runs only `test` in a new copy of this binary with `env` added, to its
// end; returns the exit status and fills `output` with its stdout/stderr.
int rerun_self(const std::string& test, const std::map<std::string, std::string>& env,
               std::string* output = nullptr);

// The same, started and left running (to be killed by the caller).
Process start_self(const std::string& test, const std::map<std::string, std::string>& env);

}  // namespace pelgo::testing
