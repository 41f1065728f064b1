/*
 * Makes a chosen malloc call return null by counting an atomic number down; below zero the wrapper
 * only forwards to the real allocator.
 */
#include "tests/support/fail_malloc.h"

#include <stddef.h>

#include <atomic>

extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size);

namespace {
std::atomic<int> countdown{-1};  // negative: disarmed
}

void FailMallocAfter(int successes) {
  countdown = successes;
}
void DisarmMallocFailure() {
  countdown = -1;
}

extern "C" void* __wrap_malloc(size_t size) {
  int left = countdown.load();
  while (left >= 0) {
    // A failed exchange reloads left, so threads racing here each use up a different count.
    if (countdown.compare_exchange_weak(left, left - 1)) {
      if (left == 0) return nullptr;
      break;
    }
  }
  return __real_malloc(size);
}
