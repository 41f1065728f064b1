/*
 * Checks CopyNv12Planes by filling a tightly packed frame with random bytes, copying it into
 * larger pitched buffers and comparing each destination byte with either its source byte or the
 * fill value. A second test passes a zero width and a negative height and expects the destination
 * to stay as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "encoder/loaders/loaders.h"

namespace {

// The host buffer is exactly w x h x 3 / 2 bytes, so a read past the UV
// plane is a sanitizer error; the surface has guard bytes and pitch padding
// that must stay untouched.
TEST(CopyNv12Planes, PlacesPlanesAtPitchAndReadsUvAfterLuma) {
  constexpr uint8_t kFill = 0x5C;
  constexpr int32_t kGuard = 32;
  struct Case {
    int32_t width, height, pitch;
  };
  for (const Case c : {Case{16, 16, 64}, Case{1920, 1080, 2048}, Case{1366, 768, 1408}, Case{17, 9, 32},
                       Case{8, 8, 8}, Case{2, 1, 4}}) {
    const size_t lumaBytes = static_cast<size_t>(c.width) * c.height;
    // Chroma has height / 2 rows, rounded down: 17x9 gives 153 luma bytes plus 17 x 4 chroma
    // bytes, 221 in all.
    std::vector<uint8_t> frame(lumaBytes + static_cast<size_t>(c.width) * (c.height / 2));
    std::mt19937 random(c.width);
    for (auto& b : frame) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> y(kGuard * 2 + static_cast<size_t>(c.pitch) * c.height, kFill);
    std::vector<uint8_t> uv(kGuard * 2 + static_cast<size_t>(c.pitch) * (c.height / 2 + 1), kFill);

    CopyNv12Planes(y.data() + kGuard, uv.data() + kGuard, c.pitch, frame.data(), c.width, c.height);

    size_t wrong = 0;
    for (size_t i = 0; i < y.size(); ++i) {
      const int64_t at = static_cast<int64_t>(i) - kGuard;
      // Division truncates toward zero, so offset -1 in the leading guard would pass as row 0
      // without the sign test. The trailing guard fails the row test.
      const bool inside = at >= 0 && at / c.pitch < c.height && at % c.pitch < c.width;
      wrong += y[i] != (inside ? frame[(at / c.pitch) * c.width + at % c.pitch] : kFill);
    }
    for (size_t i = 0; i < uv.size(); ++i) {
      const int64_t at = static_cast<int64_t>(i) - kGuard;
      const bool inside = at >= 0 && at / c.pitch < c.height / 2 && at % c.pitch < c.width;
      wrong += uv[i] != (inside ? frame[lumaBytes + (at / c.pitch) * c.width + at % c.pitch] : kFill);
    }
    EXPECT_EQ(wrong, 0u) << c.width << "x" << c.height << " pitch " << c.pitch;
  }
}

TEST(CopyNv12Planes, EmptySizesCopyNothing) {
  const uint8_t frame[1] = {1};
  uint8_t y[4] = {9, 9, 9, 9}, uv[4] = {9, 9, 9, 9};
  CopyNv12Planes(y, uv, 4, frame, 0, 2);
  CopyNv12Planes(y, uv, 4, frame, 2, -1);
  // Four untouched 9s make 36; a copied source byte, 1, would lower the sum.
  EXPECT_EQ(y[0] + y[1] + uv[0] + uv[1], 36);
}

}  // namespace
