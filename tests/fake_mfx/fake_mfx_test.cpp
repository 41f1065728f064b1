// The fake's own logic: scripts, buffering, room checks, sync points and
// surface locks, driven through the header classes as the library does.
#include "tests/fake_mfx/fake_mfx.h"

#include <gtest/gtest.h>
#include <vpl/mfxvideo++.h>

#include <vector>

namespace {

using fakemfx::Fn;

// Scripts the fake, calls it through the header classes or the C functions, then compares
// statuses, bitstream contents, Locked counts and logs. The fixture clears the global state and
// opens a software session with a 64x32 encoder, so its tests queue their scripts after both Inits
// have run. Tests of start-up itself use a plain suite and call Reset themselves. Calls within a
// test share one bitstream, whose DataLength grows with every frame written until the test rewinds
// it.
class FakeMfxTest : public testing::Test {
 protected:
  void SetUp() override {
    fakemfx::Reset();
    mfxVersion version = {{0, 1}};
    ASSERT_EQ(MFX_ERR_NONE, session.Init(MFX_IMPL_SOFTWARE, &version));
    encoder = new MFXVideoENCODE(session);
    mfxVideoParam param = {};
    param.mfx.FrameInfo.Width = 64;
    param.mfx.FrameInfo.Height = 32;
    ASSERT_EQ(MFX_ERR_NONE, encoder->Init(&param));
    buffer.assign(256, 0);
    bs = {};
    bs.Data = buffer.data();
    bs.MaxLength = static_cast<mfxU32>(buffer.size());
  }
  // The encoder's destructor closes it through the session, so it goes here, before the session
  // member is destroyed with the fixture. If SetUp stopped early the pointer is still null and
  // delete does nothing.
  void TearDown() override { delete encoder; }

  mfxStatus Encode(mfxFrameSurface1* surface, mfxSyncPoint* syncp) {
    return encoder->EncodeFrameAsync(nullptr, surface, &bs, syncp);
  }

