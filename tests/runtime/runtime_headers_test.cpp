// The sequence and picture headers across a change of rate: hosts that store
// the header once (an MP4 track's avcC, OBS's extra data) decode every later
// key frame with it, so a change of the rates alone must leave both bytes
// alone, through a Reset and through a Close and Init alike.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/runtime_harness.h"

namespace kestrel_test {
namespace {

std::string Hex(const std::vector<std::vector<uint8_t>>& sets) {
  std::string out;
  static const char kDigits[] = "0123456789abcdef";
  for (const auto& set : sets) {
    for (uint8_t b : set) out += {kDigits[b >> 4], kDigits[b & 15]};
    out += ' ';
  }
  return out;
}

struct RateCase {
  const char* name;
  uint16_t method;
  uint16_t target, peak;        // before
  uint16_t newTarget, newPeak;  // after
};

TEST(RuntimeHeaders, ARateOnlyChangeKeepsTheSequenceAndPictureHeaders) {
  // Within one level (320 x 240 at 30 fps is level 1.3 up to 768 kbit/s,
  // 2.1 beyond): both ways, and the buffer that follows the rate.
  const RateCase cases[] = {
      {"vbr up", MFX_RATECONTROL_VBR, 288, 400, 600, 760},
      {"vbr down", MFX_RATECONTROL_VBR, 600, 760, 150, 200},
      {"cbr up", MFX_RATECONTROL_CBR, 200, 0, 700, 0},
      {"cbr down", MFX_RATECONTROL_CBR, 700, 0, 100, 0},
  };
  for (const RateCase& c : cases) {
    for (bool reopen : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (reopen ? ", closed and opened again" : ", reset"));
      Session s;
      mfxVideoParam par = OrdinaryParams();
      par.mfx.RateControlMethod = c.method;
      par.mfx.TargetKbps = c.target;
      par.mfx.MaxKbps = c.peak;
      ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
      EncodeRun run(s.Handle(), par);
      ASSERT_EQ(run.EncodeAndDrain(4), MFX_ERR_NONE);
      par.mfx.TargetKbps = c.newTarget;
      par.mfx.MaxKbps = c.newPeak;
      if (reopen) {
        ASSERT_EQ(MFXVideoENCODE_Close(s.Handle()), MFX_ERR_NONE);
        ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
      } else {
        ASSERT_EQ(MFXVideoENCODE_Reset(s.Handle(), &par), MFX_ERR_NONE);
      }
      mfxVideoParam now{};
      ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), &now), MFX_ERR_NONE);
      ASSERT_EQ(now.mfx.TargetKbps * now.mfx.BRCParamMultiplier, c.newTarget) << "the new rate is in force";
      ASSERT_EQ(run.EncodeAndDrain(4, 4), MFX_ERR_NONE);
      ASSERT_EQ(run.out.size(), 8u);
      const auto before = ParameterSets(run.out[0].bytes);
      const auto after = ParameterSets(run.out[4].bytes);
      ASSERT_EQ(before.size(), 2u) << "the first frame carries an SPS and a PPS";
      EXPECT_EQ(Hex(after), Hex(before));
    }
  }
}

}  // namespace
}  // namespace kestrel_test
