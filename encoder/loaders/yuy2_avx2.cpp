// Compiled with -mavx2 and run only when DetectedCpuLevel() says kAvx2. It
// includes no header with inline functions of external linkage, so no AVX2
// copy of them can be picked by the linker for code that runs on older CPUs.
#include <immintrin.h>

#include "encoder/loaders/yuy2_row_c.h"
#include "encoder/loaders/yuy2_rows.h"
#include "encoder/loaders/yuy2_step_sse2.h"

namespace {

// 32 pixels of a row pair; as Yuy2Step16 with 256-bit vectors. The packs work
// within 128-bit lanes, so each packed result is put back in pixel order.
template <bool kRoundUp>
inline void Step32(uint8_t* y0, uint8_t* y1, uint8_t* uv, const uint8_t* s0, const uint8_t* s1) {
  const __m256i lumaMask = _mm256_set1_epi16(0x00FF);
  const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0));
  const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 32));
  const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1));
  const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 32));
  const __m256i l0 = _mm256_packus_epi16(_mm256_and_si256(a0, lumaMask), _mm256_and_si256(a1, lumaMask));
  const __m256i l1 = _mm256_packus_epi16(_mm256_and_si256(b0, lumaMask), _mm256_and_si256(b1, lumaMask));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0), _mm256_permute4x64_epi64(l0, 0xD8));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1), _mm256_permute4x64_epi64(l1, 0xD8));
  __m256i c0;
  __m256i c1;
  if (kRoundUp) {
    c0 = _mm256_srli_epi16(_mm256_avg_epu8(a0, b0), 8);
    c1 = _mm256_srli_epi16(_mm256_avg_epu8(a1, b1), 8);
  } else {
    c0 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_srli_epi16(a0, 8), _mm256_srli_epi16(b0, 8)), 1);
    c1 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_srli_epi16(a1, 8), _mm256_srli_epi16(b1, 8)), 1);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv),
                      _mm256_permute4x64_epi64(_mm256_packus_epi16(c0, c1), 0xD8));
}

template <bool kRoundUp>
void Rows(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0, const uint8_t* s1,
          int32_t width) {
  const int32_t pairs = width / 2;
  const int32_t pixels = pairs * 2;
  int32_t x = 0;
  for (; x + 32 <= pixels; x += 32) Step32<kRoundUp>(y0 + x, y1 + x, u + x, s0 + 2 * x, s1 + 2 * x);
  if (x + 16 <= pixels) {
    Yuy2Step16<kRoundUp>(y0 + x, y1 + x, u + x, s0 + 2 * x, s1 + 2 * x);
    x += 16;
  }
  Yuy2RowPairC(y0, y1, u, v, s0, s1, x / 2, pairs, kRoundUp ? 1 : 0);
}

}  // namespace

void Yuy2RowsFloorAvx2(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0, const uint8_t* s1,
                       int32_t width) {
  Rows<false>(y0, y1, u, v, s0, s1, width);
}

void Yuy2RowsRoundUpAvx2(uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const uint8_t* s0,
                         const uint8_t* s1, int32_t width) {
  Rows<true>(y0, y1, u, v, s0, s1, width);
}
