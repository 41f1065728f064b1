// Dropping the NAL units no decoder needs from a frame too large for the
// host's buffer: start codes of both lengths, units at either end, bytes
// before the first start code, and what stays untouched.
#include "encoder/nal_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes its input by value because DropNalUnits edits the buffer in place. The returned length
// then trims the leftover tail, so the result can be compared as a whole.
Bytes Drop(Bytes bytes, int nalType) {
  bytes.resize(DropNalUnits(bytes.data(), static_cast<uint32_t>(bytes.size()), nalType));
  return bytes;
}

TEST(NalFilter, DropsEveryUnitOfTheTypeWithItsStartCode) {
  const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0x80};
  const Bytes slice = {0, 0, 1, 0x65, 0x88, 0x00, 0x00, 0x03, 0x01};  // emulation prevention inside
  const Bytes filler = {0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0x80};
  const Bytes sei = {0, 0, 1, 0x06, 0x05, 0x01, 0x80};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // The unit type is the low five bits of the byte after the start code: 0x67 is 7, 0x65 is 5,
  // 0x0C is 12 and 0x06 is 6. A bare start code has no such byte and is kept.
  const struct {
    Bytes in;
    int type;
    Bytes out;
  } cases[] = {
      {join({sps, slice, filler}), 12, join({sps, slice})},
      {join({filler, sps, filler, slice, filler}), 12, join({sps, slice})},
      {join({filler, filler}), 12, {}},
      {join({sps, sei, slice}), 6, join({sps, slice})},
      {join({sps, sei, slice}), 12, join({sps, sei, slice})},
      {join({{'K', 'F', 'R', 'M'}, filler}), 12, {'K', 'F', 'R', 'M'}},
      {{1, 2, 3}, 12, {1, 2, 3}},
      {{}, 12, {}},
      {{0, 0, 1}, 12, {0, 0, 1}},
      {{0, 0, 1, 0x0C}, 12, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Drop(c.in, c.type), c.out);
  }
}

TEST(NalFilter, FitsFillerFirstThenSeiAndNeverThePicture) {
  // The SEI takes 7 bytes, the slice 6 and the filler 8, 21 in all. Without the filler 13 remain,
  // and without the SEI as well 6, which are the limits tried below.
  Bytes frame = {0, 0, 0, 1, 0x06, 0x05, 0x80, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0x80};
  const uint32_t length = static_cast<uint32_t>(frame.size());
  Bytes copy = frame;
  EXPECT_EQ(FitNalUnits(copy.data(), length, length), length) << "a frame that fits is left alone";
  EXPECT_EQ(copy, frame);
  // The previous call may have moved bytes within the buffer, so each limit starts from a fresh
  // copy.
  copy = frame;
  EXPECT_EQ(FitNalUnits(copy.data(), length, 13), 13u) << "the filler alone goes";
  EXPECT_EQ(Bytes(copy.begin(), copy.begin() + 13), Bytes(frame.begin(), frame.begin() + 13));
  copy = frame;
  EXPECT_EQ(FitNalUnits(copy.data(), length, 6), 6u) << "the SEI goes too";
  EXPECT_EQ(Bytes(copy.begin(), copy.begin() + 6), (Bytes{0, 0, 1, 0x65, 0x88, 0x84}));
  copy = frame;
  // The returned length can exceed the limit, so a caller has to compare the two before copying.
  EXPECT_EQ(FitNalUnits(copy.data(), length, 5), 6u) << "the picture stays, larger than the limit";
}

}  // namespace
