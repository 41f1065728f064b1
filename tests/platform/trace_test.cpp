// The trace points hosts read: each keeps its unit and number, and the
// default sink prints the line on standard output.
#include "platform/trace.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "tests/support/trace_capture.h"

namespace {

// Pins the text hosts match on and the switching of trace sinks. A table pairs trace points with
// the unit and number expected of them, and the first test sends each row through TraceError and
// compares the captured standard output with a line built from that row. The second test nests
// captures to follow which sink gets a point as they come and go. Sink and captured stdout are
// process-wide state, so each capture has to end before the next begins.
struct FixedPoint {
  TracePoint point;
  const char* unit;
  int number;
};

// Written out on purpose: a renumbered point would break hosts that match
// these lines.
const FixedPoint kFixedPoints[] = {
    {TracePoint::kOpenSessionInit, ".\\IntelKestrel", 255},
    {TracePoint::kOpenHardwareDevice, ".\\IntelKestrel", 256},
    {TracePoint::kOpenCreateAllocator, ".\\IntelKestrel", 261},
    {TracePoint::kOpenResetEncoder, ".\\IntelKestrel", 269},
    {TracePoint::kResetEncoderClose, ".\\IntelKestrel", 1310},
    {TracePoint::kResetAllocateSurfaces, ".\\IntelKestrel", 1317},
    {TracePoint::kResetEncoderInit, ".\\IntelKestrel", 1323},
    {TracePoint::kResetTaskPoolPrepare, ".\\IntelKestrel", 1327},
    {TracePoint::kSurfacesQueryIOSurf, ".\\IntelKestrel", 1139},
    {TracePoint::kSurfacesAlloc, ".\\IntelKestrel", 1159},
    {TracePoint::kSurfacesLock, ".\\IntelKestrel", 1178},
    {TracePoint::kAllocatorCreateDevice, ".\\IntelKestrel", 1195},
    {TracePoint::kAllocatorSetHandle, ".\\IntelKestrel", 1203},
    {TracePoint::kAllocatorSetFrameAllocator, ".\\IntelKestrel", 1231},
    {TracePoint::kAllocatorConfigure, ".\\IntelKestrel", 1249},
    {TracePoint::kEncodeNoFreeSurface, ".\\IntelKestrel", 402},
    {TracePoint::kGrowGetVideoParam, ".\\IntelKestrel", 1294},
    {TracePoint::kGrowBitstream, ".\\IntelKestrel", 1298},
    {TracePoint::kEncodeGrowBuffer, ".\\IntelKestrel", 485},
    {TracePoint::kFlushGrowBuffer, ".\\IntelKestrel", 312},
    {TracePoint::kRatesQuery, ".\\IntelKestrel", 1340},
    {TracePoint::kRatesReset, ".\\IntelKestrel", 1344},
    {TracePoint::kPoolSizeZero, ".\\task", 190},
    {TracePoint::kPoolBufferSizeZero, ".\\task", 191},
    {TracePoint::kPoolAllocBitstream, ".\\task", 211},
    {TracePoint::kPoolDeliverOldest, ".\\task", 432},
    {TracePoint::kPoolFrameGivenUp, ".\\task", 441},
    {TracePoint::kBitstreamCapacityZero, ".\\sample_utils", 118},
    {TracePoint::kBitstreamNotGrown, ".\\sample_utils", 136},
    {TracePoint::kAspectWidthZero, ".\\sample_utils", 406},
    {TracePoint::kAspectHeightZero, ".\\sample_utils", 407},
    {TracePoint::kCodedWidthZero, ".\\sample_utils", 408},
    {TracePoint::kCodedHeightZero, ".\\sample_utils", 409},
};

TEST(TraceTest, DefaultSinkPrintsEachPointsLineOnStandardOutput) {
  for (const FixedPoint& fixed : kFixedPoints) {
    // One capture per row ties a wrong line to its own point, and the loop still goes on to the
    // remaining rows.
    testing::internal::CaptureStdout();
    TraceError(fixed.point);
    // Text left in the stdio buffer must reach the redirected descriptor before the capture is
    // read back.
    fflush(stdout);
    // The match is exact, so stray output fails too. For kOpenSessionInit it wants two newlines,
    // "Return on error: .\IntelKestrel", a tab, 255 and a newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("\n\nReturn on error: ") + fixed.unit + "\t" + std::to_string(fixed.number) + "\n");
  }
}

TEST(TraceTest, SinkReceivesPointsAndHandsBackTheDefault) {
  {
    TraceCapture outer;
    {
      TraceCapture inner;
      TraceError(TracePoint::kSurfacesLock);
      TraceError(TracePoint::kPoolSizeZero);
      // Order counts here: points must come back as they were raised.
      EXPECT_EQ(inner.Take(), (TracePoints{TracePoint::kSurfacesLock, TracePoint::kPoolSizeZero}));
    }
    // The inner capture ended with its block, so this point must land in the outer one.
    TraceError(TracePoint::kBitstreamNotGrown);
    // Exactly one point also shows that the two raised under the inner capture never reached this
    // one.
    EXPECT_EQ(outer.Take(), TracePoints{TracePoint::kBitstreamNotGrown}) << "the inner sink was put back";
  }
  // Both captures are gone by now, so the printed line proves the default sink is back.
  testing::internal::CaptureStdout();
  TraceError(TracePoint::kResetEncoderClose);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\nReturn on error: .\\IntelKestrel\t1310\n");

  // A null sink is the default again.
  TraceCapture capture;
  SetTraceSink(nullptr);
  testing::internal::CaptureStdout();
  TraceError(TracePoint::kAllocatorConfigure);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\nReturn on error: .\\IntelKestrel\t1249\n");
  // The capture object is still alive but no longer the sink, so it must have seen nothing.
  EXPECT_EQ(capture.Take(), TracePoints{});
}

}  // namespace
