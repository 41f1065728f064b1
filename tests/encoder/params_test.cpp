// The settings turned into video API parameters, and the trial
// initialisation, against the scripted fake of the video API.
#include "encoder/params.h"

#include <gtest/gtest.h>
#include <string.h>

#include "tests/fake_mfx/fake_mfx.h"
#include "tests/support/test_config.h"
#include "tests/support/trace_capture.h"

namespace {

// Checks the conversion of settings into an mfxVideoParam at two depths. The FillVideoParam tests
// look at the record alone: sizes, ratios, rate control, and the extension buffers hung on it. The
// TrialInitialisation tests go through PrepareParameters, which normalises the settings, fills the
// record and tries it on a throw-away encoder, here a fake whose answers are scripted. Tables that
// reuse one record do so to catch values left from the row before, so the order of their rows
// matters.
H264EncoderConfig Defaults() {
  TestConfig store;
  return store.Settings();
}

// A record filled from the settings, with the extension buffers it points at.
struct Filled {
  // Zeroing comes first because the fill does not write every field: a refused aspect ratio, for
  // one, stays as it was found, and would otherwise be garbage.
  explicit Filled(const H264EncoderConfig& config) {
    memset(&param, 0, sizeof param);
    FillVideoParam(config, &extensions, &param);
  }
  // param.ExtParam can point into this object's own extensions, so a copy would refer to the
  // buffers of the object it was copied from.
  Filled(const Filled&) = delete;
  Filled& operator=(const Filled&) = delete;
  VideoParamExtensions extensions;
  mfxVideoParam param;
};

// Rates are in hundredths of a frame per second. Whole rates get denominator 1, as 2500 gives
// 25/1. NTSC-style rates get 1001: 2997 gives 30000/1001, about 29.97. The rest are scaled by 100
// over 10000, so 1250 gives 125000/10000, which is 12.5. Zero and negative rates give 0/1, which
// keeps the denominator usable.
TEST(FrameRateToFraction, Examples) {
  struct {
    int32_t frameRate;
    mfxU32 n, d;
  } const cases[] = {
      {2500, 25, 1},         {3000, 30, 1},
      {5000, 50, 1},         {2997, 30000, 1001},
      {5994, 60000, 1001},   {2398, 24000, 1001},
      {1250, 125000, 10000}, {0, 0, 1},
      {1, 100, 10000},       {17200, 172, 1},
      {-2500, 0, 1},         {1498, 15000, 1001},
      {INT32_MIN, 0, 1},     {INT32_MAX, 0xFFFFFFFFu, 10000},  // saturates, no wrap
  };
  for (const auto& c : cases) {
    // Neither 7 is an expected result, so an output the function leaves unwritten fails the
    // comparison.
    mfxU32 n = 7, d = 7;
    FrameRateToFraction(c.frameRate, &n, &d);
    EXPECT_EQ(n, c.n) << c.frameRate;
    EXPECT_EQ(d, c.d) << c.frameRate;
  }
}

// Coded width rounds up to a multiple of 16. Height does too for progressive, but to a multiple of
// 32 for field coding, where each field needs whole macroblock rows: 720 stays 720 progressive and
// becomes 736 with fields. 1080 gives 1088 as 68 rows of 16. A width of 720 stays as it is in both
// modes, which shows that the 32 applies to height only.
TEST(FillVideoParam, SizesAndCrop) {
  struct {
    int32_t width, height;
    H264PicCodingMode mode;
    mfxU16 codedWidth, codedHeight;
  } const cases[] = {
      {1920, 1080, H264PicCodingProgressive, 1920, 1088}, {1280, 720, H264PicCodingFieldTFF, 1280, 736},
      {1280, 720, H264PicCodingProgressive, 1280, 720},   {720, 576, H264PicCodingProgressive, 720, 576},
      {720, 576, H264PicCodingFieldBFF, 720, 576},        {720, 480, H264PicCodingProgressive, 720, 480},
      {720, 480, H264PicCodingFieldTFF, 720, 480},        {8, 8, H264PicCodingProgressive, 16, 16},
      {3008, 2392, H264PicCodingFieldBFF, 3008, 2400},
  };
  for (const auto& c : cases) {
    H264EncoderConfig config = Defaults();
    config.width = c.width;
    config.height = c.height;
    config.picCodingMode = c.mode;
    // FrameInfo is copied out by value, since the temporary Filled is gone at the end of this
    // statement.
    const mfxFrameInfo info = Filled(config).param.mfx.FrameInfo;
    EXPECT_EQ(info.Width, c.codedWidth) << c.width << "x" << c.height;
    EXPECT_EQ(info.Height, c.codedHeight) << c.width << "x" << c.height << " mode " << c.mode;
    EXPECT_EQ(info.CropX, 0);
    EXPECT_EQ(info.CropY, 0);
    // The crop carries the requested size unrounded, so a decoder shows 1920x1080 out of the
    // 1920x1088 that is coded.
    EXPECT_EQ(info.CropW, c.width);
    EXPECT_EQ(info.CropH, c.height);
  }
}

TEST(FillVideoParam, FieldsFromTheDefaults) {
  VideoParamExtensions extensions;
  mfxVideoParam param;
  memset(&param, 0, sizeof param);
  // Set by the caller before the fill, which has to leave it alone; the check after the call would
  // catch a fill that clears the whole record.
  param.mfx.CodecId = MFX_CODEC_AVC;
  FillVideoParam(Defaults(), &extensions, &param);
  EXPECT_EQ(param.mfx.CodecId, static_cast<mfxU32>(MFX_CODEC_AVC));
  EXPECT_EQ(param.mfx.FrameInfo.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
  EXPECT_EQ(param.mfx.FrameInfo.ChromaFormat, MFX_CHROMAFORMAT_YUV420);
  EXPECT_EQ(param.mfx.FrameInfo.PicStruct, MFX_PICSTRUCT_PROGRESSIVE);
  EXPECT_EQ(param.mfx.FrameInfo.FrameRateExtN, 30000u);
  EXPECT_EQ(param.mfx.FrameInfo.FrameRateExtD, 1001u);
  EXPECT_EQ(param.mfx.FrameInfo.AspectRatioW, 12);  // 320x240 at 4:3, unreduced
  EXPECT_EQ(param.mfx.FrameInfo.AspectRatioH, 12);
  EXPECT_EQ(param.mfx.TargetUsage, MFX_TARGETUSAGE_BEST_QUALITY);
  EXPECT_EQ(param.mfx.GopPicSize, 30);
  // Two B frames plus one: the distance from one reference frame to the next.
  EXPECT_EQ(param.mfx.GopRefDist, 3);
  EXPECT_EQ(param.mfx.NumRefFrame, 3);
  EXPECT_EQ(param.mfx.RateControlMethod, MFX_RATECONTROL_VBR);
  EXPECT_EQ(param.mfx.TargetKbps, 288);
  EXPECT_EQ(param.mfx.MaxKbps, 400);
  EXPECT_EQ(param.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
  // Left to the encoder.
  EXPECT_EQ(param.mfx.CodecProfile, 0);
  EXPECT_EQ(param.mfx.CodecLevel, 0);
  EXPECT_EQ(param.AsyncDepth, 0);
  EXPECT_EQ(param.NumExtParam, 0);
  EXPECT_EQ(param.mfx.IdrInterval, 0);
  EXPECT_EQ(param.mfx.NumSlice, 0);
  EXPECT_EQ(param.mfx.BRCParamMultiplier, 0);
}

// The latency reaches the encoder in the video API's own terms: how many
// operations the library keeps in flight, and what the session is for, in
// the third coding options that a capped constant quality shares. The default
// sends neither, as a library without the property.
TEST(FillVideoParam, TheLatencyNamesTheSessionsScenario) {
  // The row with the default latency has to stay last. It follows a row that set AsyncDepth to 1
  // and attached a buffer, so it passes only if the fill puts the depth back to 0 and detaches the
  // buffer.
  const struct {
    H264Latency latency;
    H264RCMode rc;
    mfxU16 asyncDepth;
    mfxU16 scenario;  // MFX_SCENARIO_UNKNOWN: no buffer
  } cases[] = {{H264LatencyLowest, H264RCModeVBR, 1, MFX_SCENARIO_VIDEO_CONFERENCE},
               {H264LatencyThroughput, H264RCModeVBR, 0, MFX_SCENARIO_ARCHIVE},
               {H264LatencyLowest, H264RCModeCRF, 1, MFX_SCENARIO_VIDEO_CONFERENCE},
               {H264LatencyDefault, H264RCModeVBR, 0, MFX_SCENARIO_UNKNOWN}};
  // One parameter set through all of them, as the encoder reuses its own: a
  // buffer of an earlier value must not linger.
  mfxVideoParam param;
  memset(&param, 0, sizeof param);
  VideoParamExtensions extensions;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "latency " << c.latency << ", rc " << c.rc);
    H264EncoderConfig config = Defaults();
    config.latency = c.latency;
    config.rcMode = c.rc;
    config.qualityMaxKbps = 4000;  // a cap: QVBR, whose quality rides in the same buffer
    FillVideoParam(config, &extensions, &param);
    EXPECT_EQ(param.AsyncDepth, c.asyncDepth);
    if (c.scenario == MFX_SCENARIO_UNKNOWN) {
      EXPECT_EQ(param.NumExtParam, 0);
      EXPECT_EQ(param.ExtParam, nullptr);
      // With nothing attached, whatever codingOption3 still holds from an earlier row does not
      // reach the encoder, so its contents are not checked.
      continue;
    }
    // ASSERT rather than EXPECT, because the next line reads ExtParam[0], which is a null
    // dereference when no buffer is attached.
    ASSERT_EQ(param.NumExtParam, 1);
    ASSERT_EQ(param.ExtParam[0], &extensions.codingOption3.Header);
    EXPECT_EQ(extensions.codingOption3.Header.BufferId, static_cast<mfxU32>(MFX_EXTBUFF_CODING_OPTION3));
    EXPECT_EQ(extensions.codingOption3.Header.BufferSz, sizeof(mfxExtCodingOption3));
    EXPECT_EQ(extensions.codingOption3.ScenarioInfo, c.scenario);
    // The VBR rows also have a quality and a cap in their settings, yet must send 0: the quality
    // belongs in this buffer only under capped constant quality.
    EXPECT_EQ(extensions.codingOption3.QVBRQuality, c.rc == H264RCModeCRF ? config.quality : 0);
  }
}

TEST(FillVideoParam, Mappings) {
  // Literal numbers pin the values the video API defines, 1 for best quality, 4 for balanced and 7
  // for best speed, independently of the names used in the fill.
  struct {
    H264SearchMode search;
    mfxU16 targetUsage;
  } const search[] = {{H264SearchModeQuality, 1}, {H264SearchModeSpeed, 7}, {H264SearchModeBalanced, 4}};
  for (const auto& c : search) {
    H264EncoderConfig config = Defaults();
    config.searchMode = c.search;
    EXPECT_EQ(Filled(config).param.mfx.TargetUsage, c.targetUsage);
  }
  struct {
    H264PicCodingMode mode;
    mfxU16 picStruct;
  } const coding[] = {{H264PicCodingProgressive, 1}, {H264PicCodingFieldTFF, 2}, {H264PicCodingFieldBFF, 4}};
  for (const auto& c : coding) {
    H264EncoderConfig config = Defaults();
    config.picCodingMode = c.mode;
    EXPECT_EQ(Filled(config).param.mfx.FrameInfo.PicStruct, c.picStruct);
  }
  struct {
    H264RCMode rc;
    mfxU16 method;
  } const rate[] = {{H264RCModeVBR, MFX_RATECONTROL_VBR},
                    {H264RCModeCBR, MFX_RATECONTROL_CBR},
                    {H264RCModeCRF, MFX_RATECONTROL_ICQ}};
  // The constant quality row expects ICQ because the defaults set no cap; with one, the method
  // would be QVBR.
  for (const auto& c : rate) {
    H264EncoderConfig config = Defaults();
    config.rcMode = c.rc;
    EXPECT_EQ(Filled(config).param.mfx.RateControlMethod, c.method);
  }
  struct {
    H264IOPattern io;
    mfxU16 pattern;
  } const io[] = {{H264IOPatternVideoMemory, MFX_IOPATTERN_IN_VIDEO_MEMORY},
                  {H264IOPatternSystemMemory, MFX_IOPATTERN_IN_SYSTEM_MEMORY}};
  for (const auto& c : io) {
    H264EncoderConfig config = Defaults();
    config.ioPattern = c.io;
    EXPECT_EQ(Filled(config).param.IOPattern, c.pattern);
  }
}

// GopRefDist 0 would be "encoder's choice", which brings B frames back.
// The constant quality is the video API's ICQ, and under a cap its QVBR;
// the cap, not the VBR rates, is QVBR's target and peak. A record filled
// again keeps nothing of an earlier mode.
TEST(FillVideoParam, ConstantQualityIsIcqOrUnderACapQvbr) {
  // In mfxInfoMFX, TargetKbps shares its storage with ICQQuality, so the "crf" row expects 23
  // there as a quality and not as a rate. The capped row moves the quality 30 into the extension
  // buffer and puts 4000 in both rate fields. The last two rows set the same cap under VBR and
  // CBR, where it has to be ignored: the default 288 and 400 go out, and the buffer left from the
  // row before is gone.
  struct {
    const char* name;
    H264RCMode rc;
    int32_t quality, cap;
    mfxU16 method, target, max, qvbrQuality;
  } const cases[] = {
      {"crf", H264RCModeCRF, 23, 0, MFX_RATECONTROL_ICQ, 23, 0, 0},
      {"crf 51", H264RCModeCRF, 51, 0, MFX_RATECONTROL_ICQ, 51, 0, 0},
      {"crf capped", H264RCModeCRF, 30, 4000, MFX_RATECONTROL_QVBR, 4000, 4000, 30},
      {"vbr with a cap set", H264RCModeVBR, 30, 4000, MFX_RATECONTROL_VBR, 288, 400, 0},
      {"cbr with a cap set", H264RCModeCBR, 30, 4000, MFX_RATECONTROL_CBR, 288, 400, 0},
  };
  VideoParamExtensions extensions;
  mfxVideoParam param;
  memset(&param, 0, sizeof param);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264EncoderConfig config = Defaults();
    config.rcMode = c.rc;
    config.quality = c.quality;
    config.qualityMaxKbps = c.cap;
    FillVideoParam(config, &extensions, &param);
    EXPECT_EQ(param.mfx.RateControlMethod, c.method);
    EXPECT_EQ(param.mfx.TargetKbps, c.target);  // ICQQuality for ICQ
    EXPECT_EQ(param.mfx.MaxKbps, c.max);
    // This field is in a union too, with QPI, so a value left here could be read differently under
    // another rate control method.
    EXPECT_EQ(param.mfx.InitialDelayInKB, 0);
    if (c.qvbrQuality == 0) {
      EXPECT_EQ(param.NumExtParam, 0);
      continue;
    }
    ASSERT_EQ(param.NumExtParam, 1);
    ASSERT_EQ(param.ExtParam[0], &extensions.codingOption3.Header);
    EXPECT_EQ(extensions.codingOption3.Header.BufferId, static_cast<mfxU32>(MFX_EXTBUFF_CODING_OPTION3));
    EXPECT_EQ(extensions.codingOption3.Header.BufferSz, sizeof(mfxExtCodingOption3));
    EXPECT_EQ(extensions.codingOption3.QVBRQuality, c.qvbrQuality);
  }
}

