// The device and allocator operations of the encoder object that no host call
// reaches directly, driven through a test-only subclass.
#include "encoder/IntelKestrel.h"
#include "tests/support/fake_fixture.h"

namespace {

using d3dstandin::Call;

// The using-declarations make inherited members public and the class adds no behaviour, so what
// the tests see is the encoder's own code.
class DeviceProbe : public CIntelKestrel {
 public:
  DeviceProbe() : CIntelKestrel(0) {}
  using CIntelKestrel::CreateVideoDevice;
  using CIntelKestrel::d3dDevice;
  using CIntelKestrel::DeleteAllocator;
  using CIntelKestrel::deviceManager;
  using CIntelKestrel::direct3d;
  using CIntelKestrel::resetToken;
  using CIntelKestrel::ResetVideoDevice;
};

using DeviceTest = FakeEncoderTest;

TEST_F(DeviceTest, FailedResetKeepsWhatWasCreatedUntilDeleteAllocator) {
  DeviceProbe probe;
  // ResetDevice is the step made to fail, so all three objects are already built when
  // CreateVideoDevice returns the error. It does not undo them: releasing is left to
  // DeleteAllocator.
  d3dstandin::FailCall(Call::ResetDevice);
  EXPECT_EQ(probe.CreateVideoDevice(), MFX_ERR_UNDEFINED_BEHAVIOR);
  EXPECT_NE(probe.direct3d, nullptr);
  EXPECT_NE(probe.d3dDevice, nullptr);
  EXPECT_NE(probe.deviceManager, nullptr);
  probe.DeleteAllocator();
  EXPECT_EQ(probe.direct3d, nullptr);
  EXPECT_EQ(probe.d3dDevice, nullptr);
  EXPECT_EQ(probe.deviceManager, nullptr);
  // Null pointers alone would not show a reference left behind; the live count back at its
  // starting value does.
  EXPECT_EQ(d3dstandin::LiveObjects(), liveAtStart);
  probe.DeleteAllocator();  // nothing left: nothing happens
  EXPECT_EQ(d3dstandin::LiveObjects(), liveAtStart);
}

TEST_F(DeviceTest, ResetVideoDeviceUsesTheTokenOfTheManager) {
  DeviceProbe probe;
  EXPECT_EQ(probe.ResetVideoDevice(), MFX_ERR_NONE) << "system memory: nothing to reset";
  EXPECT_EQ(d3dstandin::Calls(Call::ResetDevice), 0u);

  FrameFormat format = MakeFormat(KestrelInputFormatYUY2, kWidth, kHeight);
  ASSERT_EQ(probe.SetInputFormat(&format), S_OK);
  int32_t video = H264IOPatternVideoMemory;
  ASSERT_EQ(probe.SetProperty(&H264PropIOPattern, &video), S_OK);
  host.Attach(&probe);
  ASSERT_EQ(probe.Start(), S_OK);
  // Counted after Start, so any resets made by Start are left out and the explicit call must
  // account for exactly one more.
  const unsigned resets = d3dstandin::Calls(Call::ResetDevice);
  EXPECT_EQ(probe.ResetVideoDevice(), MFX_ERR_NONE);
  EXPECT_EQ(d3dstandin::Calls(Call::ResetDevice), resets + 1);
  EXPECT_EQ(d3dstandin::LastResetToken(), probe.resetToken);
  EXPECT_EQ(d3dstandin::LastResetDevice(), probe.d3dDevice);
  d3dstandin::FailCall(Call::ResetDevice);
  EXPECT_EQ(probe.ResetVideoDevice(), MFX_ERR_UNDEFINED_BEHAVIOR);
  EXPECT_EQ(probe.Stop(), S_OK);
}

TEST_F(DeviceTest, FindUnlockedSurfaceTakesTheLowestFreeIndex) {
  mfxFrameSurface1 surfaces[3] = {};
  // 0xFFFF means no surface, since 0 is a valid index. A null array and a count of 0 give it too.
  EXPECT_EQ(CIntelKestrel::FindUnlockedSurface(nullptr, 3), 0xFFFF);
  EXPECT_EQ(CIntelKestrel::FindUnlockedSurface(surfaces, 0), 0xFFFF);
  EXPECT_EQ(CIntelKestrel::FindUnlockedSurface(surfaces, 3), 0);
  // Lock counts of 1 and 2 both mean busy, so with counts 1, 2, 0 the answer is index 2.
  surfaces[0].Data.Locked = 1;
  surfaces[1].Data.Locked = 2;
  EXPECT_EQ(CIntelKestrel::FindUnlockedSurface(surfaces, 3), 2);
  surfaces[2].Data.Locked = 1;
  EXPECT_EQ(CIntelKestrel::FindUnlockedSurface(surfaces, 3), 0xFFFF);
}

}  // namespace
