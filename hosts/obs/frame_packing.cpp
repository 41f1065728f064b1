/*
 * Packs a strided NV12 picture row by row into one buffer without gaps, so the UV rows begin right
 * where the Y rows end.
 */
#include "hosts/obs/frame_packing.h"

#include <string.h>

size_t PackedFrameSize(uint32_t width, uint32_t height) {
  return static_cast<size_t>(width) * height * 2;
}

bool PackNv12(const uint8_t* const planes[2], const uint32_t strides[2], uint32_t width, uint32_t height,
              uint8_t* out) {
  // The UV plane has a pair of bytes per two columns: an odd width rounds up.
  const size_t uvRow = (static_cast<size_t>(width) + 1) / 2 * 2;
  if (!planes[0] || !planes[1] || strides[0] < width || strides[1] < uvRow) return false;
  uint8_t* y = out;
  for (uint32_t row = 0; row < height; ++row)
    memcpy(y + row * static_cast<size_t>(width), planes[0] + row * static_cast<size_t>(strides[0]), width);
  // At 1920x1080 UV starts at byte 2073600 and fills 540 rows of 1920; the buffer's last quarter
  // stays as it was.
  uint8_t* uv = out + static_cast<size_t>(width) * height;
  for (uint32_t row = 0; row < (height + 1) / 2; ++row)
    memcpy(uv + row * uvRow, planes[1] + row * static_cast<size_t>(strides[1]), uvRow);
  return true;
}
