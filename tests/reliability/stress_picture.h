// Host pictures that say which frame they are: a 4 x 4 grid of dark and
// bright cells spells a 16-bit number over a faint fixed texture, coarse
// enough to survive the lowest bit rate, so a decoded picture can be matched
// to the frame the host submitted whatever the coding order.
#ifndef KESTREL_TESTS_RELIABILITY_STRESS_PICTURE_H
#define KESTREL_TESTS_RELIABILITY_STRESS_PICTURE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "Kestrel.h"

namespace kestrel_test {

constexpr uint32_t kPictureIdMask = 0xFFFF;

class StressPicture {
 public:
  // Frames of `format` from now on (a YUY2 or NV12 picture of width x height
  // x 2 bytes, as the host interface has it).
  void Prepare(const FrameFormat& format);
  // The frame whose cells spell id & kPictureIdMask; valid until the next call.
  const uint8_t* Draw(uint32_t id);
  int32_t Bytes() const { return static_cast<int32_t>(frame.size()); }

 private:
  FrameFormat format = {};
  std::vector<uint8_t> dark, bright, frame;  // every cell 0, every cell 1, the drawn one
};

// The number a decoded luma plane spells.
uint32_t ReadPictureId(const uint8_t* luma, int width, int height, ptrdiff_t stride);

}  // namespace kestrel_test

#endif  // KESTREL_TESTS_RELIABILITY_STRESS_PICTURE_H
