// Frame submission and draining over the scripted video API: the checks
// before a frame is taken, the encode loop's answers, buffer growth, and the
// stamps each bitstream carries.
#include "tests/support/fake_fixture.h"

namespace {

using FramesTest = FakeEncoderTest;
using fakemfx::Fn;

TEST_F(FramesTest, EachBitstreamCarriesItsOwnFramesValues) {
  StartEncoder();
  // The encoder holds the first three frames back (as with B frames), so
  // output starts late and lands in tasks stamped for later submissions.
  fakemfx::Script(Fn::EncodeFrameAsync, {MFX_ERR_MORE_DATA, MFX_ERR_MORE_DATA, MFX_ERR_MORE_DATA});
  for (int i = 0; i < 12; ++i) ASSERT_EQ(Encode(1000 + i, 50 + i), S_OK) << i;
  ASSERT_EQ(encoder->Flush(), S_OK);

  ASSERT_EQ(host.outputs.size(), 12u);
  const std::vector<mfxU32> numbers = DeliveredNumbers();
  for (size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(numbers[i], i) << "delivered out of order";
    EXPECT_EQ(host.outputs[i].timeStamp, int64_t(1000 + numbers[i]));
    EXPECT_EQ(host.outputs[i].userValue, int32_t(50 + numbers[i]));
    EXPECT_FALSE(host.outputs[i].hasFormat);
  }
  EXPECT_EQ(fakemfx::BufferedFrames(), 0);
}

TEST_F(FramesTest, OneFlushEmptiesTheEncoder) {
  fakemfx::SetSuggestedSurfaces(8);  // room for the frames the encoder holds
  StartEncoder();
  // Six frames buffered inside the encoder, then four pending tasks.
  fakemfx::Script(Fn::EncodeFrameAsync, {MFX_ERR_MORE_DATA, MFX_ERR_MORE_DATA, MFX_ERR_MORE_DATA,
                                         MFX_ERR_MORE_DATA, MFX_ERR_MORE_DATA, MFX_ERR_MORE_DATA});
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Encode(i, i), S_OK);
  EXPECT_EQ(host.outputs.size(), 0u);
  EXPECT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(host.outputs.size(), 10u);
  EXPECT_EQ(fakemfx::BufferedFrames(), 0);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // A second Flush finds nothing and still answers 0; frames flow on after it.
  EXPECT_EQ(encoder->Flush(), S_OK);
  for (int i = 10; i < 13; ++i) ASSERT_EQ(Encode(i, i), S_OK);
  EXPECT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(host.outputs.size(), 13u);
  EXPECT_EQ(DeliveredStamps().back(), 12);
}

TEST_F(FramesTest, OutputStartsOnceEveryTaskIsPending) {
  StartEncoder();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Encode(i, i), S_OK);
  EXPECT_TRUE(host.outputs.empty());
  ASSERT_EQ(Encode(4, 4), S_OK);
  ASSERT_EQ(host.outputs.size(), 1u);
  EXPECT_EQ(host.outputs[0].timeStamp, 0);
  for (const fakemfx::SyncCall& sync : fakemfx::SyncLog()) EXPECT_EQ(sync.wait, 190000u);
}

