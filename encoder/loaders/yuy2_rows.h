// YUY2 to NV12 as one row-pair driver over row kernels. A row kernel converts
// one pair of source rows into two luma rows and one chroma row; the driver
// steps through the picture. Kernels are named by their chroma rounding,
// Floor ((a + b) / 2) or RoundUp ((a + b + 1) / 2), and their instruction set.
// The C kernels define the bytes; every other kernel must match them exactly.
#ifndef KESTREL_ENCODER_LOADERS_YUY2_ROWS_H
#define KESTREL_ENCODER_LOADERS_YUY2_ROWS_H

#include <cstdint>

#include "encoder/loaders/cpu_level.h"

// width / 2 pixel pairs of the rows s0 and s1 (2 x width bytes each, any
// alignment) to luma rows y0 and y1 and chroma samples at even offsets of u
// (U) and of v (V). The vector kernels store U and V together and need
// v == u + 1.
using Yuy2Rows = void (*)(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0,
                          const uint8_t* s1, int32_t width);

void Yuy2RowsFloorC(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0, const uint8_t* s1,
                    int32_t width);
void Yuy2RowsRoundUpC(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0, const uint8_t* s1,
                      int32_t width);
void Yuy2RowsFloorSse2(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0, const uint8_t* s1,
                       int32_t width);
void Yuy2RowsRoundUpSse2(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0,
                         const uint8_t* s1, int32_t width);
// Only after DetectedCpuLevel() has said kAvx2.
void Yuy2RowsFloorAvx2(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0, const uint8_t* s1,
                       int32_t width);
void Yuy2RowsRoundUpAvx2(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0,
                         const uint8_t* s1, int32_t width);

struct Yuy2RowKernels {
  Yuy2Rows floor;
  Yuy2Rows roundUp;
};

// The kernels of `level`: the C ones, replaced by those of each instruction
// set up to it.
Yuy2RowKernels Yuy2RowKernelsFor(CpuLevel level);

// The row-pair loop: h / 2 row pairs (an odd last row is not written) of a
// tightly packed source, destination rows `pitch` apart, chroma row k at
// uPlane and vPlane + k x pitch. Width or height <= 0 writes nothing.
void ConvertYuy2RowPairs(Yuy2Rows rows, uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane,
                         const uint8_t* source, int32_t width, int32_t height, int32_t pitch);

#endif  // KESTREL_ENCODER_LOADERS_YUY2_ROWS_H