// The signal description goes with the record only where the settings say
// something; unspecified throughout, the record is the one it always was.
TEST(FillVideoParam, ColourDescriptionIsAttachedOnlyWhereSomethingIsSaid) {
  // A 2 means unspecified in the three colour codes. One code other than 2 is enough to set the
  // description flag, and the others then go out as 2. A range alone attaches the buffer without
  // that flag. "limited range" has both flags at 0 and is still attached, because stating limited
  // range differs from saying nothing.
  struct {
    const char* name;
    int32_t range, primaries, transfer, matrix;
    bool attached;
    mfxU16 fullRange, described;
  } const cases[] = {
      {"unspecified", H264ColourRangeUnspecified, 2, 2, 2, false, 0, 0},
      {"full range", H264ColourRangeFull, 2, 2, 2, true, 1, 0},
      {"limited range", H264ColourRangeLimited, 2, 2, 2, true, 0, 0},
      {"bt709 primaries", H264ColourRangeUnspecified, 1, 2, 2, true, 0, 1},
      {"pq transfer", H264ColourRangeUnspecified, 2, 16, 2, true, 0, 1},
      {"bt2020 matrix, full range", H264ColourRangeFull, 2, 2, 9, true, 1, 1},
  };
  VideoParamExtensions extensions;
  mfxVideoParam param;
  memset(&param, 0, sizeof param);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264EncoderConfig config = Defaults();
    config.colourRange = c.range;
    config.colourPrimaries = c.primaries;
    config.transferCharacteristics = c.transfer;
    config.matrixCoefficients = c.matrix;
    FillVideoParam(config, &extensions, &param);
    if (!c.attached) {
      EXPECT_EQ(param.NumExtParam, 0);
      EXPECT_EQ(param.ExtParam, nullptr);
      continue;
    }
    ASSERT_EQ(param.NumExtParam, 1);
    // The pointer must lead to the caller's extensions, not to a temporary inside the fill,
    // because the encoder follows it later.
    ASSERT_EQ(param.ExtParam[0], &extensions.signalInfo.Header);
    const mfxExtVideoSignalInfo& s = extensions.signalInfo;
    EXPECT_EQ(s.Header.BufferId, static_cast<mfxU32>(MFX_EXTBUFF_VIDEO_SIGNAL_INFO));
    EXPECT_EQ(s.Header.BufferSz, sizeof(mfxExtVideoSignalInfo));
    EXPECT_EQ(s.VideoFormat, 5);
    EXPECT_EQ(s.VideoFullRange, c.fullRange);
    EXPECT_EQ(s.ColourDescriptionPresent, c.described);
    EXPECT_EQ(s.ColourPrimaries, c.primaries);
    EXPECT_EQ(s.TransferCharacteristics, c.transfer);
    EXPECT_EQ(s.MatrixCoefficients, c.matrix);
  }

  // Both at once: the cap's options and the description.
  H264EncoderConfig config = Defaults();
  // The record still carries the signal buffer of the last row here. A count of exactly 2 shows
  // that the list is rebuilt on each fill and not appended to.
  config.rcMode = H264RCModeCRF;
  config.qualityMaxKbps = 2000;
  config.colourPrimaries = H264PrimariesBT709;
  FillVideoParam(config, &extensions, &param);
  ASSERT_EQ(param.NumExtParam, 2);
  EXPECT_EQ(param.ExtParam[0]->BufferId, static_cast<mfxU32>(MFX_EXTBUFF_CODING_OPTION3));
  EXPECT_EQ(param.ExtParam[1]->BufferId, static_cast<mfxU32>(MFX_EXTBUFF_VIDEO_SIGNAL_INFO));
}

