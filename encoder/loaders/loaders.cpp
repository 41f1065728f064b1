// Chooses the kernel for each call. The choice is made afresh every time (one
// test of a flag the compiler's run time keeps), so the library holds no
// state of its own for it.
#include "encoder/loaders/loaders.h"

#include "encoder/loaders/loaders_ref.h"
#include "encoder/loaders/yuy2_kernels.h"

bool CpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

void ConvertYuy2ToNv12(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, const uint8_t* source,
                       int32_t width, int32_t height, int32_t pitch) {
  // The vector kernels store U and V together; any other placement of the V
  // samples keeps to the plain form, which never writes between them.
  if (vPlane != uPlane + 1) {
    ConvertYuy2ToNv12Ref(yPlane, uPlane, vPlane, source, width, height, pitch);
    return;
  }
  const Yuy2Kernel kernel = CpuHasAvx2() ? Yuy2ToNv12FloorAvx2 : Yuy2ToNv12FloorSse2;
  kernel(yPlane, uPlane, source, width, height, pitch);
}

void ConvertYuy2ToNv12Blocks(uint8_t* yPlane, uint8_t* uPlane, uint8_t* /*vPlane*/, const uint8_t* source,
                             int32_t width, int32_t height, int32_t pitch) {
  const Yuy2Kernel kernel = CpuHasAvx2() ? Yuy2ToNv12RoundAvx2 : Yuy2ToNv12RoundSse2;
  kernel(yPlane, uPlane, source, width, height, pitch);
}
