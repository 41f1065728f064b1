// The stress host's random numbers: splitmix64, so that one seed gives the
// same programs with every compiler and standard library.
#ifndef KESTREL_TESTS_RELIABILITY_STRESS_RNG_H
#define KESTREL_TESTS_RELIABILITY_STRESS_RNG_H

#include <stdint.h>

namespace kestrel_test {

class StressRng {
 public:
  explicit StressRng(uint64_t seed) : state(seed) {}

  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to n - 1 (0 for n 0).
  uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(Next() % n) : 0; }
  int32_t Between(int32_t low, int32_t high) {
    return low + static_cast<int32_t>(Below(static_cast<uint32_t>(high - low + 1)));
  }
  bool Percent(uint32_t chance) { return Below(100) < chance; }

 private:
  uint64_t state;
};

// One stream of numbers per (seed, object), unrelated to its neighbours'.
inline uint64_t StressSeed(uint64_t seed, uint64_t object) {
  StressRng mix(seed * 0x100000001B3ull + object);
  mix.Next();
  return mix.Next();
}

}  // namespace kestrel_test

#endif  // KESTREL_TESTS_RELIABILITY_STRESS_RNG_H
