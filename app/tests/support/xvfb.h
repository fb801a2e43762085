// A virtual X server for one test binary, on a display of its own that the
// server picks (-displayfd), so binaries run side by side.
#pragma once

#include <string>

#include "support/process.h"

namespace pelgo::testing {

class Xvfb {
 public:
  // Starts Xvfb at width × height × 24 without TCP; throws when it cannot.
  explicit Xvfb(int width = 1280, int height = 720);
  const std::string& display() const { return display_; }  // ":N"

 private:
  Process server_;
  std::string display_;
};

}  // namespace pelgo::testing
