// The parameters FillVideoParam makes are accepted by the real encoder (the
// dispatcher loading our runtime), and the trial initialisation against it
// never raises a bit rate.
#include <gtest/gtest.h>
#include <string.h>
#include <vpl/mfxvideo++.h>

#include "encoder/params.h"
#include "tests/support/test_config.h"

namespace {

// Initialises a real MFXVideoENCODE on a software session with the records PrepareParameters
// makes, then reads them back with GetVideoParam. One test overlays each row of a table on the
// default settings and checks rates, visible size and B frames; the other varies only the latency.
// The record is zeroed and given its codec id before it is prepared, and its extension buffers
// must stay alive until Init has read them. An encoder is closed before the next one opens on the
// shared session.
H264EncoderConfig Defaults() {
  TestConfig store;
  return store.Settings();
}

struct Case {
  const char* name;
  int32_t width, height, frameRate;
  H264Profile profile;
  H264Level level;
  H264PicCodingMode mode;
  H264RCMode rc;
  int32_t bFrames, target, max;
};

// "baseline cbr" asks for two B frames on purpose, though the checks below expect none for
// Baseline. "smallest" is smaller than one 16x16 macroblock, so its coded and visible sizes must
// differ.
const Case kCases[] = {
    {"defaults", 320, 240, 2997, H264ProfileUnrestricted, H264Level52, H264PicCodingProgressive,
     H264RCModeVBR, 2, 288, 400},
    {"baseline cbr", 1280, 720, 2500, H264ProfileBaseline, H264Level31, H264PicCodingProgressive,
     H264RCModeCBR, 2, 2000, 2000},
    {"main interlaced", 1920, 1080, 5994, H264ProfileMain, H264Level41, H264PicCodingFieldTFF, H264RCModeVBR,
     2, 6000, 8000},
    {"extended", 720, 576, 5000, H264ProfileExtended, H264Level30, H264PicCodingFieldBFF, H264RCModeVBR, 1,
     288, 400},
    {"smallest", 8, 8, 1250, H264ProfileUnrestricted, H264Level10, H264PicCodingProgressive, H264RCModeVBR, 0,
     41, 41},
};

H264EncoderConfig ConfigFor(const Case& c) {
  H264EncoderConfig config = Defaults();
  config.width = c.width;
  config.height = c.height;
  config.frameRate = c.frameRate;
  config.profile = c.profile;
  config.level = c.level;
  config.picCodingMode = c.mode;
  config.rcMode = c.rc;
  config.bFrames = c.bFrames;
  config.targetKbps = c.target;
  config.maxKbps = c.max;
  return config;
}

class RealEncoder : public testing::Test {
 protected:
  void SetUp() override {
    // Minor stays 0, so any 1.x runtime will do. A failed ASSERT here keeps the test body from
    // running without a session.
    mfxVersion version = {};
    version.Major = 1;
    ASSERT_EQ(session.Init(MFX_IMPL_SOFTWARE, &version), MFX_ERR_NONE) << "software runtime not found";
  }
  MFXVideoSession session;
};

TEST_F(RealEncoder, AcceptsThePreparedParameters) {
  for (const Case& c : kCases) {
    H264EncoderConfig config = ConfigFor(c);
    VideoParamExtensions extensions;
    mfxVideoParam param;
    memset(&param, 0, sizeof param);
    param.mfx.CodecId = MFX_CODEC_AVC;
    // The call changes config in place, while param keeps the rates it was filled with before the
    // trial. Equal rates afterwards therefore mean the trial lowered nothing.
    PrepareParameters(&config, false, &extensions, &param);
    // The trial never raises a rate; below the ceiling it keeps it.
    EXPECT_EQ(config.targetKbps, param.mfx.TargetKbps) << c.name;
    EXPECT_EQ(config.maxKbps, param.mfx.MaxKbps) << c.name;

    MFXVideoENCODE encoder(session);
    const mfxStatus status = encoder.Init(&param);
    // Warnings are positive and errors negative in mfxStatus, so an adjusted parameter passes
    // here; the latency test below demands MFX_ERR_NONE.
    EXPECT_GE(status, MFX_ERR_NONE) << c.name;
    mfxVideoParam actual;
    memset(&actual, 0, sizeof actual);
    ASSERT_EQ(encoder.GetVideoParam(&actual), MFX_ERR_NONE) << c.name;
    // The crop holds the visible size. Width and Height are rounded up to whole macroblocks, such
    // as 1080 to 1088, and would not match the request.
    EXPECT_EQ(actual.mfx.FrameInfo.CropW, c.width) << c.name;
    EXPECT_EQ(actual.mfx.FrameInfo.CropH, c.height) << c.name;
    if (c.profile == H264ProfileBaseline) {
      // A Baseline request gets no B frames and no High-profile stream.
      EXPECT_EQ(actual.mfx.GopRefDist, 1) << c.name;
      EXPECT_TRUE(actual.mfx.CodecProfile == MFX_PROFILE_AVC_BASELINE ||
                  actual.mfx.CodecProfile == MFX_PROFILE_AVC_CONSTRAINED_BASELINE)
          << actual.mfx.CodecProfile;
    }
    if (c.bFrames == 0) {
      EXPECT_EQ(actual.mfx.GopRefDist, 1) << c.name;
    }
    encoder.Close();
  }
}

// Each latency opens the real encoder without a warning, and the encoder
// reads back the scenario it was given.
TEST_F(RealEncoder, TakesEachLatencyAsAScenario) {
  const struct {
    H264Latency latency;
    mfxU16 scenario;
  } cases[] = {{H264LatencyDefault, MFX_SCENARIO_UNKNOWN},
               {H264LatencyLowest, MFX_SCENARIO_VIDEO_CONFERENCE},
               {H264LatencyThroughput, MFX_SCENARIO_ARCHIVE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latency);
    H264EncoderConfig config = Defaults();
    config.latency = c.latency;
    mfxVideoParam param;
    memset(&param, 0, sizeof param);
    param.mfx.CodecId = MFX_CODEC_AVC;
    VideoParamExtensions extensions;
    PrepareParameters(&config, false, &extensions, &param);
    MFXVideoENCODE encoder(session);
    EXPECT_EQ(encoder.Init(&param), MFX_ERR_NONE);
    mfxExtCodingOption3 read;
    memset(&read, 0, sizeof read);
    read.Header.BufferId = MFX_EXTBUFF_CODING_OPTION3;
    read.Header.BufferSz = sizeof read;
    // A value that is none of the expected scenarios. MFX_SCENARIO_UNKNOWN is 0, so on a zeroed
    // field the default row would pass even if the encoder wrote nothing back.
    read.ScenarioInfo = 0xFFFF;
    mfxExtBuffer* attached[] = {&read.Header};
    mfxVideoParam actual;
    memset(&actual, 0, sizeof actual);
    actual.ExtParam = attached;
    actual.NumExtParam = 1;
    ASSERT_EQ(encoder.GetVideoParam(&actual), MFX_ERR_NONE);
    EXPECT_EQ(read.ScenarioInfo, c.scenario);
    EXPECT_EQ(actual.AsyncDepth, param.AsyncDepth);
    encoder.Close();
  }
}

}  // namespace
