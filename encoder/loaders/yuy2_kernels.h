// The vector kernels behind the YUY2 loaders, one per instruction set and
// chroma rounding. All share one contract: any size, U and V interleaved from
// uv, the bytes of ConvertYuy2ToNv12Ref (Floor) or ConvertYuy2ToNv12BlocksRef
// (Round). Exposed so that tests check each against its reference.
#ifndef KESTREL_ENCODER_LOADERS_YUY2_KERNELS_H
#define KESTREL_ENCODER_LOADERS_YUY2_KERNELS_H

#include <cstdint>

using Yuy2Kernel = void (*)(uint8_t* y, uint8_t* uv, const uint8_t* source, int32_t width, int32_t height,
                            int32_t pitch);

void Yuy2ToNv12FloorSse2(uint8_t* y, uint8_t* uv, const uint8_t* source, int32_t width, int32_t height,
                         int32_t pitch);
void Yuy2ToNv12RoundSse2(uint8_t* y, uint8_t* uv, const uint8_t* source, int32_t width, int32_t height,
                         int32_t pitch);
void Yuy2ToNv12FloorAvx2(uint8_t* y, uint8_t* uv, const uint8_t* source, int32_t width, int32_t height,
                         int32_t pitch);
void Yuy2ToNv12RoundAvx2(uint8_t* y, uint8_t* uv, const uint8_t* source, int32_t width, int32_t height,
                         int32_t pitch);

// Whether the CPU and the operating system run AVX2 code.
bool CpuHasAvx2();

#endif  // KESTREL_ENCODER_LOADERS_YUY2_KERNELS_H
