// Running out of memory while the catalogue is built: no exception leaves,
// nothing leaks, and the owner learns of it through IsBuilt().
#include <gtest/gtest.h>
#include <stddef.h>

#include "config/property_table.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/test_config.h"

namespace {

TEST(PropertyStoreMemory, EveryFailingAllocationLeavesAnEmptyUnbuiltStore) {
  int failures = 0;
  for (long n = 0;; ++n) {
    bool built = false;
    size_t count = 0;
    {
      allocfail::FailingCall failing(n);
      TestConfig store;
      built = store.IsBuilt();
      count = store.ValueCount();
    }
    if (built) {
      EXPECT_EQ(count, kPropertyTable.size());
      break;
    }
    ++failures;
    EXPECT_EQ(count, 0u) << "failing allocation " << n;
  }
  // Three allocations per value: descriptor, value and list node.
  EXPECT_EQ(failures, static_cast<int>(3 * kPropertyTable.size()));
}

}  // namespace
