// One row pair of YUY2 to NV12 in plain C, shared by the reference and by the
// tails of the vector kernels. Internal linkage on purpose: the AVX2 unit
// includes it too, and its copy must never be merged with the others.
#ifndef KESTREL_ENCODER_LOADERS_YUY2_ROW_C_H
#define KESTREL_ENCODER_LOADERS_YUY2_ROW_C_H

#include <stdint.h>

// Pixel pairs [begin, end) of one row pair; bias 0 rounds chroma down, 1 up.
static inline void Yuy2RowPairC(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0,
                                const uint8_t* s1, int32_t begin, int32_t end, int bias) {
  for (int32_t x = begin; x < end; ++x) {
    y0[2 * x] = s0[4 * x];
    y0[2 * x + 1] = s0[4 * x + 2];
    y1[2 * x] = s1[4 * x];
    y1[2 * x + 1] = s1[4 * x + 2];
    u[2 * x] = static_cast<uint8_t>((s0[4 * x + 1] + s1[4 * x + 1] + bias) >> 1);
    v[2 * x] = static_cast<uint8_t>((s0[4 * x + 3] + s1[4 * x + 3] + bias) >> 1);
  }
}

#endif  // KESTREL_ENCODER_LOADERS_YUY2_ROW_C_H