TEST_F(FramesTest, FrameSizeAndFormatChecks) {
  StartEncoder();
  const int32_t size = kFrameBytes;
  FrameFormat bigger = MakeFormat(KestrelInputFormatYUY2, 640, 480);
  FrameFormat nv12Same = MakeFormat(KestrelInputFormatNV12, 320, 240);  // reads 115200 of the old 153600
  FrameFormat nv12Larger =
      MakeFormat(KestrelInputFormatNV12, 400, 300);  // reads 180000: more than the old length
  FrameFormat smaller = MakeFormat(KestrelInputFormatYUY2, 160, 120);
  struct Case {
    const char* what;
    bool nullFrame;
    const FrameFormat* newFormat;
    int32_t frameSize;
    HRESULT expected;
  } cases[] = {
      {"off by one", false, nullptr, size - 1, E_INVALIDARG},
      {"one too many", false, nullptr, size + 1, E_INVALIDARG},
      {"negative", false, nullptr, -size, E_INVALIDARG},
      {"null frame, right size", true, nullptr, size, S_OK},
      {"null frame ignores a new format", true, &bigger, size, S_OK},
      {"null frame, wrong size", true, nullptr, size + 2, E_INVALIDARG},
      {"new format, old size that does not cover it", false, &bigger, size, E_INVALIDARG},
      {"new NV12 format, old size does not cover it", false, &nv12Larger, size, E_INVALIDARG},
      {"new format, some other size", false, &smaller, size + 2, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data(static_cast<size_t>(c.frameSize > 0 ? c.frameSize : 1));
    EXPECT_EQ(encoder->EncodeFrame(c.nullFrame ? nullptr : data.data(), c.newFormat, c.frameSize, 0, 0),
              c.expected)
        << c.what;
  }
  // None of the refusals changed the format.
  int32_t width = 0;
  EXPECT_EQ(encoder->GetProperty(&H264PropWidth, &width), S_OK);
  EXPECT_EQ(width, kWidth);
  EXPECT_TRUE(fakemfx::EncodeLog().empty());

  // The new format's own length is taken, and so is the old one when it
  // covers what the new format reads.
  std::vector<uint8_t> big = MakeFrame(KestrelInputFormatYUY2, 640, 480, 1);
  EXPECT_EQ(encoder->EncodeFrame(big.data(), &bigger, 640 * 480 * 2, 1, 1), S_OK);
  std::vector<uint8_t> nv12 = MakeFrame(KestrelInputFormatNV12, 320, 240, 2);
  nv12.resize(640 * 480 * 2);
  EXPECT_EQ(encoder->EncodeFrame(nv12.data(), &nv12Same, 640 * 480 * 2, 2, 2), S_OK);
  EXPECT_EQ(encoder->GetProperty(&H264PropWidth, &width), S_OK);
  EXPECT_EQ(width, 320);
}

TEST_F(FramesTest, FreshObjectNeverReadsPastAnEmptyDeclaration) {
  // No format was ever accepted: the expected length is 0 while the surfaces
  // are 320 x 240.
  encoder = CreateKestrel(0, 0);
  ASSERT_NE(encoder, nullptr);
  host.Attach(encoder);
  ASSERT_EQ(encoder->Start(), S_OK);
  uint8_t byte = 0;
  EXPECT_EQ(encoder->EncodeFrame(&byte, nullptr, 0, 0, 0), E_INVALIDARG);
  EXPECT_TRUE(fakemfx::EncodeLog().empty());
}

TEST_F(FramesTest, SettingsResetUnderALiveFormatRefuseFramesUntilAFormatIsAccepted) {
  encoder = CreateKestrel(0, 0);
  ASSERT_NE(encoder, nullptr);
  host.Attach(encoder);
  FrameFormat vga = MakeFormat(KestrelInputFormatYUY2, 640, 480);
  ASSERT_EQ(encoder->SetInputFormat(&vga), S_OK);
  ASSERT_EQ(encoder->Start(), S_OK);
  std::vector<uint8_t> data = MakeFrame(KestrelInputFormatYUY2, 640, 480, 0);
  ASSERT_EQ(encoder->EncodeFrame(data.data(), nullptr, 614400, 0, 0), S_OK);

  ASSERT_EQ(encoder->ResetProperties(), S_OK);
  int32_t width = 0;
  EXPECT_EQ(encoder->GetProperty(&H264PropWidth, &width), S_OK);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(encoder->EncodeFrame(data.data(), nullptr, 614400 - 1, 1, 1), E_INVALIDARG);
  EXPECT_EQ(encoder->EncodeFrame(data.data(), nullptr, 614400, 1, 1), E_FAIL);
  EXPECT_EQ(fakemfx::LastInitParam().mfx.FrameInfo.CropW, 320) << "the reset reopened at 320 x 240";

  ASSERT_EQ(encoder->SetInputFormat(&vga), S_OK);
  EXPECT_EQ(encoder->EncodeFrame(data.data(), nullptr, 614400, 2, 2), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{0, 2}));
}

TEST_F(FramesTest, BusyDeviceIsRetriedWithOneMillisecondPauses) {
  StartEncoder();
  fakemfx::Script(Fn::EncodeFrameAsync, {MFX_WRN_DEVICE_BUSY, MFX_WRN_DEVICE_BUSY, MFX_WRN_DEVICE_BUSY});
  EXPECT_EQ(Encode(7, 7), S_OK);
  EXPECT_EQ(VirtualSleepCalls(), 3u);
  EXPECT_EQ(VirtualSleptMilliseconds(), 3u);

  fakemfx::Script(Fn::EncodeFrameAsync, {MFX_WRN_DEVICE_BUSY, MFX_WRN_DEVICE_BUSY});
  ResetVirtualSleep();
  EXPECT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(VirtualSleptMilliseconds(), 2u);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{7}));
}

