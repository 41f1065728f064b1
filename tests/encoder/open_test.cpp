// Opening a pipeline that fails at each step, in system and video memory:
// the status and trace of each step, the broken running state it leaves, and
// that closing releases every session and Direct3D reference.
#include "tests/support/fake_fixture.h"

namespace {

using d3dstandin::Call;
using fakemfx::Fn;

struct OpenFailure {
  const char* name;
  int32_t ioPattern;
  void (*arrange)();
  mfxStatus expected;  // MFX_ERR_NONE: any negative status
  TracePoints traces;  // the encoder's own, last
};

class OpenFailureTest : public FakeEncoderTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureTest, ReportsTheStepAndReleasesOnStop) {
  const OpenFailure& c = GetParam();
  encoder = CreateKestrel(0, 0);
  ASSERT_NE(encoder, nullptr);
  FrameFormat format = MakeFormat(KestrelInputFormatYUY2, kWidth, kHeight);
  ASSERT_EQ(encoder->SetInputFormat(&format), S_OK);
  ASSERT_EQ(encoder->SetProperty(&H264PropIOPattern, &c.ioPattern), S_OK);
  ASSERT_EQ(encoder->CommitProperties(), S_OK);
  host.Attach(encoder);

  c.arrange();
  trace.Take();
  const HRESULT started = encoder->Start();
  const TracePoints traced = trace.Take();
  if (c.expected != MFX_ERR_NONE) {
    EXPECT_EQ(started, c.expected);
  } else {
    EXPECT_LT(started, 0);
  }
  // The encoder's own lines close the trace (the allocator may add its own
  // before them).
  ASSERT_GE(traced.size(), c.traces.size()) << testing::PrintToString(traced);
  EXPECT_EQ(TracePoints(traced.end() - c.traces.size(), traced.end()), c.traces);

  // Running but broken: frames are refused, nothing crashes, Start is a no-op.
  d3dstandin::Reset();
  EXPECT_EQ(encoder->Start(), S_OK);
  frame = MakeFrame(KestrelInputFormatYUY2, kWidth, kHeight, 0);
  const HRESULT refused = Encode(0, 0);
  EXPECT_TRUE(refused == KESTREL_ERR_NOT_INITIALIZED || refused == KESTREL_NOT_DONE) << refused;
  EXPECT_EQ(encoder->Flush(), KESTREL_NOT_DONE);
  EXPECT_TRUE(host.outputs.empty());

  EXPECT_EQ(encoder->Stop(), S_OK);
  EXPECT_EQ(fakemfx::OpenSessions(), 0);
  EXPECT_EQ(d3dstandin::LiveObjects(), liveAtStart);

  // The same object opens cleanly afterwards.
  ASSERT_EQ(encoder->Start(), S_OK);
  ASSERT_EQ(Encode(1, 1), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{1}));
}

const int32_t kSystem = H264IOPatternSystemMemory;
const int32_t kVideo = H264IOPatternVideoMemory;

