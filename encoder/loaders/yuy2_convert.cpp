/*
 * Picks row kernels by instruction-set level and walks a picture with them, two source rows per
 * call. A kernel sees one row pair; the offsets between pairs are worked out here.
 */
#include <cstddef>

#include "encoder/loaders/yuy2_rows.h"

Yuy2RowKernels Yuy2RowKernelsFor(CpuLevel level) {
  Yuy2RowKernels kernels = {Yuy2RowsFloorC, Yuy2RowsRoundUpC};
  // Later tests overwrite earlier picks, so the highest level wins as long as these stay in
  // ascending order.
  if (level >= CpuLevel::kSse2) kernels = {Yuy2RowsFloorSse2, Yuy2RowsRoundUpSse2};
  if (level >= CpuLevel::kAvx2) kernels = {Yuy2RowsFloorAvx2, Yuy2RowsRoundUpAvx2};
  return kernels;
}

void ConvertYuy2RowPairs(Yuy2Rows rows, uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane,
                         const uint8_t* source, int32_t width, int32_t height, int32_t pitch) {
  if (width <= 0 || height <= 0) return;
  const ptrdiff_t sourceRow = static_cast<ptrdiff_t>(width) * 2;
  for (int32_t k = 0; k < height / 2; ++k) {
    const uint8_t* s0 = source + 2 * k * sourceRow;
    uint8_t* y0 = yPlane + static_cast<ptrdiff_t>(2 * k) * pitch;
    const ptrdiff_t chroma = static_cast<ptrdiff_t>(k) * pitch;
    rows(y0, y0 + pitch, uPlane + chroma, vPlane + chroma, s0, s0 + sourceRow, width);
  }
}
