/*
 * Wraps the shared C row code as full-width kernels, from pixel pair 0 up to width / 2, with bias
 * 0 or 1.
 */
#include "encoder/loaders/yuy2_row_c.h"
#include "encoder/loaders/yuy2_rows.h"

void Yuy2RowsFloorC(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0, const uint8_t* s1,
                    int32_t width) {
  Yuy2RowPairC(y0, y1, u, v, s0, s1, 0, width / 2, 0);
}

void Yuy2RowsRoundUpC(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0, const uint8_t* s1,
                      int32_t width) {
  Yuy2RowPairC(y0, y1, u, v, s0, s1, 0, width / 2, 1);
}