// Before Start's own calls the trial initialisation of the parameters runs
// once more (MFXInit, Init, Close of a throw-away encoder), so scripts for
// those functions let the trial's call pass first.
INSTANTIATE_TEST_SUITE_P(
    Steps, OpenFailureTest,
    ::testing::Values(
        OpenFailure{"SessionInit",
                    kSystem,
                    [] { fakemfx::Script(Fn::Init, {MFX_ERR_UNSUPPORTED}); },
                    MFX_ERR_UNSUPPORTED,
                    {TracePoint::kOpenSessionInit}},
        OpenFailure{"QueryIOSurf",
                    kSystem,
                    [] { fakemfx::Script(Fn::EncodeQueryIOSurf, {MFX_ERR_INVALID_VIDEO_PARAM}); },
                    MFX_ERR_INVALID_VIDEO_PARAM,
                    {TracePoint::kSurfacesQueryIOSurf, TracePoint::kResetAllocateSurfaces,
                     TracePoint::kOpenResetEncoder}},
        OpenFailure{"EncoderInit",
                    kSystem,
                    [] {
                      fakemfx::Script(Fn::EncodeInit, {MFX_ERR_NONE, MFX_ERR_INVALID_VIDEO_PARAM});
                    },
                    MFX_ERR_INVALID_VIDEO_PARAM,
                    {TracePoint::kResetEncoderInit, TracePoint::kOpenResetEncoder}},
        OpenFailure{"Direct3DCreate9",
                    kVideo,
                    [] { d3dstandin::FailCall(Call::Direct3DCreate9); },
                    MFX_ERR_NULL_PTR,
                    {TracePoint::kAllocatorCreateDevice, TracePoint::kOpenCreateAllocator}},
        OpenFailure{"CreateDevice",
                    kVideo,
                    [] { d3dstandin::FailCall(Call::CreateDevice); },
                    MFX_ERR_NULL_PTR,
                    {TracePoint::kAllocatorCreateDevice, TracePoint::kOpenCreateAllocator}},
        OpenFailure{"CreateDeviceManager",
                    kVideo,
                    [] { d3dstandin::FailCall(Call::CreateManager); },
                    MFX_ERR_NULL_PTR,
                    {TracePoint::kAllocatorCreateDevice, TracePoint::kOpenCreateAllocator}},
        OpenFailure{"ResetDevice",
                    kVideo,
                    [] { d3dstandin::FailCall(Call::ResetDevice); },
                    MFX_ERR_UNDEFINED_BEHAVIOR,
                    {TracePoint::kAllocatorCreateDevice, TracePoint::kOpenCreateAllocator}},
        OpenFailure{"SetHandle",
                    kVideo,
                    [] { fakemfx::Script(Fn::SetHandle, {MFX_ERR_UNDEFINED_BEHAVIOR}); },
                    MFX_ERR_UNDEFINED_BEHAVIOR,
                    {TracePoint::kAllocatorSetHandle, TracePoint::kOpenCreateAllocator}},
        OpenFailure{"SetFrameAllocator",
                    kVideo,
                    [] { fakemfx::Script(Fn::SetFrameAllocator, {MFX_ERR_INVALID_HANDLE}); },
                    MFX_ERR_INVALID_HANDLE,
                    {TracePoint::kAllocatorSetFrameAllocator, TracePoint::kOpenCreateAllocator}},
        OpenFailure{
            "SurfaceAllocation",
            kVideo,
            [] { d3dstandin::FailCall(Call::CreateSurface); },
            MFX_ERR_NONE,
            {TracePoint::kSurfacesAlloc, TracePoint::kResetAllocateSurfaces, TracePoint::kOpenResetEncoder}},
        OpenFailure{
            "DeviceHandle",
            kVideo,
            [] { d3dstandin::FailCall(Call::OpenDeviceHandle); },
            MFX_ERR_NONE,
            {TracePoint::kSurfacesAlloc, TracePoint::kResetAllocateSurfaces, TracePoint::kOpenResetEncoder}},
        OpenFailure{
            "VideoService",
            kVideo,
            [] { d3dstandin::FailCall(Call::GetVideoService); },
            MFX_ERR_NONE,
            {TracePoint::kSurfacesAlloc, TracePoint::kResetAllocateSurfaces, TracePoint::kOpenResetEncoder}}),
    [](const ::testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.name); });

using VideoMemoryTest = FakeEncoderTest;

TEST_F(VideoMemoryTest, SurfacesAreMappedOnlyAroundEachLoad) {
  StartEncoder(H264IOPatternVideoMemory);
  EXPECT_EQ(fakemfx::LastHandleType(), MFX_HANDLE_DIRECT3D_DEVICE_MANAGER9);
  EXPECT_NE(fakemfx::LastAllocator(), nullptr);
  EXPECT_EQ(d3dstandin::LiveSurfaces(), 6u) << "4 tasks + 3 suggested - 1";
  const d3dstandin::DeviceRequest device = d3dstandin::LastDeviceRequest();
  EXPECT_EQ(device.behaviorFlags, DWORD(0x26));
  EXPECT_EQ(device.present.Flags, DWORD(D3DPRESENTFLAG_VIDEO));
  EXPECT_EQ(device.present.Windowed, TRUE);
  EXPECT_EQ(device.focusWindow, d3dstandin::DesktopWindow());
  EXPECT_EQ(d3dstandin::LastSdkVersion(), 32u);

  const unsigned locksBefore = d3dstandin::Calls(Call::LockRect);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Encode(i, i), S_OK);
    EXPECT_EQ(d3dstandin::LockedSurfaces(), 0u);
  }
  EXPECT_EQ(d3dstandin::Calls(Call::LockRect) - locksBefore, 5u);
  EXPECT_EQ(d3dstandin::Calls(Call::UnlockRect), d3dstandin::Calls(Call::LockRect));
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(encoder->Stop(), S_OK);
  EXPECT_EQ(d3dstandin::LiveObjects(), liveAtStart);
}

TEST_F(VideoMemoryTest, FailedMapSkipsTheFrame) {
  StartEncoder(H264IOPatternVideoMemory);
  ASSERT_EQ(Encode(0, 0), S_OK);
  const size_t encodes = fakemfx::EncodeLog().size();
  d3dstandin::FailCall(Call::LockRect);
  EXPECT_EQ(Encode(1, 1), KESTREL_NOT_DONE);
  EXPECT_EQ(fakemfx::EncodeLog().size(), encodes) << "a frame that was never loaded reached the encoder";
  d3dstandin::Reset();
  ASSERT_EQ(Encode(2, 2), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{0, 2}));
}

