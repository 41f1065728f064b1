// Sixteen pixels of a YUY2 row pair in 128-bit vectors. Internal linkage so
// the AVX2 unit can include it without sharing code with the SSE2 unit.
#ifndef KESTREL_ENCODER_LOADERS_YUY2_STEP_SSE2_H
#define KESTREL_ENCODER_LOADERS_YUY2_STEP_SSE2_H

#include <emmintrin.h>
#include <stdint.h>

// s0 and s1 hold 32 bytes each at any alignment; writes 16 bytes at y0, y1
// and uv. Luma is the even bytes (masked, then packed with unsigned
// saturation, which cannot clip a masked byte); chroma the odd bytes.
template <bool kRoundUp>
static inline void Yuy2Step16(uint8_t* y0, uint8_t* y1, uint8_t* uv, const uint8_t* s0, const uint8_t* s1) {
  const __m128i lumaMask = _mm_set1_epi16(0x00FF);
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0));
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 16));
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1));
  const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y0),
                   _mm_packus_epi16(_mm_and_si128(a0, lumaMask), _mm_and_si128(a1, lumaMask)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y1),
                   _mm_packus_epi16(_mm_and_si128(b0, lumaMask), _mm_and_si128(b1, lumaMask)));
  __m128i c0;
  __m128i c1;
  if (kRoundUp) {
    // The rounding average of whole vectors also averages luma; the shift
    // keeps only the chroma byte of each pair.
    c0 = _mm_srli_epi16(_mm_avg_epu8(a0, b0), 8);
    c1 = _mm_srli_epi16(_mm_avg_epu8(a1, b1), 8);
  } else {
    // Floor average in 16-bit lanes, where a + b cannot overflow.
    c0 = _mm_srli_epi16(_mm_add_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(b0, 8)), 1);
    c1 = _mm_srli_epi16(_mm_add_epi16(_mm_srli_epi16(a1, 8), _mm_srli_epi16(b1, 8)), 1);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), _mm_packus_epi16(c0, c1));
}

#endif  // KESTREL_ENCODER_LOADERS_YUY2_STEP_SSE2_H
