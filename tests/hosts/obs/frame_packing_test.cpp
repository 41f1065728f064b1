// Packing OBS's NV12 planes, with their line strides, for EncodeFrame.
#include "hosts/obs/frame_packing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Feeds small synthetic NV12 planes to PackNv12 and checks each packed byte. One test packs rows
// with and without padding into a buffer sized by PackedFrameSize, the other passes strides or
// planes that must be refused. Luma and chroma samples carry their row in the high digit and their
// column in the low one, so a misplaced row or column shows in the value.
TEST(FramePacking, StridesWiderThanThePictureAreDropped) {
  const uint32_t width = 6, height = 4;
  // Pad 0 makes the stride equal the width; pad 10 gives 16-byte rows holding 6 samples.
  for (uint32_t pad : {0u, 10u}) {
    const uint32_t strides[2] = {width + pad, width + pad};
    // 0xEE is no sample value here (luma ends at 53, chroma at 0x95), so copied padding fails the
    // comparison.
    std::vector<uint8_t> y(strides[0] * height, 0xEE), uv(strides[1] * height / 2, 0xEE);
    for (uint32_t r = 0; r < height; ++r)
      for (uint32_t c = 0; c < width; ++c) y[r * strides[0] + c] = static_cast<uint8_t>(r * 16 + c);
    for (uint32_t r = 0; r < height / 2; ++r)
      for (uint32_t c = 0; c < width; ++c) uv[r * strides[1] + c] = static_cast<uint8_t>(0x80 + r * 16 + c);
    // The 0x11 fill reveals writes past the packed picture: 6 x 4 luma and 12 chroma bytes end at
    // index 35, and index 36 is checked below.
    std::vector<uint8_t> out(PackedFrameSize(width, height), 0x11);
    const uint8_t* planes[2] = {y.data(), uv.data()};
    ASSERT_TRUE(PackNv12(planes, strides, width, height, out.data()));
    for (uint32_t r = 0; r < height; ++r)
      for (uint32_t c = 0; c < width; ++c) EXPECT_EQ(out[r * width + c], r * 16 + c) << "pad " << pad;
    for (uint32_t r = 0; r < height / 2; ++r)
      for (uint32_t c = 0; c < width; ++c)
        EXPECT_EQ(out[width * height + r * width + c], 0x80 + r * 16 + c) << "pad " << pad;
    // The last quarter is not NV12's and stays as it was.
    EXPECT_EQ(out[width * height * 3 / 2], 0x11);
  }
}

TEST(FramePacking, RefusesWhatIsNoFrameOfThatSize) {
  std::vector<uint8_t> plane(64), out(PackedFrameSize(8, 8));
  const uint8_t* planes[2] = {plane.data(), plane.data()};
  const uint8_t* missing[2] = {plane.data(), nullptr};
  // Each bad stride pair has just one plane narrower than the 8-byte row, so both strides must be
  // tested.
  const uint32_t narrow[2] = {7, 8}, narrowUv[2] = {8, 6}, fine[2] = {8, 8};
  EXPECT_FALSE(PackNv12(planes, narrow, 8, 8, out.data()));
  EXPECT_FALSE(PackNv12(planes, narrowUv, 8, 8, out.data()));
  EXPECT_FALSE(PackNv12(missing, fine, 8, 8, out.data()));
  // A stride equal to the width is accepted, so the refusals above come from the one argument each
  // changed.
  EXPECT_TRUE(PackNv12(planes, fine, 8, 8, out.data()));
}

}  // namespace
