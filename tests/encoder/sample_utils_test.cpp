/*
 * Checks the sample aspect ratio calculation and the life of a bitstream buffer as it is
 * allocated, grown and freed. The ratio tests are direct calls on tables of inputs. The buffer
 * tests share a fixture that owns one bitstream and frees it after each test, whatever state the
 * test left it in. Refusals are checked by status and often by trace point as well; taking the
 * trace also empties it, so each check sees what was traced since the last one. Failed allocations
 * are forced through a helper.
 */
#include "encoder/sample_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/support/alloc_failure.h"
#include "tests/support/trace_capture.h"

namespace {

struct AspectCase {
  mfxU32 aspectWidth, aspectHeight, codedWidth, codedHeight;
  mfxU16 width, height;
};

// The result is (aspect width x coded height):(aspect height x coded width), with known shapes put
// in lowest terms first: 720x480 counts as 3:2, so 16:9 gives (16 x 2):(9 x 3) = 32:27. A display
// ratio outside the known ones gives the quotient times 1000 over 1000, truncated: 2:1 on 720x576
// is 1.6, so 1600:1000. An unknown coded shape is used as it stands, and products past 16 bits
// keep their low 16 bits.
TEST(ComputeAspectRatioTest, Examples) {
  const AspectCase cases[] = {
      {4, 3, 720, 480, 8, 9},
      {16, 9, 720, 480, 32, 27},
      {16, 9, 1920, 1088, 272, 270},
      {4, 3, 320, 240, 12, 12},  // not reduced further
      {16, 9, 720, 576, 64, 45},
      {8, 6, 720, 480, 8, 9},  // 4:3 by cross-multiplication
      {221, 100, 1920, 1080, 1989, 1600},
      {1, 1, 720, 480, 2, 3},
      {5, 4, 1280, 1024, 1000, 1000},  // last row
      {2, 1, 720, 576, 1600, 1000},
      {7, 5, 720, 480, 933, 1000},  // 14/15 truncated
      {4, 3, 1, 20000, 14464, 3},   // 80000 modulo 65536
      {16, 9, 1, 5000, 14464, 9},   // 80000 modulo 65536
  };
  for (const AspectCase& c : cases) {
    mfxU16 width = 0, height = 0;
    EXPECT_EQ(MFX_ERR_NONE, ComputeAspectRatio(c.aspectWidth, c.aspectHeight, c.codedWidth, c.codedHeight,
                                               &width, &height));
    EXPECT_EQ(c.width, width) << c.aspectWidth << ":" << c.aspectHeight << " " << c.codedWidth << "x"
                              << c.codedHeight;
    EXPECT_EQ(c.height, height) << c.aspectWidth << ":" << c.aspectHeight << " " << c.codedWidth << "x"
                                << c.codedHeight;
  }
}

TEST(ComputeAspectRatioTest, ExtremeLastRowStaysDefined) {
  // Products that would wrap in 32 bits and quotients far above 16 bits.
  mfxU16 width = 0, height = 0;
  // Only the height is checked, because the quotient is far too large for the 16-bit width.
  EXPECT_EQ(MFX_ERR_NONE, ComputeAspectRatio(0xFFFFFFFF, 1, 1, 0xFFFFFFFF, &width, &height));
  EXPECT_EQ(1000, height);
  // The divisor is 65536 x 65536 = 2^32, which would wrap to 0 in 32 bits and end in a division by
  // zero.
  EXPECT_EQ(MFX_ERR_NONE, ComputeAspectRatio(1, 0x10000, 0x10000, 1, &width, &height));
  EXPECT_EQ(0, width);  // 1/2^32 x 1000 truncates to 0
  EXPECT_EQ(1000, height);
}

TEST(ComputeAspectRatioTest, ZeroInputIsRefusedWithItsTraceAndWritesNothing) {
  const mfxU32 inputs[4][4] = {{0, 3, 720, 480}, {4, 0, 720, 480}, {4, 3, 0, 480}, {4, 3, 720, 0}};
  const TracePoint traces[4] = {TracePoint::kAspectWidthZero, TracePoint::kAspectHeightZero,
                                TracePoint::kCodedWidthZero, TracePoint::kCodedHeightZero};
  TraceCapture trace;
  for (int i = 0; i < 4; ++i) {
    // 11 and 22 are markers: a refusal must leave the caller's previous values in place.
    mfxU16 width = 11, height = 22;
    EXPECT_EQ(MFX_ERR_UNDEFINED_BEHAVIOR,
              ComputeAspectRatio(inputs[i][0], inputs[i][1], inputs[i][2], inputs[i][3], &width, &height));
    EXPECT_EQ(TracePoints{traces[i]}, trace.Take());
    EXPECT_EQ(11, width);
    EXPECT_EQ(22, height);
  }
  mfxU16 width = 0;
  EXPECT_EQ(MFX_ERR_UNDEFINED_BEHAVIOR, ComputeAspectRatio(0, 0, 0, 0, &width, &width));
  EXPECT_EQ(TracePoints{TracePoint::kAspectWidthZero}, trace.Take()) << "first zero only";
}

// The aspect width of 0 in the first call would be traced if it were looked at. The empty trace
// shows that the output pointers are checked before it.
TEST(ComputeAspectRatioTest, NullOutputIsRefusedFirst) {
  mfxU16 value = 0;
  TraceCapture trace;
  EXPECT_EQ(MFX_ERR_NULL_PTR, ComputeAspectRatio(0, 3, 720, 480, nullptr, &value));
  EXPECT_EQ(MFX_ERR_NULL_PTR, ComputeAspectRatio(4, 3, 720, 480, &value, nullptr));
  EXPECT_EQ(TracePoints{}, trace.Take());
}

class BitstreamTest : public testing::Test {
 protected:
  void TearDown() override { FreeBitstreamData(&bs); }
  // Places a payload without its terminating zero. The buffer must already hold offset + length
  // bytes, since nothing is checked here.
  void Fill(mfxU32 offset, const char* payload) {
    bs.DataOffset = offset;
    bs.DataLength = static_cast<mfxU32>(strlen(payload));
    memcpy(bs.Data + offset, payload, bs.DataLength);
  }
  TraceCapture trace;
  mfxBitstream bs = {};
};

// Allocation sets Data and MaxLength only. A caller that reuses the structure has to reset the
// offset and length itself.
TEST_F(BitstreamTest, AllocSetsCapacityAndKeepsTheOffsets) {
  bs.DataOffset = 3;
  bs.DataLength = 5;
  ASSERT_EQ(MFX_ERR_NONE, AllocBitstreamData(&bs, 64));
  ASSERT_NE(nullptr, bs.Data);
  EXPECT_EQ(64u, bs.MaxLength);
  EXPECT_EQ(3u, bs.DataOffset);
  EXPECT_EQ(5u, bs.DataLength);
  // A second allocation replaces the buffer (the leak checker sees the old one go).
  ASSERT_EQ(MFX_ERR_NONE, AllocBitstreamData(&bs, 128));
  EXPECT_EQ(128u, bs.MaxLength);
  // Touches the last byte, so a memory checker would report a buffer shorter than MaxLength
  // claims.
  bs.Data[127] = 1;
}

TEST_F(BitstreamTest, AllocRefusals) {
  EXPECT_EQ(MFX_ERR_NULL_PTR, AllocBitstreamData(nullptr, 64));
  trace.Take();
  EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, AllocBitstreamData(&bs, 0));
  EXPECT_EQ(TracePoints{TracePoint::kBitstreamCapacityZero}, trace.Take());
  EXPECT_EQ(nullptr, bs.Data);