TEST_F(FramesTest, EncoderErrorDropsOnlyThatFrame) {
  StartEncoder();
  ASSERT_EQ(Encode(0, 0), S_OK);
  fakemfx::Script(Fn::EncodeFrameAsync, {MFX_ERR_UNDEFINED_BEHAVIOR});
  EXPECT_EQ(Encode(1, 1), KESTREL_NOT_DONE);
  ASSERT_EQ(Encode(2, 2), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{0, 2}));
}

// The host's buffer holds four bytes per pixel of the aligned picture.
constexpr size_t kHostBytes = 320 * 240 * 4;

// Frames of the fake that outgrow the pool's first buffers: a few bytes of
// picture padded with filler data, as libx264's CBR pads them.
void PaddedFrames(mfxU32 bytes) {
  fakemfx::SetFrameSize(64);
  fakemfx::SetFillerBytes(bytes - 64);
}

TEST_F(FramesTest, TasksStartWithTheRoomTheEncoderReports) {
  // More than the host's size: a frame that large is taken at once, without
  // a refused encode first.
  fakemfx::SetBufferSizeInKB(500);
  StartEncoder();
  PaddedFrames(480000);
  ASSERT_EQ(Encode(0, 0), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);
  for (const fakemfx::EncodeCall& call : fakemfx::EncodeLog())
    EXPECT_NE(call.status, MFX_ERR_NOT_ENOUGH_BUFFER);
  EXPECT_EQ(DeliveredNumbers(), (std::vector<mfxU32>{0}));
}

TEST_F(FramesTest, ShortBufferGrowsToWhatTheEncoderAsks) {
  fakemfx::SetBufferSizeInKB(1);  // the pool starts at the host's size
  StartEncoder();
  PaddedFrames(400000);
  fakemfx::SetBufferSizeInKB(500);
  ASSERT_EQ(Encode(0, 0), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);
  ASSERT_EQ(host.outputs.size(), 1u);
  EXPECT_EQ(fakemfx::EncodeLog().at(0).status, MFX_ERR_NOT_ENOUGH_BUFFER);
  EXPECT_EQ(host.outputs[0].bytes.size(), 64u) << "the filler does not fit the host's buffer";
  EXPECT_EQ(DeliveredNumbers(), (std::vector<mfxU32>{0}));
}

TEST_F(FramesTest, GrowthReadsTheBufferSizeWithItsMultiplier) {
  fakemfx::SetBufferSizeInKB(1);
  StartEncoder();
  PaddedFrames(400000);
  // 250 KB x 2: only the multiplier makes it larger than what is in place.
  fakemfx::SetBufferSizeInKB(250);
  fakemfx::SetBrcParamMultiplier(2);
  ASSERT_EQ(Encode(0, 0), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(DeliveredNumbers(), (std::vector<mfxU32>{0}));
}

TEST_F(FramesTest, RefusedGrowthFreesTheBufferAndTheTaskGetsANewOne) {
  fakemfx::SetBufferSizeInKB(1);
  StartEncoder();
  PaddedFrames(400000);
  fakemfx::SetBufferSizeInKB(300);  // 300000: not larger than the 307200 in place
  trace.Take();
  EXPECT_EQ(Encode(0, 0), KESTREL_ERR_UNSUPPORTED);
  EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kBitstreamNotGrown, TracePoint::kGrowBitstream,
                                       TracePoint::kEncodeGrowBuffer}));

  // The same task is handed out again; it must not reach the encoder bare.
  fakemfx::SetFillerBytes(0);
  for (int i = 1; i < 7; ++i) ASSERT_EQ(Encode(i, i), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  const std::vector<fakemfx::EncodeCall> calls = fakemfx::EncodeLog();
  for (size_t i = 1; i < calls.size(); ++i) {
    if (calls[i].surface) {
      EXPECT_EQ(calls[i].status, MFX_ERR_NONE) << i;
    }
  }
}