  MFXVideoSession session;
  MFXVideoENCODE* encoder = nullptr;
  std::vector<mfxU8> buffer;
  // Data points into buffer, so buffer must not be resized after SetUp without setting Data again.
  mfxBitstream bs;
};

TEST_F(FakeMfxTest, ScriptedStatusesComeFirstThenTheDefault) {
  // The first two syncs use up this queue and the third gets the default, MFX_ERR_NONE. One sync
  // point serves all four calls, as neither a warning nor an error retires it.
  fakemfx::Script(Fn::SyncOperation, {MFX_WRN_IN_EXECUTION, MFX_ERR_ABORTED});
  mfxFrameSurface1 surface = {};
  mfxSyncPoint syncp = nullptr;
  ASSERT_EQ(MFX_ERR_NONE, Encode(&surface, &syncp));
  ASSERT_NE(nullptr, syncp);
  EXPECT_EQ(MFX_WRN_IN_EXECUTION, session.SyncOperation(syncp, 190000));
  EXPECT_EQ(MFX_ERR_ABORTED, session.SyncOperation(syncp, 5));
  EXPECT_EQ(MFX_ERR_NONE, session.SyncOperation(syncp, 7));
  fakemfx::SetDefault(Fn::SyncOperation, MFX_ERR_DEVICE_FAILED);
  EXPECT_EQ(MFX_ERR_DEVICE_FAILED, session.SyncOperation(syncp, 7));
  EXPECT_EQ(4, fakemfx::Calls(Fn::SyncOperation));
  const auto log = fakemfx::SyncLog();
  ASSERT_EQ(4u, log.size());
  EXPECT_EQ(190000u, log[0].wait);
  EXPECT_EQ(syncp, log[0].syncPoint);
}

TEST_F(FakeMfxTest, BufferedFramesLeaveInInputOrderWithTheirTimeStamps) {
  fakemfx::Script(Fn::EncodeFrameAsync, {MFX_ERR_MORE_DATA, MFX_ERR_MORE_DATA});
  mfxFrameSurface1 surfaces[3] = {};
  mfxSyncPoint syncp = nullptr;
  for (int i = 0; i < 2; ++i) {
    surfaces[i].Data.TimeStamp = 100 + i;
    EXPECT_EQ(MFX_ERR_MORE_DATA, Encode(&surfaces[i], &syncp));
    EXPECT_EQ(nullptr, syncp);
    EXPECT_EQ(1, surfaces[i].Data.Locked) << "a buffered surface is held";
  }
  surfaces[2].Data.TimeStamp = 102;
  std::vector<mfxU32> numbers;
  std::vector<mfxU64> stamps;
  std::vector<mfxSyncPoint> points;
  mfxFrameSurface1* input = &surfaces[2];
  // The first pass hands in the third surface and gets frame 0, stamped 100, because the oldest
  // queued frame leaves first. The next two passes drain frames 1 and 2, and the fourth finds
  // nothing left and ends the loop.
  for (;;) {
    // ParseFrame reads from the start of Data, so each frame has to be written there and not
    // behind the one before.
    bs.DataOffset = 0;
    bs.DataLength = 0;
    syncp = nullptr;
    const mfxStatus status = Encode(input, &syncp);
    // From the second pass on the surface is null, which turns the call into a drain.
    input = nullptr;
    if (status == MFX_ERR_MORE_DATA) break;
    ASSERT_EQ(MFX_ERR_NONE, status);
    mfxU32 number = 0;
    ASSERT_TRUE(fakemfx::ParseFrame(bs.Data, bs.DataLength, &number));
    numbers.push_back(number);
    stamps.push_back(bs.TimeStamp);
    points.push_back(syncp);
  }
  EXPECT_EQ((std::vector<mfxU32>{0, 1, 2}), numbers);
  EXPECT_EQ((std::vector<mfxU64>{100, 101, 102}), stamps);
  EXPECT_NE(points[0], points[1]);
  EXPECT_NE(points[1], points[2]);
  // Each lock taken while buffering is dropped by the time its frame has been emitted.
  for (const auto& surface : surfaces) EXPECT_EQ(0, surface.Data.Locked);
}

TEST_F(FakeMfxTest, FullBitstreamIsRefusedAndTakesNothing) {
  fakemfx::SetFrameSize(100);
  bs.DataOffset = 100;
  bs.DataLength = 100;  // 56 bytes left
  mfxFrameSurface1 surface = {};
  mfxSyncPoint syncp = nullptr;
  EXPECT_EQ(MFX_ERR_NOT_ENOUGH_BUFFER, Encode(&surface, &syncp));
  EXPECT_EQ(0, fakemfx::BufferedFrames());
  EXPECT_EQ(0, surface.Data.Locked);
  // The same 100-byte frame now fits: 50 + 0 + 100 = 150 of 256 bytes.
  bs.DataOffset = 50;
  bs.DataLength = 0;
  EXPECT_EQ(MFX_ERR_NONE, Encode(&surface, &syncp));
  EXPECT_EQ(100u, bs.DataLength);
  EXPECT_EQ(0, memcmp(buffer.data() + 50, "KFRM", 4)) << "written behind DataOffset";
}

TEST_F(FakeMfxTest, BusyAndErrorsTakeNoSurface) {
  fakemfx::Script(Fn::EncodeFrameAsync, {MFX_WRN_DEVICE_BUSY, MFX_ERR_DEVICE_FAILED});
  mfxFrameSurface1 surface = {};
  mfxSyncPoint syncp = nullptr;
  EXPECT_EQ(MFX_WRN_DEVICE_BUSY, Encode(&surface, &syncp));
  EXPECT_EQ(MFX_ERR_DEVICE_FAILED, Encode(&surface, &syncp));
  EXPECT_EQ(nullptr, syncp);
  EXPECT_EQ(0, fakemfx::BufferedFrames());
  EXPECT_EQ(MFX_ERR_NONE, Encode(&surface, &syncp));
  // Preset to a value no first frame has, so the 0 below must come from ParseFrame. It also shows
  // that the two refused calls used up no frame number.
  mfxU32 number = 99;
  ASSERT_TRUE(fakemfx::ParseFrame(bs.Data, bs.DataLength, &number));
  EXPECT_EQ(0u, number);
}

TEST_F(FakeMfxTest, UnknownAndStaleSyncPointsAreErrors) {
  EXPECT_EQ(MFX_ERR_NULL_PTR, session.SyncOperation(nullptr, 1));
  EXPECT_EQ(MFX_ERR_INVALID_HANDLE, session.SyncOperation(reinterpret_cast<mfxSyncPoint>(0x1234), 1));
  mfxFrameSurface1 surface = {};
  mfxSyncPoint syncp = nullptr;
  ASSERT_EQ(MFX_ERR_NONE, Encode(&surface, &syncp));
  // The sync point was valid up to here; closing the encoder is what makes it unknown to the
  // session.
  EXPECT_EQ(MFX_ERR_NONE, encoder->Close());
  EXPECT_EQ(MFX_ERR_INVALID_HANDLE, session.SyncOperation(syncp, 1)) << "closed encoder";
  EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, Encode(&surface, &syncp));
}

TEST_F(FakeMfxTest, LockedSurfacesAreReleasedAfterTheirHold) {
  // One surface, held for two further calls. The Encode that takes the lock does not count: the
  // first sync leaves Locked at 1 and the second brings it to 0.
  fakemfx::LockSurfaces(1, 2);
  mfxFrameSurface1 surface = {};
  mfxSyncPoint syncp = nullptr;
  ASSERT_EQ(MFX_ERR_NONE, Encode(&surface, &syncp));
  EXPECT_EQ(1, surface.Data.Locked);
  EXPECT_EQ(MFX_ERR_NONE, session.SyncOperation(syncp, 1));
  EXPECT_EQ(1, surface.Data.Locked);
  EXPECT_EQ(MFX_ERR_NONE, session.SyncOperation(syncp, 1));
  EXPECT_EQ(0, surface.Data.Locked);

  // A negative hold never runs out by counting calls, so five syncs leave the lock in place.
  fakemfx::LockSurfaces(1, -1);
  ASSERT_EQ(MFX_ERR_NONE, Encode(&surface, &syncp));
  for (int i = 0; i < 5; ++i) session.SyncOperation(syncp, 1);
  EXPECT_EQ(1, surface.Data.Locked);
  // Closed while surface is still in scope, because the fake lowers Locked through the pointer it
  // kept; the close in TearDown would come after the surface is gone.
  EXPECT_EQ(MFX_ERR_NONE, encoder->Close());
  EXPECT_EQ(0, surface.Data.Locked) << "closing the encoder lets go";
}