  ASSERT_EQ(MFX_ERR_NONE, AllocBitstreamData(&bs, 64));
  // The helper makes the first allocation inside the call fail. The old buffer has already been
  // released by then, so Data must be null; growing works the other way round and keeps the old
  // buffer on failure.
  EXPECT_EQ(MFX_ERR_MEMORY_ALLOC, allocfail::WithFailureAt(0, [&] { return AllocBitstreamData(&bs, 256); }));
  EXPECT_EQ(nullptr, bs.Data) << "the old buffer is gone, never dangling";
}

// The payload fills bytes 10 to 15, right up to the end of the buffer. Growing by a single byte is
// enough to move it to the front, which turns the unused space before it into room at the end.
TEST_F(BitstreamTest, GrowMovesThePayloadToOffsetZero) {
  ASSERT_EQ(MFX_ERR_NONE, AllocBitstreamData(&bs, 16));
  Fill(10, "abcdef");
  ASSERT_EQ(MFX_ERR_NONE, GrowBitstreamData(&bs, 17));
  EXPECT_EQ(17u, bs.MaxLength);
  EXPECT_EQ(0u, bs.DataOffset);
  EXPECT_EQ(6u, bs.DataLength);
  EXPECT_EQ(0, memcmp(bs.Data, "abcdef", 6));

  bs.DataLength = 0;  // an empty payload grows too
  ASSERT_EQ(MFX_ERR_NONE, GrowBitstreamData(&bs, 1000));
  EXPECT_EQ(1000u, bs.MaxLength);
}

TEST_F(BitstreamTest, GrowRefusalsLeaveTheBufferAlone) {
  EXPECT_EQ(MFX_ERR_NULL_PTR, GrowBitstreamData(nullptr, 64));
  ASSERT_EQ(MFX_ERR_NONE, AllocBitstreamData(&bs, 16));
  Fill(4, "payload");
  mfxU8* const data = bs.Data;
  // The new capacity must be strictly larger: 16 equals the current size and is refused just like
  // 15 and 0.
  for (mfxU32 capacity : {16u, 15u, 0u}) {
    trace.Take();
    EXPECT_EQ(MFX_ERR_UNSUPPORTED, GrowBitstreamData(&bs, capacity));
    EXPECT_EQ(TracePoints{TracePoint::kBitstreamNotGrown}, trace.Take());
  }
  EXPECT_EQ(MFX_ERR_MEMORY_ALLOC, allocfail::WithFailureAt(0, [&] { return GrowBitstreamData(&bs, 64); }));
  EXPECT_EQ(data, bs.Data);
  EXPECT_EQ(16u, bs.MaxLength);
  EXPECT_EQ(4u, bs.DataOffset);
  EXPECT_EQ(0, memcmp(bs.Data + 4, "payload", 7));

  // A payload reaching past the buffer is never copied from.
  bs.DataOffset = 12;
  // Offset 12 plus the 7 bytes of payload ends at 19, past the 16 bytes allocated.
  EXPECT_EQ(MFX_ERR_UNDEFINED_BEHAVIOR, GrowBitstreamData(&bs, 64));
  EXPECT_EQ(data, bs.Data);
}

TEST_F(BitstreamTest, FreeClearsDataOnly) {
  FreeBitstreamData(nullptr);
  FreeBitstreamData(&bs);  // no buffer yet
  ASSERT_EQ(MFX_ERR_NONE, AllocBitstreamData(&bs, 32));
  bs.DataLength = 7;
  FreeBitstreamData(&bs);
  EXPECT_EQ(nullptr, bs.Data);
  // MaxLength still says 32 although the buffer is gone, so only Data tells whether there is one.
  EXPECT_EQ(32u, bs.MaxLength);
  EXPECT_EQ(7u, bs.DataLength);
  FreeBitstreamData(&bs);
}

}  // namespace
