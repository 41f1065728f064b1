#include "encoder/loaders/cpu_level.h"

#include <atomic>

namespace {

// A constant-initialised integer: loading the library creates nothing.
std::atomic<int> cap{static_cast<int>(CpuLevel::kAvx2)};

}  // namespace

CpuLevel DetectedCpuLevel() {
  // x86-64 always has SSE2. The check is made afresh each time (a test of a
  // flag the compiler's run time keeps), so no state of ours caches it.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? CpuLevel::kAvx2 : CpuLevel::kSse2;
}

CpuLevel MaskCpuLevel(CpuLevel highest) {
  return static_cast<CpuLevel>(cap.exchange(static_cast<int>(highest)));
}

CpuLevel UsableCpuLevel() {
  const int detected = static_cast<int>(DetectedCpuLevel());
  const int highest = cap.load(std::memory_order_relaxed);
  return static_cast<CpuLevel>(detected < highest ? detected : highest);
}