// GopRefDist counts the step between reference frames, so no B frames is 1 and twelve are 13. Zero
// must not come out, as the library would then pick a distance itself.
TEST(FillVideoParam, GopRefDistIsBFramesPlusOne) {
  for (int32_t bFrames : {0, 1, 2, 12}) {
    H264EncoderConfig config = Defaults();
    config.bFrames = bFrames;
    EXPECT_EQ(Filled(config).param.mfx.GopRefDist, bFrames + 1);
  }
}

TEST(FillVideoParam, RestrictedProfilesReachTheEncoder) {
  // The unrestricted row comes last for a reason: MFX_PROFILE_UNKNOWN is 0, and only after a row
  // that wrote a real profile does this show that the field is written back and not just skipped.
  struct {
    H264Profile profile;
    mfxU16 codecProfile;
  } const cases[] = {
      {H264ProfileBaseline, MFX_PROFILE_AVC_BASELINE},
      {H264ProfileMain, MFX_PROFILE_AVC_MAIN},
      {H264ProfileExtended, MFX_PROFILE_AVC_EXTENDED},
      {H264ProfileUnrestricted, MFX_PROFILE_UNKNOWN},
  };
  VideoParamExtensions extensions;
  mfxVideoParam param;
  memset(&param, 0, sizeof param);
  for (const auto& c : cases) {
    H264EncoderConfig config = Defaults();
    config.profile = c.profile;
    FillVideoParam(config, &extensions, &param);  // reused: an earlier profile must not linger
    EXPECT_EQ(param.mfx.CodecProfile, c.codecProfile) << c.profile;
  }
}