TEST_F(FramesTest, FailedParameterReadDuringGrowthIsReturned) {
  fakemfx::SetBufferSizeInKB(1);
  StartEncoder();
  PaddedFrames(400000);
  fakemfx::Script(Fn::EncodeGetVideoParam, {MFX_ERR_DEVICE_FAILED});
  trace.Take();
  EXPECT_EQ(Encode(0, 0), MFX_ERR_DEVICE_FAILED);
  EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kGrowGetVideoParam, TracePoint::kEncodeGrowBuffer}));
}

TEST_F(FramesTest, GrowthFailuresWhileDraining) {
  fakemfx::SetBufferSizeInKB(1);
  StartEncoder();
  fakemfx::Script(Fn::EncodeFrameAsync, {MFX_ERR_MORE_DATA});
  ASSERT_EQ(Encode(0, 0), S_OK);
  PaddedFrames(400000);
  fakemfx::SetBufferSizeInKB(300);
  trace.Take();
  EXPECT_EQ(encoder->Flush(), KESTREL_ERR_UNSUPPORTED);
  EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kBitstreamNotGrown, TracePoint::kGrowBitstream,
                                       TracePoint::kFlushGrowBuffer}));

  fakemfx::Script(Fn::EncodeGetVideoParam, {MFX_ERR_DEVICE_FAILED});
  trace.Take();
  EXPECT_EQ(encoder->Flush(), MFX_ERR_DEVICE_FAILED);
  EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kGrowGetVideoParam, TracePoint::kFlushGrowBuffer}));

  // Room at last: the held frame comes out with its own stamp.
  fakemfx::SetBufferSizeInKB(500);
  EXPECT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{0}));
}

TEST_F(FramesTest, NoDeliveryIsLargerThanTheHostsBuffer) {
  // Frames whose own bytes outgrow the host's buffer cannot be handed over:
  // each is given up when its turn comes, the call that finds it says so,
  // and the frames after it flow. Padding alone is dropped.
  fakemfx::SetBufferSizeInKB(1000);
  StartEncoder();
  const struct {
    mfxU32 picture, filler;
    bool delivered;
  } frames[] = {
      {kHostBytes, 0, true}, {kHostBytes + 1, 0, false}, {64, 500000, true}, {kHostBytes, 100, true},
      {100, 0, true},
  };
  for (int i = 0; i < 5; ++i) {
    fakemfx::SetFrameSize(frames[i].picture);
    fakemfx::SetFillerBytes(frames[i].filler);
    ASSERT_EQ(Encode(i, i), S_OK);
  }
  trace.Take();
  EXPECT_EQ(encoder->Flush(), KESTREL_NOT_DONE) << "frame 1 was given up";
  EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kPoolFrameGivenUp, TracePoint::kPoolDeliverOldest}));
  EXPECT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{0, 2, 3, 4}));
  for (const Delivered& d : host.outputs) EXPECT_LE(d.bytes.size(), kHostBytes);
  EXPECT_EQ(host.outputs[1].bytes.size(), 64u);
  EXPECT_EQ(host.outputs[2].bytes.size(), kHostBytes);
}

TEST_F(FramesTest, AFrameThatDidNotFitIsSynchronisedAgainWithMoreRoom) {
  StartEncoder();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Encode(i, i), S_OK);
  // Our runtime keeps such a frame with its sync point until it is given room.
  fakemfx::Script(Fn::SyncOperation, {MFX_ERR_NOT_ENOUGH_BUFFER, MFX_ERR_NOT_ENOUGH_BUFFER});
  ASSERT_EQ(Encode(4, 4), S_OK);
  const std::vector<fakemfx::SyncCall> syncs = fakemfx::SyncLog();
  ASSERT_EQ(syncs.size(), 3u);
  EXPECT_EQ(syncs[0].syncPoint, syncs[2].syncPoint);

  // One that never fits is given up and reported; the next frames flow.
  fakemfx::SetDefault(Fn::SyncOperation, MFX_ERR_NOT_ENOUGH_BUFFER);
  trace.Take();
  EXPECT_EQ(Encode(5, 5), KESTREL_NOT_DONE);
  EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kPoolFrameGivenUp, TracePoint::kPoolDeliverOldest}));
  fakemfx::SetDefault(Fn::SyncOperation, MFX_ERR_NONE);
  ASSERT_EQ(Encode(6, 6), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{0, 2, 3, 4, 6}));
}

