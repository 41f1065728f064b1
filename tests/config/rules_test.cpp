// The catalogue's rules: which keys may be set, what each key accepts, and
// the normalisation.
#include <gtest/gtest.h>
#include <limits.h>

#include "tests/support/test_config.h"

namespace {

// Holds IsSupportedProperty, ValidateProperty, NormalizeConfig and BitRateFloor against tables of
// inputs and expected answers. The PropertyRules tests ask first whether a key may be set and then
// which values it takes, directly or through a TestConfig store where the answer depends on values
// set before. The Normalize tests copy the store's defaults, write fields straight into the
// record, run NormalizeConfig and compare the fields afterwards; writing directly lets them reach
// states that Set refuses, such as another width. Each test builds its own store or record, so
// their order does not matter.
const GUID kUnknownKey = {0xDEADBEEF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

TEST(PropertyRules, AllButTheReadOnlyKeysMayBeWritten) {
  struct {
    const GUID* key;
    HRESULT expected;
  } const cases[] = {
      {&H264PropProfile, S_OK},
      {&H264PropLevel, S_OK},
      {&H264PropGopSize, S_OK},
      {&H264PropBFrames, S_OK},
      {&H264PropRefFrames, S_OK},
      {&H264PropRCMode, S_OK},
      {&H264PropMaxKbps, S_OK},
      {&H264PropTargetKbps, S_OK},
      {&H264PropPicCodingMode, S_OK},
      {&H264PropSearchMode, S_OK},
      {&H264PropWidth, E_INVALIDARG},
      {&H264PropHeight, E_INVALIDARG},
      {&H264PropFrameRate, E_INVALIDARG},
      {&H264PropAspectWidth, S_OK},
      {&H264PropAspectHeight, S_OK},
      {&H264PropHardwareAvailable, E_INVALIDARG},
      {&H264PropIOPattern, S_OK},
      {&H264PropImplement, S_OK},
      {&H264PropQuality, S_OK},
      {&H264PropQualityMaxKbps, S_OK},
      {&H264PropColourRange, S_OK},
      {&H264PropColourPrimaries, S_OK},
      {&H264PropTransferCharacteristics, S_OK},
      {&H264PropMatrixCoefficients, S_OK},
      {&H264PropLatency, S_OK},
      {&H264PropKeyFrameRequest, S_OK},
      {&kUnknownKey, E_INVALIDARG},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSupportedProperty(c.key), c.expected);
  GUID almost = H264PropProfile;
  // Only the top bit of the first member changes. A lookup that compared less than the whole key
  // could still take this for the profile key.
  almost.Data1 ^= 0x80000000u;
  EXPECT_EQ(IsSupportedProperty(&almost), E_INVALIDARG);
}

// One key under one setting of the two things its rule may depend on, the GOP size and the
// hardware flag. Every value in accepted must give S_OK and every one in refused E_INVALIDARG; an
// empty list checks nothing on its side.
struct ValidateCase {
  const char* name;
  const GUID* key;
  int32_t gopSize;
  bool hardware;
  std::vector<int32_t> accepted;
  std::vector<int32_t> refused;
};

// The lists sit on the edges of each rule. B frames stop at 12 or one below the GOP, whichever is
// lower: GOP 30 takes 12 and refuses 13, GOP 5 takes 4 and refuses 5, and a GOP of 1 or less
// leaves only 0. Reference frames stop at 16 but must also stay below the GOP, so GOP 17 takes 16,
// GOP 16 ends at 15, and GOP 0 refuses even 0; 1 is refused at any of these sizes.
TEST(PropertyRules, ValidateTable) {
  const ValidateCase cases[] = {
      {"profile", &H264PropProfile, 30, false, {66, 77, 88, 89}, {0, 65, 67, 78, 90, 100, -66}},
      {"level",
       &H264PropLevel,
       30,
       false,
       {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52},
       {0, 9, 14, 19, 23, 29, 33, 39, 43, 49, 53, -10}},
      {"picture coding", &H264PropPicCodingMode, 30, false, {0, 1, 2}, {3, -1, INT_MIN}},
      {"search mode", &H264PropSearchMode, 30, false, {0, 1, 2}, {3, -1}},
      {"gop size", &H264PropGopSize, 30, false, {0, 1, 463}, {464, -1, INT_MIN}},
      {"b frames, default gop", &H264PropBFrames, 30, false, {0, 1, 12}, {13, -1}},
      {"b frames, gop 5", &H264PropBFrames, 5, false, {0, 1, 4}, {5, 6, 12}},
      {"b frames, gop 1", &H264PropBFrames, 1, false, {0}, {1, 2}},
      {"b frames, gop 0", &H264PropBFrames, 0, false, {0}, {1}},
      {"b frames, odd gop", &H264PropBFrames, INT_MIN, false, {0}, {1, 12}},
      {"ref frames, default gop", &H264PropRefFrames, 30, false, {0, 2, 16}, {1, 17, -1}},
      {"ref frames, gop 17", &H264PropRefFrames, 17, false, {0, 2, 16}, {1}},
      {"ref frames, gop 16", &H264PropRefFrames, 16, false, {0, 15}, {1, 16}},
      {"ref frames, gop 0", &H264PropRefFrames, 0, false, {}, {0, 2, 16, -1}},
      {"rate control", &H264PropRCMode, 30, false, {2, 3, 4}, {0, 1, 5, 9, -2}},
      {"quality", &H264PropQuality, 30, false, {1, 23, 51}, {0, 52, -1, INT_MIN}},
      {"quality cap", &H264PropQualityMaxKbps, 30, false, {0, 41, 4000, 65535}, {1, 40, 65536, -1}},
      // The colour rows take the codes of H.264 Annex E that libx264 writes;
      // reserved codes, and the identity matrix (4:4:4 only), are refused.
      {"colour range", &H264PropColourRange, 30, false, {0, 1, 2}, {3, -1, 255}},
      {"colour primaries",
       &H264PropColourPrimaries,
       30,
       false,
       {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {0, 3, 13, 22, 255, -1}},
      {"transfer", &H264PropTransferCharacteristics, 30, false, {1, 2, 4, 8, 13, 16, 18}, {0, 3, 19, -1}},
      {"matrix", &H264PropMatrixCoefficients, 30, false, {1, 2, 4, 5, 8, 9, 12, 14}, {0, 3, 15, -1}},
      {"latency", &H264PropLatency, 30, false, {0, 1, 2}, {3, -1, INT_MIN}},
      {"max kbps", &H264PropMaxKbps, 30, false, {41, 400, 65535}, {40, 65536, -1, 0}},
      {"target kbps", &H264PropTargetKbps, 30, false, {41, 288, 65535}, {40, 65536, -1, 0}},
      {"implement, no hardware", &H264PropImplement, 30, false, {0, 1}, {2, 3, -1}},
      {"implement, hardware", &H264PropImplement, 30, true, {0, 1, 2}, {3, -1}},
      {"io pattern", &H264PropIOPattern, 30, false, {1, 2}, {0, 3, -1}},
      {"aspect width", &H264PropAspectWidth, 30, false, {0, -5, 4, INT_MAX, INT_MIN}, {}},
      {"aspect height", &H264PropAspectHeight, 30, false, {0, -5, 3}, {}},
      {"key frame request", &H264PropKeyFrameRequest, 30, false, {0, 1}, {2, -1, INT_MIN}},
      {"no rule for unknown keys", &kUnknownKey, 30, false, {-1, 0, 1}, {}},
  };
  // The last row shows that ValidateProperty answers S_OK for a key it has no rule for. Refusing
  // unknown keys is the job of IsSupportedProperty, so a caller needs both checks.
  for (const ValidateCase& c : cases) {
    H264EncoderConfig config{};
    // The rest of the record stays value-initialised, so a row's outcome can be traced to its GOP
    // size, hardware flag and value.
    config.gopSize = c.gopSize;
    VARIANT v;
    VariantInit(&v);
    // The one VARIANT serves all values of the row. An integer owns no memory, so nothing has to
    // be cleared between them.
    v.vt = VT_INT;
    for (int32_t value : c.accepted) {
      v.intVal = value;
      EXPECT_EQ(ValidateProperty(c.key, &v, config, c.hardware), S_OK) << c.name << " value " << value;
    }
    for (int32_t value : c.refused) {
      v.intVal = value;
      EXPECT_EQ(ValidateProperty(c.key, &v, config, c.hardware), E_INVALIDARG)
          << c.name << " value " << value;
    }
  }
}

// Follows one store through falling GOP sizes. The limits are taken from the GOP in the record at
// the moment of each Set, so a host that wants many B frames has to raise the GOP first.
TEST(PropertyRules, GopDependentRulesUseTheGopStoredAtSetTime) {
  TestConfig store;
  EXPECT_EQ(store.Set(H264PropBFrames, 12), S_OK);
  // The GOP is still its default of 30 here, so the fixed limit of 12 decides.
  EXPECT_EQ(store.Set(H264PropBFrames, 13), E_INVALIDARG);
  ASSERT_EQ(store.Set(H264PropGopSize, 5), S_OK);
  // With GOP 5 the limit is 5 - 1 = 4, which makes 5 the first refused value.
  EXPECT_EQ(store.Set(H264PropBFrames, 5), E_INVALIDARG);
  EXPECT_EQ(store.Set(H264PropBFrames, 4), S_OK);
  EXPECT_EQ(store.Set(H264PropRefFrames, 4), S_OK);
  // Lowering the GOP afterwards does not re-check what was set.
  ASSERT_EQ(store.Set(H264PropGopSize, 0), S_OK);
  EXPECT_EQ(store.Get(H264PropBFrames), 4);
  EXPECT_EQ(store.Get(H264PropRefFrames), 4);
  // The stored 4 survived the change to GOP 0, yet a new 1 is refused: the same rule now allows
  // only 0.
  EXPECT_EQ(store.Set(H264PropBFrames, 1), E_INVALIDARG);
  EXPECT_EQ(store.Set(H264PropBFrames, 0), S_OK);
  // Reference frames must be below the GOP, and with GOP 0 not even 0 is, so no value can be set
  // until the GOP is raised.
  EXPECT_EQ(store.Set(H264PropRefFrames, 0), E_INVALIDARG);
}

TEST(PropertyRules, HardwareImplementationFollowsTheProbe) {
  // The constructor argument takes the place of the hardware probe, so both outcomes can be tested
  // on any machine.
  TestConfig without(false), with(true);
  EXPECT_EQ(without.Set(H264PropImplement, 2), E_INVALIDARG);
  // The refused Set must leave the default of 0 and not a partly stored 2.
  EXPECT_EQ(without.Get(H264PropImplement), 0);
  EXPECT_EQ(with.Set(H264PropImplement, 2), S_OK);
  EXPECT_EQ(with.Get(H264PropImplement), 2);
}

TEST(PropertyRules, NullPointers) {
  H264EncoderConfig config{};
  VARIANT v;
  VariantInit(&v);
  // A null key or a null value answers E_POINTER, which keeps a caller's mistake apart from the
  // E_INVALIDARG of a refused value.
  EXPECT_EQ(ValidateProperty(nullptr, &v, config, false), E_POINTER);
  EXPECT_EQ(ValidateProperty(&H264PropLevel, nullptr, config, false), E_POINTER);
  EXPECT_EQ(IsSupportedProperty(nullptr), E_POINTER);
}

// Returns a copy by value, because the store that owns the record is destroyed on return. Each
// call therefore gives a fresh record that a test can change freely.
H264EncoderConfig Defaults() {
  TestConfig store;
  return store.Settings();
}

TEST(Normalize, DefaultsAreAlreadyConsistent) {
  H264EncoderConfig config = Defaults();
  // The flag has to be true here: the default record says hardware is available, and a false would
  // clear that field to 0 and break the comparison.
  NormalizeConfig(&config, true);
  H264EncoderConfig expected = Defaults();
  // Comparing the bytes covers every field without naming it, so a field added later is checked
  // too.
  EXPECT_EQ(memcmp(&config, &expected, sizeof config), 0);
}

// Baseline loses both field coding and B frames at either level tried. Main and Extended lose only
// field coding, and only at some levels: Main at 4.2 and 5.0 becomes progressive, while at 4.1 and
// 5.2 it keeps its fields. Unrestricted keeps field coding even at 4.2. The two B frames of the
// rows other than Baseline must come through unchanged.
TEST(Normalize, ProfileRules) {
  struct {
    H264Profile profile;
    H264Level level;
    H264PicCodingMode mode;
    int32_t bFrames;
    H264PicCodingMode expectedMode;
    int32_t expectedBFrames;
  } const cases[] = {
      {H264ProfileBaseline, H264Level30, H264PicCodingFieldTFF, 2, H264PicCodingProgressive, 0},
      {H264ProfileBaseline, H264Level52, H264PicCodingFieldBFF, 0, H264PicCodingProgressive, 0},
      {H264ProfileMain, H264Level42, H264PicCodingFieldBFF, 2, H264PicCodingProgressive, 2},
      {H264ProfileExtended, H264Level42, H264PicCodingFieldTFF, 2, H264PicCodingProgressive, 2},
      {H264ProfileMain, H264Level41, H264PicCodingFieldBFF, 2, H264PicCodingFieldBFF, 2},
      {H264ProfileMain, H264Level52, H264PicCodingFieldBFF, 2, H264PicCodingFieldBFF, 2},
      {H264ProfileMain, H264Level50, H264PicCodingFieldTFF, 2, H264PicCodingProgressive, 2},
      {H264ProfileUnrestricted, H264Level42, H264PicCodingFieldBFF, 2, H264PicCodingFieldBFF, 2},
  };
  for (const auto& c : cases) {
    H264EncoderConfig config = Defaults();
    config.profile = c.profile;
    config.level = c.level;
    config.picCodingMode = c.mode;
    config.bFrames = c.bFrames;
    NormalizeConfig(&config, false);
    EXPECT_EQ(config.picCodingMode, c.expectedMode) << c.profile << " level " << c.level;
    EXPECT_EQ(config.bFrames, c.expectedBFrames) << c.profile << " level " << c.level;
  }
}

// The two terms are replaced as a pair as soon as one is zero or negative: 16:0 becomes 4:3 and
// not 16:3. The property rules accept such values, so this is where they are dealt with. A valid
// ratio passes as it is.
TEST(Normalize, NonPositiveAspectTermsFallBackToFourByThree) {
  struct {
    int32_t w, h, expectedW, expectedH;
  } const cases[] = {
      {0, 3, 4, 3},   {16, 0, 4, 3}, {-5, 9, 4, 3}, {16, -9, 4, 3}, {0, 0, 4, 3}, {INT_MIN, INT_MIN, 4, 3},
      {16, 9, 16, 9}, {1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    H264EncoderConfig config = Defaults();
    config.aspectWidth = c.w;
    config.aspectHeight = c.h;
    NormalizeConfig(&config, false);
    EXPECT_EQ(config.aspectWidth, c.expectedW) << c.w << ":" << c.h;
    EXPECT_EQ(config.aspectHeight, c.expectedH) << c.w << ":" << c.h;
  }
}

// A floor applies only where frame rate, width and height all match a row; anything else gives 0,
// meaning no floor. There is no rounding to a near row: 3000 does not count as 2997, nor 1280x721
// as 1280x720. The 720x720 case shows that width and height are matched together, since 720 occurs
// in the table as either.
TEST(Normalize, BitRateFloorTable) {
  struct {
    int32_t frameRate, width, height, floor;
  } const cases[] = {
      {2500, 320, 240, 50},
      {2500, 1920, 1080, 850},
      {2997, 720, 480, 170},
      {2997, 1280, 720, 450},
      {5000, 720, 576, 350},
      {5000, 1920, 1080, 1680},
      // 59.94 frames/s gets the fourth row; the old key 5894 keeps it too.
      {5994, 320, 240, 80},
      {5994, 1920, 1080, 2020},
      {5894, 1280, 720, 900},
      {5994, 720, 576, 410},
      {3000, 1280, 720, 0},
      {2997, 1280, 721, 0},
      {2997, 720, 720, 0},
      {6000, 1920, 1080, 0},
      {0, 320, 240, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BitRateFloor(c.frameRate, c.width, c.height), c.floor)
        << c.frameRate << " " << c.width << "x" << c.height;
}

// The target is raised to the floor first and the maximum to the resulting target second. At 2997
// and 1280x720 the floor is 450, so 288 and 400 both end at 450. The order matters, as a maximum
// compared with the old target would stay at 400, below the new one. The second step also works
// without a floor: 1000x700 has none, and 500 over 400 still gives 500 and 500.
TEST(Normalize, RatesRaisedToTheFloorAndMaximumToTarget) {
  struct {
    int32_t frameRate, width, height, target, max, expectedTarget, expectedMax;
  } const cases[] = {
      {2997, 1280, 720, 288, 400, 450, 450},    {3000, 1280, 720, 288, 400, 288, 400},
      {5994, 1920, 1080, 288, 400, 2020, 2020}, {5894, 1920, 1080, 3000, 400, 3000, 3000},
      {2997, 1000, 700, 500, 400, 500, 500},    {2500, 320, 240, 41, 41, 50, 50},
      {2500, 320, 240, 60, 100, 60, 100},
  };
  for (const auto& c : cases) {
    H264EncoderConfig config = Defaults();
    config.frameRate = c.frameRate;
    config.width = c.width;
    config.height = c.height;
    config.targetKbps = c.target;
    config.maxKbps = c.max;
    NormalizeConfig(&config, false);
    EXPECT_EQ(config.targetKbps, c.expectedTarget) << c.frameRate << " " << c.width << "x" << c.height;
    EXPECT_EQ(config.maxKbps, c.expectedMax) << c.frameRate << " " << c.width << "x" << c.height;
  }
}

TEST(Normalize, AConstantQualityKeepsTheRatesAsSet) {
  // No floor raises a rate the stream does not code at, and the VBR peak
  // below the target is no cap of the constant quality: both stay for a
  // later VBR or CBR, which the normalisation then raises as ever.
  H264EncoderConfig config = Defaults();
  // This rate and size have a floor of 450, so the 288 and 100 below would both change under VBR.
  config.frameRate = 2997;
  config.width = 1280;
  config.height = 720;
  config.rcMode = H264RCModeCRF;
  config.targetKbps = 288;
  config.maxKbps = 100;
  // 41 is the lowest cap above 0 that the property takes, and it lies below every floor in the
  // table.
  config.qualityMaxKbps = 41;
  NormalizeConfig(&config, false);
  EXPECT_EQ(config.targetKbps, 288);
  EXPECT_EQ(config.maxKbps, 100);
  EXPECT_EQ(config.qualityMaxKbps, 41);
  // The same record goes on to VBR without its rates being set again. The target rises from 288 to
  // 450 and the maximum from 100 to 450, which shows that the pass under CRF had not altered the
  // rules for later.
  config.rcMode = H264RCModeVBR;
  NormalizeConfig(&config, false);
  EXPECT_EQ(config.targetKbps, 450);
  EXPECT_EQ(config.maxKbps, 450);
}

// The flag stays 1 only if the record says 1 and the probe found hardware; a found device does not
// turn a stored 0 back to 1. A request for hardware falls back to software when the resulting flag
// is 0, while Auto stays Auto and leaves the choice open.
TEST(Normalize, HardwareFlagAndImplementation) {
  struct {
    int32_t available;
    bool detected;
    H264Implement implement;
    int32_t expectedAvailable;
    H264Implement expectedImplement;
  } const cases[] = {
      {1, false, H264ImplementHardware, 0, H264ImplementSoftware},
      {1, true, H264ImplementHardware, 1, H264ImplementHardware},
      {0, true, H264ImplementHardware, 0, H264ImplementSoftware},
      {1, false, H264ImplementAuto, 0, H264ImplementAuto},
      {0, false, H264ImplementSoftware, 0, H264ImplementSoftware},
  };
  for (const auto& c : cases) {
    H264EncoderConfig config = Defaults();
    config.hardwareAvailable = c.available;
    config.implement = c.implement;
    NormalizeConfig(&config, c.detected);
    EXPECT_EQ(config.hardwareAvailable, c.expectedAvailable);
    EXPECT_EQ(config.implement, c.expectedImplement);
  }
}

}  // namespace