// The level asked for reaches the encoder, which writes it where the stream
// fits it; the default, the highest, leaves the choice to the encoder.
TEST(FillVideoParam, LevelsAskedForReachTheEncoder) {
  // The highest level stands after 5.1 so that its 0, MFX_LEVEL_UNKNOWN, has to replace a level
  // already in the record.
  struct {
    H264Level level;
    mfxU16 codecLevel;
  } const cases[] = {
      {H264Level10, MFX_LEVEL_AVC_1},  {H264Level31, MFX_LEVEL_AVC_31},  {H264Level41, MFX_LEVEL_AVC_41},
      {H264Level51, MFX_LEVEL_AVC_51}, {H264Level52, MFX_LEVEL_UNKNOWN},
  };
  VideoParamExtensions extensions;
  mfxVideoParam param;
  memset(&param, 0, sizeof param);
  for (const auto& c : cases) {
    H264EncoderConfig config = Defaults();
    config.level = c.level;
    FillVideoParam(config, &extensions, &param);
    EXPECT_EQ(param.mfx.CodecLevel, c.codecLevel) << c.level;
  }
}

// In most rows each side of the display ratio is multiplied by the opposite side of the reduced
// picture size. 720x480 reduces to 3:2, so 4:3 gives 4*2 : 3*3 = 8:9, and 16:9 gives 16*2 : 9*3 =
// 32:27. The results are not reduced, so square pixels appear as 144:144, 12:12 or 1000:1000. The
// visible height goes in, not the coded one.
TEST(FillVideoParam, SampleAspectRatioOfTheVisiblePicture) {
  struct {
    int32_t width, height, aspectWidth, aspectHeight;
    mfxU16 sarW, sarH;
  } const cases[] = {
      {1920, 1080, 16, 9, 144, 144},  // square pixels, not 272:270 of 1920x1088
      {720, 480, 4, 3, 8, 9},         {720, 480, 16, 9, 32, 27}, {720, 576, 16, 9, 64, 45},
      {1280, 1024, 5, 4, 1000, 1000}, {320, 240, 4, 3, 12, 12},  {1280, 720, 16, 9, 144, 144},
  };
  for (const auto& c : cases) {
    H264EncoderConfig config = Defaults();
    config.width = c.width;
    config.height = c.height;
    config.aspectWidth = c.aspectWidth;
    config.aspectHeight = c.aspectHeight;
    const mfxFrameInfo info = Filled(config).param.mfx.FrameInfo;
    EXPECT_EQ(info.AspectRatioW, c.sarW) << c.width << "x" << c.height << " " << c.aspectWidth;
    EXPECT_EQ(info.AspectRatioH, c.sarH) << c.width << "x" << c.height << " " << c.aspectWidth;
  }
}

