// Chooses the kernels for each call, so the library holds no state of its own
// for the choice.
#include "encoder/loaders/loaders.h"

#include "encoder/loaders/yuy2_rows.h"

void ConvertYuy2ToNv12(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, const uint8_t* source,
                       int32_t width, int32_t height, int32_t pitch) {
  // The vector kernels store U and V together; any other placement of the V
  // samples keeps to the C kernel, which never writes between them.
  const Yuy2Rows rows = vPlane == uPlane + 1 ? Yuy2RowKernelsFor(UsableCpuLevel()).floor
                                             : Yuy2RowKernelsFor(CpuLevel::kC).floor;
  ConvertYuy2RowPairs(rows, yPlane, uPlane, vPlane, source, width, height, pitch);
}

void ConvertYuy2ToNv12RoundUp(uint8_t* yPlane, uint8_t* uvPlane, const uint8_t* source, int32_t width,
                              int32_t height, int32_t pitch) {
  ConvertYuy2RowPairs(Yuy2RowKernelsFor(UsableCpuLevel()).roundUp, yPlane, uvPlane, uvPlane + 1, source,
                      width, height, pitch);
}
