// Whole-number ratios: frame rates and aspect ratios kept exact.
#ifndef KESTREL_TOOLS_RATIONAL_H
#define KESTREL_TOOLS_RATIONAL_H

#include <stdint.h>

namespace kestrel_encode {

// The greatest common divisor of two non-negative numbers; a when b is 0.
inline int64_t Gcd(int64_t a, int64_t b) {
  while (b) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_RATIONAL_H