TEST_F(FramesTest, FailedSynchronisationKeepsTheFramePending) {
  StartEncoder();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Encode(i, i), S_OK);
  fakemfx::Script(Fn::SyncOperation, {MFX_ERR_DEVICE_FAILED});
  trace.Take();
  EXPECT_EQ(Encode(4, 4), KESTREL_NOT_DONE);
  EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kPoolDeliverOldest}));
  fakemfx::Script(Fn::SyncOperation, {MFX_WRN_IN_EXECUTION});
  EXPECT_EQ(Encode(5, 5), KESTREL_NOT_DONE) << "an unfinished synchronisation frees no task";
  ASSERT_EQ(Encode(6, 6), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{0, 1, 2, 3, 6}));
}

TEST_F(FramesTest, MissingHostBufferStopsDeliveryWithoutLosingFrames) {
  StartEncoder();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Encode(i, i), S_OK);
  host.refuseBuffer = true;
  EXPECT_EQ(encoder->Flush(), KESTREL_NOT_DONE);
  EXPECT_TRUE(host.outputs.empty());
  host.refuseBuffer = false;
  EXPECT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{0, 1, 2}));
}

TEST_F(FramesTest, FullSurfacePoolTimesOutAfter190Seconds) {
  fakemfx::SetSuggestedSurfaces(1);  // 4 + 1 - 1 = 4 surfaces
  StartEncoder();
  fakemfx::LockSurfaces(4, -1);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Encode(i, i), S_OK);
  ResetVirtualSleep();
  trace.Take();
  EXPECT_EQ(Encode(4, 4), KESTREL_ERR_MEMORY_ALLOC);
  EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kEncodeNoFreeSurface}));
  EXPECT_EQ(VirtualSleptMilliseconds(), 190000u);
  EXPECT_EQ(VirtualSleepCalls(), 19000u);

  // A surface coming free ends the wait.
  fakemfx::ReleaseSurfaces();
  ResetVirtualSleep();
  EXPECT_EQ(Encode(5, 5), S_OK);
  EXPECT_EQ(VirtualSleptMilliseconds(), 0u);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{0, 1, 2, 3, 5}));
}

TEST_F(FramesTest, FormatChangeWhileRunningDrainsAndMarksTheFirstNewFrame) {
  StartEncoder();
  fakemfx::Script(Fn::EncodeFrameAsync, {MFX_ERR_MORE_DATA, MFX_ERR_MORE_DATA});
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Encode(i, i), S_OK);

  FrameFormat vga = MakeFormat(KestrelInputFormatYUY2, 640, 480, 5000);
  std::vector<uint8_t> big = MakeFrame(KestrelInputFormatYUY2, 640, 480, 9);
  ASSERT_EQ(encoder->EncodeFrame(big.data(), &vga, 640 * 480 * 2, 5, 5), S_OK);
  // Everything of the old pipeline left before it was rebuilt.
  ASSERT_EQ(host.outputs.size(), 5u);
  for (int i = 6; i < 8; ++i) ASSERT_EQ(encoder->EncodeFrame(big.data(), nullptr, 640 * 480 * 2, i, i), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);

  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  for (size_t i = 0; i < host.outputs.size(); ++i) EXPECT_EQ(host.outputs[i].hasFormat, i == 5) << i;
  EXPECT_EQ(host.outputs[5].format.width, 640);
  EXPECT_EQ(host.outputs[5].format.height, 480);
  EXPECT_EQ(host.outputs[5].format.frameRate, 5000);

  // A new format with frame rate 0 is applied but not announced.
  FrameFormat still = MakeFormat(KestrelInputFormatYUY2, 640, 480, 0);
  ASSERT_EQ(encoder->EncodeFrame(big.data(), &still, 640 * 480 * 2, 8, 8), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_FALSE(host.outputs.back().hasFormat);
}

TEST_F(FramesTest, CommitWhileRunningLosesNothing) {
  StartEncoder();
  fakemfx::Script(Fn::EncodeFrameAsync, {MFX_ERR_MORE_DATA, MFX_ERR_MORE_DATA, MFX_ERR_MORE_DATA});
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Encode(i, i), S_OK);
  int32_t gop = 60;
  ASSERT_EQ(encoder->SetProperty(&H264PropGopSize, &gop), S_OK);
  ASSERT_EQ(encoder->CommitProperties(), S_OK);
  EXPECT_EQ(host.outputs.size(), 6u);
  EXPECT_EQ(fakemfx::LastInitParam().mfx.GopPicSize, 60);
  for (int i = 6; i < 9; ++i) ASSERT_EQ(Encode(i, i), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
