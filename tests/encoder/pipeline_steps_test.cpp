// The set-up checks that trace a number of their own and that no host call
// makes fail: the close of an open encoder before it is opened again, the
// pipeline's close, a frame allocator that refuses its configuration, and a
// system-memory surface that cannot be mapped. A test-only subclass drives
// the steps.
#include "alloc/d3d_frame_allocator.h"
#include "alloc/sysmem_frame_allocator.h"
#include "encoder/IntelKestrel.h"
#include "tests/support/fake_fixture.h"

namespace {

using fakemfx::Fn;

class PipelineProbe : public CIntelKestrel {
 public:
  PipelineProbe() : CIntelKestrel(0) {}
  using CIntelKestrel::allocatorParams;
  using CIntelKestrel::ClosePipeline;
  using CIntelKestrel::CreateAllocator;
  using CIntelKestrel::DeleteAllocator;
  using CIntelKestrel::frameAllocator;
  using CIntelKestrel::FreeSurfaces;
  using CIntelKestrel::ResetEncoder;
};

// System-memory frames that cannot be mapped.
class UnmappableFrames : public SysMemFrameAllocator {
 public:
  mfxStatus MapFrame(mfxMemId, mfxFrameData*) override { return MFX_ERR_LOCK_MEMORY; }
};

class PipelineStepsTest : public FakeEncoderTest {
 protected:
  // A running probe on 320 x 240 YUY2 with the test host attached.
  void Start(PipelineProbe* probe) {
    FrameFormat format = MakeFormat(KestrelInputFormatYUY2, kWidth, kHeight);
    ASSERT_EQ(probe->SetInputFormat(&format), S_OK);
    host.Attach(probe);
    ASSERT_EQ(probe->Start(), S_OK);
  }
};

// Start resets the encoder of a session it has just opened, whose close can
// only answer "not initialised"; a reset of an open encoder meets the close
// of the video API itself.
TEST_F(PipelineStepsTest, AFailedCloseStopsTheReset) {
  PipelineProbe probe;
  ASSERT_NO_FATAL_FAILURE(Start(&probe));
  fakemfx::Script(Fn::EncodeClose, {MFX_ERR_DEVICE_FAILED});
  trace.Take();
  EXPECT_EQ(probe.ResetEncoder(), MFX_ERR_DEVICE_FAILED);
  EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kResetEncoderClose}));
  EXPECT_EQ(probe.Stop(), S_OK);
  EXPECT_EQ(fakemfx::OpenSessions(), 0);
}

// The close answers what the video API said on the way; the pipeline is gone
// whatever it said.
TEST_F(PipelineStepsTest, TheCloseAnswersTheEncodersRefusal) {
  PipelineProbe probe;
  ASSERT_NO_FATAL_FAILURE(Start(&probe));
  fakemfx::Script(Fn::EncodeClose, {MFX_ERR_DEVICE_FAILED});
  EXPECT_EQ(probe.ClosePipeline(), MFX_ERR_DEVICE_FAILED);
  EXPECT_EQ(fakemfx::OpenSessions(), 0);
  EXPECT_EQ(probe.Stop(), S_OK);
  ASSERT_EQ(probe.Start(), S_OK);
  EXPECT_EQ(probe.ClosePipeline(), MFX_ERR_NONE);
  EXPECT_EQ(probe.ClosePipeline(), MFX_ERR_NONE) << "nothing left to close";
  EXPECT_EQ(probe.Stop(), S_OK);
}

TEST_F(PipelineStepsTest, ARefusedAllocatorConfigurationFailsItsCreation) {
  PipelineProbe probe;
  // Parameters of the other memory kind: the system-memory allocator refuses them.
  probe.allocatorParams = new D3DAllocatorParams();
  trace.Take();
  EXPECT_EQ(probe.CreateAllocator(), MFX_ERR_NOT_INITIALIZED);
  EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kAllocatorConfigure}));
  EXPECT_NE(probe.frameAllocator, nullptr) << "kept for DeleteAllocator";
  probe.DeleteAllocator();
  EXPECT_EQ(probe.frameAllocator, nullptr);
  EXPECT_EQ(probe.allocatorParams, nullptr);
}

TEST_F(PipelineStepsTest, ASystemSurfaceThatCannotBeMappedFailsTheReset) {
  PipelineProbe probe;
  ASSERT_NO_FATAL_FAILURE(Start(&probe));
  // The pool goes back to the allocator that made it; its successor maps nothing.
  probe.FreeSurfaces();
  delete probe.frameAllocator;
  probe.frameAllocator = new UnmappableFrames();
  ASSERT_EQ(probe.frameAllocator->Configure(nullptr), MFX_ERR_NONE);
  trace.Take();
  EXPECT_EQ(probe.ResetEncoder(), MFX_ERR_LOCK_MEMORY);
  EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kSurfacesLock, TracePoint::kResetAllocateSurfaces}));
  EXPECT_EQ(probe.Stop(), S_OK);
  EXPECT_EQ(fakemfx::OpenSessions(), 0);
}

}  // namespace