TEST(FakeMfxSessionTest, SessionsAreDistinctAndHardwareIsAbsentByDefault) {
  fakemfx::Reset();
  mfxVersion version = {{0, 1}};
  mfxSession first = nullptr, second = nullptr, hardware = nullptr;
  EXPECT_EQ(MFX_ERR_NONE, MFXInit(MFX_IMPL_SOFTWARE, &version, &first));
  EXPECT_EQ(MFX_ERR_NONE, MFXInit(MFX_IMPL_AUTO, &version, &second));
  EXPECT_EQ(MFX_ERR_UNSUPPORTED, MFXInit(MFX_IMPL_HARDWARE, &version, &hardware));
  EXPECT_EQ(nullptr, hardware);
  ASSERT_NE(nullptr, first);
  EXPECT_NE(first, second);
  mfxIMPL impl = 0;
  EXPECT_EQ(MFX_ERR_NONE, MFXQueryIMPL(second, &impl));
  EXPECT_EQ(MFX_IMPL_SOFTWARE, impl);
  // The refused request is recorded too, so the last implementation seen is hardware although no
  // such session was opened.
  EXPECT_EQ(MFX_IMPL_HARDWARE, fakemfx::LastInitImpl());
  EXPECT_EQ(2, fakemfx::OpenSessions());
  EXPECT_EQ(MFX_ERR_NONE, MFXClose(first));
  EXPECT_EQ(MFX_ERR_INVALID_HANDLE, MFXClose(first));
  EXPECT_EQ(MFX_ERR_NONE, MFXClose(second));
  EXPECT_EQ(0, fakemfx::OpenSessions());

  fakemfx::SetHardwareAvailable(true);
  // A scripted failure wins even with hardware available, and is used up by one call, so the
  // identical request after it succeeds.
  fakemfx::Script(Fn::Init, {MFX_ERR_DEVICE_FAILED});
  EXPECT_EQ(MFX_ERR_DEVICE_FAILED, MFXInit(MFX_IMPL_HARDWARE, &version, &hardware));
  EXPECT_EQ(MFX_ERR_NONE, MFXInit(MFX_IMPL_HARDWARE, &version, &hardware));
  EXPECT_EQ(MFX_ERR_NONE, MFXClose(hardware));
}

TEST(FakeMfxSessionTest, InitWarningStillOpensTheEncoderAndRecordsParams) {
  fakemfx::Reset();
  // Queued before the encoder exists, which the fixture would not allow. Each function has its own
  // queue, so QueryIOSurf below still answers MFX_ERR_NONE.
  fakemfx::Script(Fn::EncodeInit, {MFX_WRN_INCOMPATIBLE_VIDEO_PARAM});
  fakemfx::SetSuggestedSurfaces(5);
  MFXVideoSession session;
  mfxVersion version = {{0, 1}};
  ASSERT_EQ(MFX_ERR_NONE, session.Init(MFX_IMPL_SOFTWARE, &version));
  MFXVideoENCODE encoder(session);
  mfxVideoParam param = {};
  param.mfx.TargetKbps = 288;
  param.mfx.FrameInfo.Width = 720;
  param.mfx.FrameInfo.Height = 480;
  param.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  mfxFrameAllocRequest request = {};
  EXPECT_EQ(MFX_ERR_NONE, encoder.QueryIOSurf(&param, &request));
  EXPECT_EQ(5, request.NumFrameSuggested);
  EXPECT_EQ(720, request.Info.Width);
  EXPECT_EQ(MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, encoder.Init(&param));
  EXPECT_EQ(288, fakemfx::LastInitParam().mfx.TargetKbps);
  mfxVideoParam back = {};
  EXPECT_EQ(MFX_ERR_NONE, encoder.GetVideoParam(&back));
  EXPECT_EQ(480, back.mfx.FrameInfo.Height);
  // Neither Init nor a setting gave a size, so the fake reports 720 x 480 x 8 / 1000, about 2764;
  // times 1000 that is roughly twice the 1382400 on the right.
  EXPECT_GT(back.mfx.BufferSizeInKB * 1000u, 720u * 480 * 4) << "room to grow the pool's buffer";
  // The setting is read at the next GetVideoParam, so no second Init is needed.
  fakemfx::SetBufferSizeInKB(77);
  EXPECT_EQ(MFX_ERR_NONE, encoder.GetVideoParam(&back));
  EXPECT_EQ(77, back.mfx.BufferSizeInKB);
}

}  // namespace
