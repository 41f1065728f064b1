/*
 * Copies a gapless NV12 picture into planes whose rows lie pitch bytes apart, one row at a time,
 * so bytes past width stay untouched.
 */
#include <cstddef>
#include <cstring>

#include "encoder/loaders/loaders.h"

namespace {

void CopyRows(uint8_t* destination, int32_t pitch, const uint8_t* source, int32_t width, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r) {
    std::memcpy(destination + static_cast<ptrdiff_t>(r) * pitch, source + static_cast<ptrdiff_t>(r) * width,
                static_cast<size_t>(width));
  }
}

}  // namespace

void CopyNv12Planes(uint8_t* yOrigin, uint8_t* uvOrigin, int32_t pitch, const uint8_t* frame, int32_t width,
                    int32_t height) {
  if (width <= 0 || height <= 0) return;
  CopyRows(yOrigin, pitch, frame, width, height);
  // At 640 x 480 chroma starts at byte 307200 and has 240 rows.
  CopyRows(uvOrigin, pitch, frame + static_cast<ptrdiff_t>(width) * height, width, height / 2);
}