TEST_F(VideoMemoryTest, SoftwareImplementationStillGetsTheDevice) {
  int32_t software = H264ImplementSoftware;
  encoder = CreateKestrel(0, 0);
  ASSERT_NE(encoder, nullptr);
  ASSERT_EQ(encoder->SetProperty(&H264PropImplement, &software), S_OK);
  int32_t video = H264IOPatternVideoMemory;
  ASSERT_EQ(encoder->SetProperty(&H264PropIOPattern, &video), S_OK);
  FrameFormat format = MakeFormat(KestrelInputFormatYUY2, kWidth, kHeight);
  ASSERT_EQ(encoder->SetInputFormat(&format), S_OK);
  host.Attach(encoder);
  ASSERT_EQ(encoder->Start(), S_OK);
  EXPECT_EQ(fakemfx::LastHandleType(), MFX_HANDLE_DIRECT3D_DEVICE_MANAGER9);
  EXPECT_GT(d3dstandin::LiveObjects(), liveAtStart);
}

TEST_F(VideoMemoryTest, SystemMemoryCreatesNoDevice) {
  StartEncoder(H264IOPatternSystemMemory);
  EXPECT_EQ(d3dstandin::Calls(Call::Direct3DCreate9), 0u);
  EXPECT_EQ(fakemfx::Calls(Fn::SetHandle), 0);
  EXPECT_EQ(fakemfx::Calls(Fn::SetFrameAllocator), 0);
  EXPECT_EQ(d3dstandin::LiveObjects(), liveAtStart);
}

}  // namespace

namespace {

using SetUpWarningTest = FakeEncoderTest;

// A warning from the session while the video-memory allocator is set up is
// not a failure: the pipeline opens with its allocator and no trace.
TEST_F(SetUpWarningTest, WarningsFromTheSessionDoNotStopTheAllocator) {
  for (fakemfx::Fn fn : {fakemfx::Fn::SetHandle, fakemfx::Fn::SetFrameAllocator}) {
    SCOPED_TRACE(fakemfx::Name(fn));
    fakemfx::Script(fn, {MFX_WRN_PARTIAL_ACCELERATION});
    trace.Take();
    StartEncoder(H264IOPatternVideoMemory);
    EXPECT_EQ(trace.Take(), TracePoints{});
    ASSERT_EQ(Encode(7, 7), S_OK);
    ASSERT_EQ(encoder->Flush(), S_OK);
    EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{7}));
    EXPECT_EQ(encoder->Stop(), S_OK);
    DeleteKestrel(encoder);
    encoder = nullptr;
    host.outputs.clear();
  }
}

// A rebuild for a new size that fails before any surface exists leaves the
// encoder running but broken, and SetInputFormat says so with the open's
// status (the format is in force): frames of the accepted size are then
// "not done", never a size mismatch. A frame that brings its own format
// answers the failed open's status too: its format is in force, which "not
// done" would deny.
TEST_F(SetUpWarningTest, FramesOfTheNewSizeAreNotDoneAfterAFailedRebuild) {
  StartEncoder(H264IOPatternVideoMemory);
  // Both rebuilds below fail: the format given to SetInputFormat and the one
  // that comes with the second frame.
  fakemfx::Script(fakemfx::Fn::SetHandle, {MFX_ERR_UNDEFINED_BEHAVIOR, MFX_ERR_UNDEFINED_BEHAVIOR});
  FrameFormat larger = MakeFormat(KestrelInputFormatYUY2, 640, 480);
  trace.Take();
  ASSERT_EQ(encoder->SetInputFormat(&larger), MFX_ERR_UNDEFINED_BEHAVIOR);
  EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kAllocatorSetHandle, TracePoint::kOpenCreateAllocator}));
  std::vector<uint8_t> big = MakeFrame(KestrelInputFormatYUY2, 640, 480, 0);
  EXPECT_EQ(encoder->EncodeFrame(big.data(), nullptr, static_cast<int32_t>(big.size()), 1, 1),
            KESTREL_NOT_DONE);
  FrameFormat smaller = MakeFormat(KestrelInputFormatYUY2, 160, 120);
  std::vector<uint8_t> small = MakeFrame(KestrelInputFormatYUY2, 160, 120, 0);
  trace.Take();
  EXPECT_EQ(encoder->EncodeFrame(small.data(), &smaller, static_cast<int32_t>(big.size()), 2, 2),
            MFX_ERR_UNDEFINED_BEHAVIOR);
  trace.Take();
  int32_t width = 0;
  EXPECT_EQ(encoder->GetProperty(&H264PropWidth, &width), S_OK);
  EXPECT_EQ(width, 160);
  EXPECT_EQ(encoder->Stop(), S_OK);
}

}  // namespace