TEST(FillVideoParam, RefusedAspectKeepsThePreviousRatio) {
  H264EncoderConfig config = Defaults();
  // Zero reaches the fill only because this test calls it directly. PrepareParameters normalises
  // first and replaces an unusable ratio, as the last test shows with -1.
  config.aspectWidth = 0;
  VideoParamExtensions extensions;
  mfxVideoParam param;
  memset(&param, 0, sizeof param);
  // An unusual ratio that the default settings would not produce, so finding it afterwards proves
  // the fields were not written.
  param.mfx.FrameInfo.AspectRatioW = 7;
  param.mfx.FrameInfo.AspectRatioH = 5;
  TraceCapture trace;
  FillVideoParam(config, &extensions, &param);
  EXPECT_EQ(param.mfx.FrameInfo.AspectRatioW, 7);
  EXPECT_EQ(param.mfx.FrameInfo.AspectRatioH, 5);
  // The comparison is with the whole list: the refusal has to leave this one trace point and no
  // other.
  EXPECT_EQ(trace.Take(), TracePoints{TracePoint::kAspectWidthZero});
}

// The fake keeps its scripts, counters and open sessions globally, so each test starts from a
// reset. The check in TearDown makes every test here also prove that the trial closed its session,
// whatever answer was scripted.
class TrialInitialisation : public testing::Test {
 protected:
  void SetUp() override { fakemfx::Reset(); }
  void TearDown() override { EXPECT_EQ(fakemfx::OpenSessions(), 0); }
};

