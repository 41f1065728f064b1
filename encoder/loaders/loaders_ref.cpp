/*
 * Converts YUY2 to NV12 with the plain C row code alone, whatever the CPU supports. Both public
 * functions share one loop and differ in the bias they pass and in how V is placed.
 */
#include "encoder/loaders/loaders_ref.h"

#include <cstddef>

#include "encoder/loaders/yuy2_row_c.h"

namespace {

// Samples 10 and 13 average to 11 with bias 0 and to 12 with bias 1.
void Convert(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, const uint8_t* source, int32_t width,
             int32_t height, int32_t pitch, int bias) {
  if (width <= 0 || height <= 0) return;
  const ptrdiff_t sourceRow = static_cast<ptrdiff_t>(width) * 2;
  for (int32_t k = 0; k < height / 2; ++k) {
    const uint8_t* s0 = source + 2 * k * sourceRow;
    uint8_t* y0 = yPlane + static_cast<ptrdiff_t>(2 * k) * pitch;
    // Chroma has half the rows: pair k = 3 fills luma rows 6 and 7 but chroma row 3.
    const ptrdiff_t chroma = static_cast<ptrdiff_t>(k) * pitch;
    Yuy2RowPairC(y0, y0 + pitch, uPlane + chroma, vPlane + chroma, s0, s0 + sourceRow, 0, width / 2, bias);
  }
}

}  // namespace

void ConvertYuy2ToNv12Ref(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, const uint8_t* source,
                          int32_t width, int32_t height, int32_t pitch) {
  Convert(yPlane, uPlane, vPlane, source, width, height, pitch, 0);
}

void ConvertYuy2ToNv12BlocksRef(uint8_t* yPlane, uint8_t* uvPlane, const uint8_t* source, int32_t width,
                                int32_t height, int32_t pitch) {
  Convert(yPlane, uvPlane, uvPlane + 1, source, width, height, pitch, 1);
}
