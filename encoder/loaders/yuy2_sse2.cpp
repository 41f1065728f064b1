#include <cstddef>

#include "encoder/loaders/yuy2_kernels.h"
#include "encoder/loaders/yuy2_row_c.h"
#include "encoder/loaders/yuy2_step_sse2.h"

namespace {

template <bool kRoundUp>
void Convert(uint8_t* y, uint8_t* uv, const uint8_t* source, int32_t width, int32_t height, int32_t pitch) {
  if (width <= 0 || height <= 0) return;
  const ptrdiff_t sourceRow = static_cast<ptrdiff_t>(width) * 2;
  const int32_t pairs = width / 2;
  const int32_t vectorPixels = (pairs * 2) & ~15;
  for (int32_t k = 0; k < height / 2; ++k) {
    const uint8_t* s0 = source + 2 * k * sourceRow;
    const uint8_t* s1 = s0 + sourceRow;
    uint8_t* y0 = y + static_cast<ptrdiff_t>(2 * k) * pitch;
    uint8_t* y1 = y0 + pitch;
    uint8_t* c = uv + static_cast<ptrdiff_t>(k) * pitch;
    int32_t x = 0;
    for (; x < vectorPixels; x += 16) Yuy2Step16<kRoundUp>(y0 + x, y1 + x, c + x, s0 + 2 * x, s1 + 2 * x);
    Yuy2RowPairC(y0, y1, c, c + 1, s0, s1, x / 2, pairs, kRoundUp ? 1 : 0);
  }
}

}  // namespace

void Yuy2ToNv12FloorSse2(uint8_t* y, uint8_t* uv, const uint8_t* source, int32_t width, int32_t height,
                         int32_t pitch) {
  Convert<false>(y, uv, source, width, height, pitch);
}

void Yuy2ToNv12RoundSse2(uint8_t* y, uint8_t* uv, const uint8_t* source, int32_t width, int32_t height,
                         int32_t pitch) {
  Convert<true>(y, uv, source, width, height, pitch);
}
