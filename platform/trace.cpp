/*
 * Reports a failing check as a unit name and a number. TraceError passes the point to whichever
 * sink is current, and the default sink looks up the unit through TraceUnit and prints the line.
 * The current sink is one process-wide atomic pointer, which SetTraceSink swaps.
 */
#include "platform/trace.h"

#include <stdio.h>

#include <atomic>

const char kUnitIntelKestrel[] = ".\\IntelKestrel";
const char kUnitSampleUtils[] = ".\\sample_utils";
const char kUnitTask[] = ".\\task";
const char kUnitD3DFrameAllocator[] = ".\\d3d_frame_allocator";

const char* TraceUnit(TracePoint point) {
  // With no default label, a compiler that warns about unhandled enumerators can point out a new
  // TracePoint missing here; until listed, it reports as kUnitIntelKestrel.
  switch (point) {
    case TracePoint::kPoolSizeZero:
    case TracePoint::kPoolBufferSizeZero:
    case TracePoint::kPoolAllocBitstream:
    case TracePoint::kPoolDeliverOldest:
    case TracePoint::kPoolFrameGivenUp:
      return kUnitTask;
    case TracePoint::kBitstreamCapacityZero:
    case TracePoint::kBitstreamNotGrown:
    case TracePoint::kAspectWidthZero:
    case TracePoint::kAspectHeightZero:
    case TracePoint::kCodedWidthZero:
    case TracePoint::kCodedHeightZero:
      return kUnitSampleUtils;
    case TracePoint::kAllocatorProcessorSurfaces:
      return kUnitD3DFrameAllocator;
    case TracePoint::kOpenSessionInit:
    case TracePoint::kOpenHardwareDevice:
    case TracePoint::kOpenCreateAllocator:
    case TracePoint::kOpenResetEncoder:
    case TracePoint::kResetEncoderClose:
    case TracePoint::kResetAllocateSurfaces:
    case TracePoint::kResetEncoderInit:
    case TracePoint::kResetTaskPoolPrepare:
    case TracePoint::kSurfacesQueryIOSurf:
    case TracePoint::kSurfacesAlloc:
    case TracePoint::kSurfacesLock:
    case TracePoint::kAllocatorCreateDevice:
    case TracePoint::kAllocatorSetHandle:
    case TracePoint::kAllocatorSetFrameAllocator:
    case TracePoint::kAllocatorConfigure:
    case TracePoint::kEncodeNoFreeSurface:
    case TracePoint::kGrowGetVideoParam:
    case TracePoint::kGrowBitstream:
    case TracePoint::kEncodeGrowBuffer:
    case TracePoint::kFlushGrowBuffer:
    case TracePoint::kFormatDrainLost:
    case TracePoint::kCommitDrainLost:
    case TracePoint::kRatesQuery:
    case TracePoint::kRatesReset:
      break;
  }
  return kUnitIntelKestrel;
}

namespace {

void PrintLine(void*, TracePoint point) {
  // kPoolSizeZero, for example, prints two newlines, then "Return on error: .\task", a tab and
  // 190.
  printf("\n\nReturn on error: %s\t%d\n", TraceUnit(point), static_cast<int>(point));
}

const TraceSink kStandardOutput = {PrintLine, nullptr};
// Atomic so that a sink set while encoders run on other threads is seen
// whole; set before those threads start, it costs nothing.
std::atomic<const TraceSink*> currentSink{&kStandardOutput};

}  // namespace

const TraceSink* SetTraceSink(const TraceSink* sink) {
  // One atomic step swaps and fetches, so concurrent callers each get the sink they replaced. The
  // result is never null and can be passed back to restore it.
  return currentSink.exchange(sink ? sink : &kStandardOutput);
}

void TraceError(TracePoint point) {
  // Loaded once, so write and context come from the same sink even if another thread swaps it
  // meanwhile; the replaced sink may therefore still be running after SetTraceSink returns.
  const TraceSink* sink = currentSink.load(std::memory_order_acquire);
  sink->write(sink->context, point);
}
