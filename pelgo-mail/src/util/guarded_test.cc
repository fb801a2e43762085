#include "util/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace pelgo {
namespace {

TEST(Guarded, HolderLeavingByExceptionPoisonsTheLock) {
  Guarded<std::vector<int>> values;
  try {
    auto held = values.lock();
    held->push_back(1);
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(values.poisoned());
  EXPECT_THROW(values.lock(), PoisonedLock);
  // The mutex itself was released, so the next user fails rather than hangs.
  EXPECT_THROW(values.lock(), PoisonedLock);
}

TEST(Guarded, ExceptionCaughtInsideTheHolderLeavesTheLockSound) {
  Guarded<int> value(0);
  {
    auto held = value.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
    *held = 5;
  }
  // A holder made while another exception unwinds is not blamed for it.
  struct Unwinder {
    Guarded<int>* value;
    ~Unwinder() { *value->lock() += 1; }
  };
  try {
    Unwinder u{&value};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(*value.lock(), 6);
}

}  // namespace
}  // namespace pelgo
