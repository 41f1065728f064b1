// Running out of memory while the catalogue is built: no exception leaves,
// nothing leaks, and the owner learns of it through IsBuilt().
#include <gtest/gtest.h>
#include <stdlib.h>

#include <new>

#include "tests/support/test_config.h"

namespace {
// Allocations left before operator new fails; negative: never fails.
thread_local long allocationsLeft = -1;
}  // namespace

void* operator new(size_t size) {
  if (allocationsLeft == 0) throw std::bad_alloc();
  if (allocationsLeft > 0) --allocationsLeft;
  if (void* p = malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  free(p);
}
void operator delete(void* p, size_t) noexcept {
  free(p);
}

namespace {

TEST(PropertyStoreMemory, EveryFailingAllocationLeavesAnEmptyUnbuiltStore) {
  int failures = 0;
  for (long n = 0;; ++n) {
    allocationsLeft = n;
    bool built = false;
    size_t count = 0;
    {
      TestConfig store;
      built = store.IsBuilt();
      count = store.ValueCount();
    }
    allocationsLeft = -1;
    if (built) {
      EXPECT_EQ(count, 18u);
      break;
    }
    ++failures;
    EXPECT_EQ(count, 0u) << "failing allocation " << n;
  }
  // Three allocations per value: descriptor, value and list node.
  EXPECT_EQ(failures, 54);
}

}  // namespace
