// Whole streams through Kestrel_x64, the real dispatcher, our runtime and
// libx264, checked with libavcodec.
#include <vpl/mfxdefs.h>

#include <cmath>

#include "tests/support/e2e_support.h"

namespace {

struct Scenario {
  const char* name;
  int32_t inputFormat;
  int32_t width, height;
  int frames;
  std::vector<Property> properties;
};

class ScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ScenarioTest, DecodesToTheFramesSubmitted) {
  const Scenario& s = GetParam();
  EncodeRun run;
  run.Configure(s.inputFormat, s.width, s.height, s.properties);
  ASSERT_EQ(run.encoder->Start(), S_OK);
  run.Frames(0, s.frames);
  ASSERT_EQ(run.encoder->Flush(), S_OK);
  ASSERT_EQ(run.encoder->Stop(), S_OK);

  StreamRun stream = DecodeOutputs(run.host.outputs);
  EXPECT_EQ(stream.decodeErrors, 0);
  ExpectOwnStamps(stream, s.frames);
  EXPECT_EQ(stream.facts.width, s.width);
  EXPECT_EQ(stream.facts.height, s.height);
  for (size_t i = 0; i < stream.pictures.size(); ++i) {
    const std::vector<uint8_t> luma = SourceLuma(s.inputFormat, run.sources[i], s.width, s.height);
    EXPECT_GT(kestrel_test::LumaPsnr(stream.pictures[i], luma.data(), s.width), 30.0) << "picture " << i;
  }
}

const GUID* const kTarget = &H264PropTargetKbps;
const GUID* const kMax = &H264PropMaxKbps;