TEST_F(TrialInitialisation, RunsInSoftwareInSystemMemoryAndRestoresThePattern) {
  H264EncoderConfig config = Defaults();
  // Video memory is asked for so that the trial's switch to system memory shows. With the default
  // pattern, the check for a restored pattern would pass even if nothing were restored.
  config.ioPattern = H264IOPatternVideoMemory;
  VideoParamExtensions extensions;
  mfxVideoParam param;
  memset(&param, 0, sizeof param);
  param.mfx.CodecId = MFX_CODEC_AVC;
  PrepareParameters(&config, false, &extensions, &param);
  EXPECT_EQ(fakemfx::Calls(fakemfx::Fn::Init), 1);
  EXPECT_EQ(fakemfx::LastInitImpl(), static_cast<mfxIMPL>(MFX_IMPL_SOFTWARE));
  EXPECT_EQ(fakemfx::LastInitVersion().Major, 1);
  EXPECT_EQ(fakemfx::LastInitVersion().Minor, 0);
  EXPECT_EQ(fakemfx::Calls(fakemfx::Fn::EncodeInit), 1);
  // This is the record as the fake received it at EncodeInit. The check on param at the end of the
  // test sees it after the trial, with the caller's pattern back.
  EXPECT_EQ(fakemfx::LastInitParam().IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
  EXPECT_EQ(fakemfx::Calls(fakemfx::Fn::EncodeClose), 1);
  EXPECT_EQ(fakemfx::Calls(fakemfx::Fn::Close), 1);
  EXPECT_EQ(param.IOPattern, MFX_IOPATTERN_IN_VIDEO_MEMORY);
}

TEST_F(TrialInitialisation, IncompatibleWarningOnlyLowersRates) {
  // The ceiling is 52428, applied to each rate separately. 60000/65535 becomes 52428/52428, while
  // 50000/65535 keeps its target and loses only the excess of its peak. 52428 and 52429 test both
  // sides of the limit, and 288/400 shows that lower rates are not pulled up to it.
  struct {
    int32_t target, max, expectedTarget, expectedMax;
  } const cases[] = {
      {288, 400, 288, 400},         {52428, 52428, 52428, 52428}, {60000, 65535, 52428, 52428},
      {50000, 65535, 50000, 52428}, {52429, 52429, 52428, 52428},
  };
  for (const auto& c : cases) {
    // Each row needs its own reset, before the script is set, so that calls and answers of the
    // previous row do not count towards this one.
    fakemfx::Reset();
    fakemfx::Script(fakemfx::Fn::EncodeInit, {MFX_WRN_INCOMPATIBLE_VIDEO_PARAM});
    H264EncoderConfig config = Defaults();
    config.targetKbps = c.target;
    config.maxKbps = c.max;
    VideoParamExtensions extensions;
    mfxVideoParam param;
    memset(&param, 0, sizeof param);
    PrepareParameters(&config, false, &extensions, &param);
    EXPECT_EQ(config.targetKbps, c.expectedTarget) << c.target;
    EXPECT_EQ(config.maxKbps, c.expectedMax) << c.max;
    // The lowered rates reach the parameters only at the next fill.
    EXPECT_EQ(param.mfx.TargetKbps, static_cast<mfxU16>(c.target));
    EXPECT_EQ(param.mfx.MaxKbps, static_cast<mfxU16>(c.max));
    EXPECT_EQ(param.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
  }
}

TEST_F(TrialInitialisation, OtherAnswersChangeNothing) {
  // The partial acceleration row shows that a warning as such is not enough: of the statuses tried
  // in these tests, only MFX_WRN_INCOMPATIBLE_VIDEO_PARAM lowers the rates.
  const struct {
    fakemfx::Fn fn;
    mfxStatus status;
  } cases[] = {
      {fakemfx::Fn::EncodeInit, MFX_ERR_NONE},
      {fakemfx::Fn::EncodeInit, MFX_WRN_PARTIAL_ACCELERATION},
      {fakemfx::Fn::EncodeInit, MFX_ERR_INVALID_VIDEO_PARAM},
      {fakemfx::Fn::EncodeInit, MFX_ERR_UNSUPPORTED},
      {fakemfx::Fn::Init, MFX_ERR_UNSUPPORTED},  // no session: the Init fails on a null handle
  };
  for (const auto& c : cases) {
    fakemfx::Reset();
    fakemfx::Script(c.fn, {c.status});
    H264EncoderConfig config = Defaults();
    // Both rates lie above the 52428 ceiling, so a lowering applied by mistake would change them
    // and fail the comparison below.
    config.targetKbps = 60000;
    config.maxKbps = 65535;
    config.ioPattern = H264IOPatternVideoMemory;
    const H264EncoderConfig before = config;
    VideoParamExtensions extensions;
    mfxVideoParam param;
    memset(&param, 0, sizeof param);
    PrepareParameters(&config, false, &extensions, &param);
    // Only the normalisation's hardware flag differs (no hardware here).
    H264EncoderConfig expected = before;
    expected.hardwareAvailable = 0;
    // Comparing the whole struct also catches a change to a setting that this test does not name.
    EXPECT_EQ(memcmp(&config, &expected, sizeof config), 0) << fakemfx::Name(c.fn) << " " << c.status;
    EXPECT_EQ(param.IOPattern, MFX_IOPATTERN_IN_VIDEO_MEMORY);
    // Checked in each pass, since TearDown sees the fake only after the last row and each row
    // begins with a reset.
    EXPECT_EQ(fakemfx::OpenSessions(), 0);
  }
}

TEST_F(TrialInitialisation, PrepareNormalisesBeforeFilling) {
  H264EncoderConfig config = Defaults();
  // Baseline allows neither B frames nor field coding, so the settings contradict each other until
  // they are normalised. Filling first would give a distance of 3, a field picture structure and a
  // coded height of 736 in place of 720.
  config.profile = H264ProfileBaseline;
  config.picCodingMode = H264PicCodingFieldTFF;
  config.width = 1280;
  config.height = 720;
  config.aspectWidth = -1;
  VideoParamExtensions extensions;
  mfxVideoParam param;
  memset(&param, 0, sizeof param);
  PrepareParameters(&config, false, &extensions, &param);
  EXPECT_EQ(config.bFrames, 0);
  EXPECT_EQ(param.mfx.GopRefDist, 1);
  EXPECT_EQ(param.mfx.FrameInfo.PicStruct, MFX_PICSTRUCT_PROGRESSIVE);
  EXPECT_EQ(param.mfx.FrameInfo.Height, 720);
  EXPECT_EQ(param.mfx.CodecProfile, MFX_PROFILE_AVC_BASELINE);
  // The default 288 and 400 are both below the floor for this size and rate, so both are raised to
  // 450 and target and peak become equal.
  EXPECT_EQ(param.mfx.TargetKbps, 450);  // floor of 1280x720 at 29.97
  EXPECT_EQ(param.mfx.MaxKbps, 450);
  EXPECT_EQ(param.mfx.FrameInfo.AspectRatioW, 4 * 9);  // 4:3 fallback on 16:9 coded shape
  EXPECT_EQ(param.mfx.FrameInfo.AspectRatioH, 3 * 16);
}

}  // namespace
