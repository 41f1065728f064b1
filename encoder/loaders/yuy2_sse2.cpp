/*
 * Converts a row pair sixteen pixels at a time and leaves the rest to the C code with the same
 * rounding. The vector steps write V through u; only the tail uses v.
 */
#include "encoder/loaders/yuy2_row_c.h"
#include "encoder/loaders/yuy2_rows.h"
#include "encoder/loaders/yuy2_step_sse2.h"

namespace {

template <bool kRoundUp>
void Rows(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0, const uint8_t* s1,
          int32_t width) {
  const int32_t pairs = width / 2;
  // Width 39 gives 38 pixels: two steps cover 32, and the tail takes pairs 16 to 18.
  const int32_t vectorPixels = (pairs * 2) & ~15;
  int32_t x = 0;
  for (; x < vectorPixels; x += 16) Yuy2Step16<kRoundUp>(y0 + x, y1 + x, u + x, s0 + 2 * x, s1 + 2 * x);
  Yuy2RowPairC(y0, y1, u, v, s0, s1, x / 2, pairs, kRoundUp ? 1 : 0);
}

}  // namespace

void Yuy2RowsFloorSse2(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0, const uint8_t* s1,
                       int32_t width) {
  Rows<false>(y0, y1, u, v, s0, s1, width);
}

void Yuy2RowsRoundUpSse2(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0,
                         const uint8_t* s1, int32_t width) {
  Rows<true>(y0, y1, u, v, s0, s1, width);
}