INSTANTIATE_TEST_SUITE_P(
    Loaders, ScenarioTest,
    ::testing::Values(
        Scenario{"Yuy2Blocks", 0, 320, 240, 12, {{kTarget, 3000}, {kMax, 4000}}},
        Scenario{"Yuy2PerPixel", 0, 350, 198, 12, {{kTarget, 3000}, {kMax, 4000}}},
        Scenario{"Nv12", 1, 320, 240, 12, {{kTarget, 3000}, {kMax, 4000}}},
        Scenario{"Nv12Odd", 1, 232, 130, 8, {{kTarget, 3000}, {kMax, 4000}}},
        Scenario{"VideoMemory",
                 0,
                 320,
                 240,
                 8,
                 {{kTarget, 3000}, {kMax, 4000}, {&H264PropIOPattern, H264IOPatternVideoMemory}}},
        Scenario{"VideoMemoryNv12Odd",
                 1,
                 350,
                 198,
                 6,
                 {{kTarget, 3000}, {kMax, 4000}, {&H264PropIOPattern, H264IOPatternVideoMemory}}},
        Scenario{"Wide1366", 0, 1366, 768, 3, {{kTarget, 20000}, {kMax, 30000}}},
        Scenario{"Full1080", 0, 1920, 1080, 2, {{kTarget, 20000}, {kMax, 30000}}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// What the decoder sees for a property set.
struct PropertyCase {
  const char* name;
  std::vector<Property> properties;
  int expectedProfile;  // 0: any
  bool expectB;         // B frames present
  int keyInterval;      // 0: not checked
  bool interlaced;
};

class PropertyTest : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(PropertyTest, StreamHasTheRequestedShape) {
  const PropertyCase& c = GetParam();
  const int frames = 20;
  EncodeRun run;
  run.Configure(0, 320, 240, c.properties);
  ASSERT_EQ(run.encoder->Start(), S_OK);
  run.Frames(0, frames);
  ASSERT_EQ(run.encoder->Flush(), S_OK);

  StreamRun stream = DecodeOutputs(run.host.outputs);
  EXPECT_EQ(stream.decodeErrors, 0);
  ExpectOwnStamps(stream, frames);
  if (c.expectedProfile) {
    EXPECT_EQ(stream.facts.profile, c.expectedProfile);
  }
  bool anyB = false;
  for (const auto& p : stream.pictures) anyB = anyB || p.type == 'B';
  EXPECT_EQ(anyB, c.expectB);
  if (c.keyInterval) {
    for (size_t i = 0; i < stream.pictures.size(); ++i) {
      EXPECT_EQ(stream.pictures[i].type == 'I', i % c.keyInterval == 0) << i;
    }
  }
  for (const auto& p : stream.pictures) EXPECT_EQ(p.interlaced, c.interlaced);
  if (c.interlaced) {
    EXPECT_TRUE(stream.pictures[0].topFieldFirst);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Properties, PropertyTest,
    ::testing::Values(
        PropertyCase{"Defaults", {}, 0, true, 0, false},
        PropertyCase{"Baseline", {{&H264PropProfile, H264ProfileBaseline}}, 66, false, 0, false},
        PropertyCase{"Main", {{&H264PropProfile, H264ProfileMain}}, 77, true, 0, false},
        PropertyCase{"NoBFrames", {{&H264PropBFrames, 0}}, 0, false, 0, false},
        PropertyCase{"ShortGop",
                     {{&H264PropGopSize, 5}, {&H264PropBFrames, 0}, {&H264PropRefFrames, 2}},
                     0,
                     false,
                     5,
                     false},
        PropertyCase{
            "Cbr", {{&H264PropRCMode, H264RCModeCBR}, {kTarget, 800}, {kMax, 800}}, 0, true, 0, false},
        PropertyCase{
            "Vbr", {{&H264PropRCMode, H264RCModeVBR}, {kTarget, 500}, {kMax, 1500}}, 0, true, 0, false},
        PropertyCase{"InterlacedTff", {{&H264PropPicCodingMode, H264PicCodingFieldTFF}}, 0, true, 0, true}),
    [](const ::testing::TestParamInfo<PropertyCase>& info) { return std::string(info.param.name); });

TEST(EncodeE2E, AspectRatioReachesTheDecoder) {
  EncodeRun run;
  run.Configure(0, 720, 480, {}, 16, 9);
  ASSERT_EQ(run.encoder->Start(), S_OK);
  run.Frames(0, 2);
  ASSERT_EQ(run.encoder->Flush(), S_OK);
  StreamRun stream = DecodeOutputs(run.host.outputs);
  ASSERT_GT(stream.facts.sarDen, 0);
  EXPECT_DOUBLE_EQ(double(stream.facts.sarNum) / stream.facts.sarDen, 32.0 / 27.0);
}

// Time-lapse rates, down to the lowest a format can give (0.01 frames a
// second), at the highest rates the properties take, in both rate controls.
TEST(EncodeE2E, FrameRatesBelowOneASecondEncode) {
  for (int32_t rcMode : {H264RCModeVBR, H264RCModeCBR}) {
    for (int32_t frameRate : {1, 50}) {
      SCOPED_TRACE(testing::Message() << "rc " << rcMode << " rate " << frameRate);
      EncodeRun run;
      run.Configure(0, 320, 240, {{&H264PropRCMode, rcMode}, {kTarget, 65535}, {kMax, 65535}});
      FrameFormat format = MakeFormat(KestrelInputFormatYUY2, 320, 240, frameRate, 4, 3);
      ASSERT_EQ(run.encoder->SetInputFormat(&format), S_OK);
      ASSERT_EQ(run.encoder->Start(), S_OK);
      run.Frames(0, 3);
      while (run.host.outputs.size() < 3) {
        const size_t before = run.host.outputs.size();
        ASSERT_EQ(run.encoder->Flush(), S_OK);
        if (run.host.outputs.size() == before) break;
      }
      ExpectOwnStamps(DecodeOutputs(run.host.outputs), 3);
    }
  }
}

// A format without a rate is accepted, but the encoder opens no pipeline for
// it. On a running encoder every call that reopens says so with the open's
// status, the settings in force, instead of answering S_OK over a closed
// pipeline; a format with a rate opens it again.
TEST(EncodeE2E, AReopenThatFailsAnswersTheOpensStatus) {
  EncodeRun run;
  run.Configure(0, 320, 240, {});
  ASSERT_EQ(run.encoder->Start(), S_OK);
  run.Frames(0, 3);
  const FrameFormat noRate = MakeFormat(KestrelInputFormatYUY2, 320, 240, 0);
  const HRESULT kNoPipeline = MFX_ERR_INVALID_VIDEO_PARAM;
  EXPECT_EQ(run.encoder->SetInputFormat(&noRate), kNoPipeline);
  EXPECT_EQ(run.host.outputs.size(), 3u) << "the drain before the reopen";
  int32_t rate = -1;
  ASSERT_EQ(run.encoder->GetProperty(&H264PropFrameRate, &rate), S_OK);
  EXPECT_EQ(rate, 0);
  std::vector<uint8_t> frame = MakeFrame(0, 320, 240, 3);
  const int32_t bytes = static_cast<int32_t>(frame.size());
  EXPECT_EQ(run.encoder->EncodeFrame(frame.data(), nullptr, bytes, StampOf(3), 3), KESTREL_NOT_DONE);
  int32_t gop = 12;
  ASSERT_EQ(run.encoder->SetProperty(&H264PropGopSize, &gop), S_OK);
  EXPECT_EQ(run.encoder->CommitProperties(), kNoPipeline);
  EXPECT_EQ(run.encoder->EncodeFrame(frame.data(), &noRate, bytes, StampOf(3), 3), kNoPipeline);
  // The default rate comes back with a reset, and the pipeline with it.
  EXPECT_EQ(run.encoder->ResetProperties(), S_OK);
  const FrameFormat rated = MakeFormat(KestrelInputFormatYUY2, 320, 240, 2500);
  ASSERT_EQ(run.encoder->EncodeFrame(frame.data(), &rated, bytes, StampOf(3), 3), S_OK);
  run.Frames(4, 3);
  ASSERT_EQ(run.encoder->Flush(), S_OK);
  const StreamRun stream = DecodeOutputs(run.host.outputs);
  EXPECT_EQ(stream.decodeErrors, 0);
  ExpectOwnStamps(stream, 7);
}

// Flushes until `count` frames are out or a Flush brings nothing more.
void DrainTo(EncodeRun& run, size_t count) {
  while (run.host.outputs.size() < count) {
    const size_t before = run.host.outputs.size();
    ASSERT_EQ(run.encoder->Flush(), S_OK);
    if (run.host.outputs.size() == before) break;
  }
}

TEST(EncodeE2E, PaddedCbrFramesAllComeOutWithinTheHostsBuffer) {
  // Rates far above what the pictures need: libx264's CBR pads each frame
  // with filler to many times the four bytes per pixel the host's buffer
  // holds (about 273 KB a frame here, 5.6 MB after the change). The host's
  // buffer is exactly what Kestrel.h promises, so an overflow shows.
  EncodeRun run;
  run.Configure(KestrelInputFormatNV12, 176, 144,
                {{&H264PropRCMode, H264RCModeCBR}, {kTarget, 65535}, {kMax, 65535}});
  FrameFormat qcif = MakeFormat(KestrelInputFormatNV12, 176, 144, 2997);
  ASSERT_EQ(run.encoder->SetInputFormat(&qcif), S_OK);
  const size_t qcifHostBytes = 176 * 144 * 4;
  run.host.buffer = std::vector<uint8_t>(qcifHostBytes);
  ASSERT_EQ(run.encoder->Start(), S_OK);
  run.Frames(0, 30);
  DrainTo(run, 30);
  ASSERT_EQ(run.host.outputs.size(), 30u);
  const StreamRun padded = DecodeOutputs(run.host.outputs);
  EXPECT_EQ(padded.decodeErrors, 0);
  ExpectOwnStamps(padded, 30);
  for (const Delivered& d : run.host.outputs) EXPECT_LE(d.bytes.size(), qcifHostBytes);

  // 45 Mbit/s at one frame a second, after a format change while running.
  run.host.outputs.clear();
  int32_t rate = 45000;
  ASSERT_EQ(run.encoder->SetProperty(&H264PropTargetKbps, &rate), S_OK);
  ASSERT_EQ(run.encoder->SetProperty(&H264PropMaxKbps, &rate), S_OK);
  ASSERT_EQ(run.encoder->CommitProperties(), S_OK);
  FrameFormat odd = MakeFormat(KestrelInputFormatNV12, 74, 124, 100);
  std::vector<uint8_t> first = MakeFrame(KestrelInputFormatNV12, 74, 124, 30);
  ASSERT_EQ(run.encoder->EncodeFrame(first.data(), &odd, 74 * 124 * 2, StampOf(30), 30), S_OK);
  run.width = 74;
  run.height = 124;
  run.Frames(31, 5);
  DrainTo(run, 6);
  ASSERT_EQ(run.host.outputs.size(), 6u);
  const StreamRun changed = DecodeOutputs(run.host.outputs);
  EXPECT_EQ(changed.decodeErrors, 0);
  EXPECT_EQ(changed.facts.width, 74);
  EXPECT_EQ(changed.facts.height, 124);
  ExpectOwnStamps(changed, 6, 30);
  for (const Delivered& d : run.host.outputs) EXPECT_LE(d.bytes.size(), 80u * 128 * 4);
}

TEST(EncodeE2E, CbrFillerOfATinyFieldCodedPictureOnTwoCores) {
  // At 8000 kbit/s and one frame a second each frame is padded to the
  // 1,000,000 bytes of libx264's own bitstream buffer. A still picture but
  // for a small square that changes in its lower half (a blinking cursor)
  // gives the second of the two slices two cores bring a few dozen bytes:
  // libx264 164's own filler then ended within 64 bytes of that buffer's end,
  // its NAL padding landed past it and the heap broke ("free(): invalid next
  // size" in a plain build, an invalid write under valgrind). The test keeps
  // to two processors, so that the slices do not depend on the machine.
  FirstProcessors machine(2);
  if (!machine.Pinned()) GTEST_SKIP() << "fewer than two processors to run on";
  EncodeRun run;
  run.Configure(KestrelInputFormatYUY2, 74, 124,
                {{&H264PropPicCodingMode, H264PicCodingFieldTFF},
                 {&H264PropSearchMode, H264SearchModeSpeed},
                 {&H264PropRCMode, H264RCModeCBR},
                 {kTarget, 8000},
                 {kMax, 8000}});
  FrameFormat slow = MakeFormat(KestrelInputFormatYUY2, 74, 124, 100);
  ASSERT_EQ(run.encoder->SetInputFormat(&slow), S_OK);
  ASSERT_EQ(run.encoder->Start(), S_OK);
  const std::vector<uint8_t> still = MakeFrame(KestrelInputFormatYUY2, 74, 124, 0);
  for (int i = 0; i < 30; ++i) {
    std::vector<uint8_t> frame = still;
    for (int y = 96; y < 100; ++y)
      for (int x = 32; x < 36; ++x) frame[(y * 74 + x) * 2] = static_cast<uint8_t>(16 + 7 * i + x + y);
    ASSERT_EQ(
        run.encoder->EncodeFrame(frame.data(), nullptr, static_cast<int32_t>(frame.size()), StampOf(i), i),
        S_OK);
  }
  DrainTo(run, 30);
  ASSERT_EQ(run.encoder->Stop(), S_OK);
  const StreamRun stream = DecodeOutputs(run.host.outputs);
  EXPECT_EQ(stream.decodeErrors, 0);
  ExpectOwnStamps(stream, 30);
}

TEST(EncodeE2E, FramesAcrossFlushesFormatChangeAndCommit) {
  EncodeRun run;
  run.Configure(0, 320, 240, {});
  ASSERT_EQ(run.encoder->Start(), S_OK);
  run.Frames(0, 7);
  ASSERT_EQ(run.encoder->Flush(), S_OK);
  const size_t afterFirstFlush = run.host.outputs.size();
  EXPECT_EQ(afterFirstFlush, 7u) << "one Flush empties the encoder";
  run.Frames(7, 5);
  ASSERT_EQ(run.encoder->Flush(), S_OK);
  EXPECT_EQ(run.host.outputs.size(), 12u);
  StreamRun first = DecodeOutputs(run.host.outputs);
  ExpectOwnStamps(first, 12);

  // A commit while running drains, rebuilds and goes on.
  run.host.outputs.clear();
  run.Frames(12, 6);
  int32_t gop = 12;
  ASSERT_EQ(run.encoder->SetProperty(&H264PropGopSize, &gop), S_OK);
  ASSERT_EQ(run.encoder->CommitProperties(), S_OK);
  EXPECT_EQ(run.host.outputs.size(), 6u) << "the commit lost frames";
  StreamRun beforeCommit = DecodeOutputs(run.host.outputs);
  ExpectOwnStamps(beforeCommit, 6, 12);

  // A format change through EncodeFrame: the old stream drains, the first
  // frame of the new one carries the new format.
  run.host.outputs.clear();
  run.Frames(18, 3);
  FrameFormat vga = MakeFormat(KestrelInputFormatNV12, 640, 480, 5000);
  std::vector<uint8_t> frame = MakeFrame(KestrelInputFormatNV12, 640, 480, 21);
  ASSERT_EQ(run.encoder->EncodeFrame(frame.data(), &vga, 640 * 480 * 2, StampOf(21), 21), S_OK);
  EXPECT_EQ(run.host.outputs.size(), 3u);
  run.inputFormat = KestrelInputFormatNV12;
  run.width = 640;
  run.height = 480;
  run.Frames(22, 5);
  ASSERT_EQ(run.encoder->Flush(), S_OK);
  ASSERT_EQ(run.host.outputs.size(), 9u);
  std::vector<Delivered> oldFormat(run.host.outputs.begin(), run.host.outputs.begin() + 3);
  std::vector<Delivered> newFormat(run.host.outputs.begin() + 3, run.host.outputs.end());
  ExpectOwnStamps(DecodeOutputs(oldFormat), 3, 18);
  StreamRun vgaStream = DecodeOutputs(newFormat);
  ExpectOwnStamps(vgaStream, 6, 21);
  EXPECT_EQ(vgaStream.facts.width, 640);
  ASSERT_TRUE(newFormat[0].hasFormat);
  EXPECT_EQ(newFormat[0].userValue, 21);
  EXPECT_EQ(newFormat[0].format.width, 640);
  EXPECT_EQ(newFormat[0].format.height, 480);
  EXPECT_EQ(newFormat[0].format.frameRate, 5000);
  for (size_t i = 1; i < newFormat.size(); ++i) EXPECT_FALSE(newFormat[i].hasFormat);
  for (const Delivered& d : oldFormat) EXPECT_FALSE(d.hasFormat);
}

// Frames submitted when the first coded frame arrives, the frame itself
// counted: at most 6 at the fastest setting without B frames, 18 at balanced
// and 28 at quality, half of what libx264's own threading holds at the
// matching preset, on a machine of each size up to the one the test runs on
// (the runtime lays its threads out for the cores it may use).
TEST(EncodeE2E, FirstFrameArrivesWithinEachSpeedsDelay) {
  struct DelayCase {
    int32_t searchMode, bFrames;
    size_t mostFrames;
  };
  const DelayCase kCases[] = {
      {H264SearchModeSpeed, 0, 6}, {H264SearchModeBalanced, 2, 18}, {H264SearchModeQuality, 2, 28}};
  for (int cores : {1, 2, 4, 8, 12, 16}) {
    FirstProcessors machine(cores);
    if (!machine.Pinned()) continue;  // a smaller machine than that
    for (const DelayCase& c : kCases) {
      SCOPED_TRACE(testing::Message() << cores << " cores, mode " << c.searchMode);
      EncodeRun run;
      run.Configure(KestrelInputFormatNV12, 640, 368,
                    {{&H264PropSearchMode, c.searchMode}, {&H264PropBFrames, c.bFrames}});
      ASSERT_EQ(run.encoder->Start(), S_OK);
      size_t submitted = 0;
      while (run.host.outputs.empty() && submitted < 40) {
        run.Frames(static_cast<int>(submitted), 1);
        ++submitted;
      }
      EXPECT_FALSE(run.host.outputs.empty());
      EXPECT_LE(submitted, c.mostFrames);
      ASSERT_EQ(run.encoder->Stop(), S_OK);
    }
  }
}

TEST(EncodeE2E, StartStopCyclesGiveIdenticalStreams) {
  OneProcessor pin;
  ASSERT_TRUE(pin.Pinned());
  EncodeRun run;
  run.Configure(0, 176, 144, {});
  std::vector<uint8_t> first;
  for (int cycle = 0; cycle < 3; ++cycle) {
    run.host.outputs.clear();
    run.sources.clear();
    ASSERT_EQ(run.encoder->Start(), S_OK);
    run.Frames(0, 6);
    ASSERT_EQ(run.encoder->Flush(), S_OK);
    ASSERT_EQ(run.encoder->Stop(), S_OK);
    StreamRun stream = DecodeOutputs(run.host.outputs);
    ExpectOwnStamps(stream, 6);
    if (cycle == 0)
      first = run.host.Stream();
    else
      EXPECT_EQ(run.host.Stream(), first) << "cycle " << cycle;
  }
}

TEST(EncodeE2E, DestroyingARunningEncoderIsClean) {
  for (int frames : {0, 3, 9}) {
    EncodeRun run;
    run.Configure(0, 176, 144, {});
    ASSERT_EQ(run.encoder->Start(), S_OK);
    run.Frames(0, frames);
    // The destructor closes everything without calling back.
    const size_t delivered = run.host.outputs.size();
    DeleteKestrel(run.encoder);
    run.encoder = nullptr;
    EXPECT_EQ(run.host.outputs.size(), delivered);
  }
}

}  // namespace
