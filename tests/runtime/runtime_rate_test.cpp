// Rate control over a few seconds of content: CBR holds its rate, VBR stays
// under its peak and near its target.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/runtime_harness.h"

namespace kestrel_test {
namespace {

constexpr uint32_t kFps = 30;
constexpr uint32_t kSeconds = 6;

uint64_t TotalBits(const std::vector<CodedOutput>& frames) {
  uint64_t bits = 0;
  for (const CodedOutput& f : frames) bits += f.bytes.size() * 8;
  return bits;
}

struct CbrCase {
  uint16_t kbps;
  bool detail;
};

TEST(RuntimeRate, CbrAverageWithinFivePercentOfTarget) {
  // Costly content must be held down to the rate; the plain pattern takes
  // about 900 kbit/s at most, so at 2000 only filler reaches the rate.
  const CbrCase cases[] = {{300, false}, {300, true}, {800, false}, {2000, false}};
  for (const CbrCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kbps << " kbit/s, detail " << c.detail);
    Session s;
    mfxVideoParam par = OrdinaryParams();
    par.mfx.TargetUsage = 4;
    par.mfx.RateControlMethod = MFX_RATECONTROL_CBR;
    par.mfx.TargetKbps = c.kbps;
    par.mfx.MaxKbps = 0;
    ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
    EncodeRun run(s.Handle(), par, c.detail);
    ASSERT_EQ(run.EncodeAndDrain(kFps * kSeconds), MFX_ERR_NONE);
    const double kbps = double(TotalBits(run.out)) / kSeconds / 1000.0;
    EXPECT_NEAR(kbps, c.kbps, c.kbps * 0.05);
  }
}

TEST(RuntimeRate, CbrPadsEachFrameToItsShareOfTheRate) {
  // Cheap content at a rate far above its need: once the buffer is full each
  // frame ends in one filler data unit that brings it to the bits a frame's
  // time brings in (16,667 bytes at 4000 kbit/s and 30 fps), so the buffer
  // neither overflows nor drifts.
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.mfx.TargetUsage = 4;
  par.mfx.RateControlMethod = MFX_RATECONTROL_CBR;
  par.mfx.TargetKbps = 4000;
  par.mfx.MaxKbps = 0;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  EncodeRun run(s.Handle(), par);
  ASSERT_EQ(run.EncodeAndDrain(kFps * 2), MFX_ERR_NONE);
  ASSERT_EQ(run.out.size(), kFps * 2);
  const double share = 4000.0 * 1000 / 8 / kFps;
  size_t padded = 0;
  for (size_t i = 0; i < run.out.size(); ++i) {
    const std::vector<int> types = NalTypes(run.out[i].bytes);
    const size_t fillers = size_t(std::count(types.begin(), types.end(), 12));
    if (fillers == 0) {
      EXPECT_EQ(padded, 0u) << "frame " << i << " is not padded, though frames before it were";
      continue;
    }
    EXPECT_EQ(fillers, 1u) << "frame " << i;
    EXPECT_EQ(types.back(), 12) << "frame " << i << ": the filler ends the frame";
    // The first padded frame fills the buffer from its initial fullness.
    if (padded++ > 0) {
      EXPECT_NEAR(double(run.out[i].bytes.size()), share, 1.0) << "frame " << i;
    }
  }
  EXPECT_GE(padded, run.out.size() / 2);
}

TEST(RuntimeRate, VbrStaysUnderThePeak) {
  // Costly content that would take far more than the peak if it could.
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.mfx.TargetUsage = 4;
  par.mfx.TargetKbps = 250;
  par.mfx.MaxKbps = 400;
  par.mfx.BufferSizeInKB = 50;  // 400 kbit: one second of the peak
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  EncodeRun run(s.Handle(), par, true);
  ASSERT_EQ(run.EncodeAndDrain(kFps * kSeconds), MFX_ERR_NONE);
  ASSERT_EQ(run.out.size(), kFps * kSeconds);
  // Frames in decoding order: over any second the stream may take the peak
  // rate plus what the buffer held at its start.
  const uint64_t limit = 400 * 1000 + 400 * 1000;
  for (size_t start = 0; start + kFps <= run.out.size(); ++start) {
    uint64_t bits = 0;
    for (size_t i = start; i < start + kFps; ++i) bits += run.out[i].bytes.size() * 8;
    EXPECT_LE(bits, limit) << "second starting at frame " << start;
  }
  const double kbps = double(TotalBits(run.out)) / kSeconds / 1000.0;
  EXPECT_LE(kbps, 400.0);
}

TEST(RuntimeRate, VbrAverageNearTheTargetAtEverySpeed) {
  // Costly moving content with headroom above the target: the average is the
  // rate control's own choice, not the peak's. The runtime's tolerances keep
  // it within 1 to 3 % here; libx264's own lets it reach 5 %.
  for (const uint16_t usage : {1, 4, 7}) {
    SCOPED_TRACE(testing::Message() << "TargetUsage " << usage);
    Session s;
    mfxVideoParam par = OrdinaryParams();
    par.mfx.TargetUsage = usage;
    par.mfx.TargetKbps = 300;
    par.mfx.MaxKbps = 450;
    ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
    EncodeRun run(s.Handle(), par, true);
    ASSERT_EQ(run.EncodeAndDrain(kFps * kSeconds), MFX_ERR_NONE);
    const double kbps = double(TotalBits(run.out)) / kSeconds / 1000.0;
    EXPECT_NEAR(kbps, 300.0, 300.0 * 0.04);
  }
}

struct PaddedCase {
  uint16_t width, height;  // picture; the coded size is aligned to 16
  uint32_t rateN, rateD;
  uint16_t kbps;
  uint16_t multiplier;
};

TEST(RuntimeRate, ReportedBufferHoldsEveryCbrFrameWithItsFiller) {
  // Rates far above what the pictures need: every frame is mostly filler,
  // many times the raw picture. At 1 fps one frame is more than the half
  // second of buffer CBR is given by default, and libx264 widens it.
  const PaddedCase cases[] = {
      {176, 144, 30000, 1001, 65535, 1},  // about 273 KB a frame
      {74, 124, 1, 1, 45000, 1},          // 5.6 MB a frame
      {64, 64, 25, 1, 40000, 2},          // 80 Mbit/s, scaled by the multiplier
  };
  for (const PaddedCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.rateN << "/" << c.rateD
                                    << ", " << c.kbps << " x " << c.multiplier << " kbit/s");
    Session s;
    mfxVideoParam par = OrdinaryParams(c.width, c.height);
    mfxFrameInfo& info = par.mfx.FrameInfo;
    info.Width = uint16_t((c.width + 15) & ~15);
    info.Height = uint16_t((c.height + 15) & ~15);
    info.CropW = c.width;
    info.CropH = c.height;
    info.FrameRateExtN = c.rateN;
    info.FrameRateExtD = c.rateD;
    par.mfx.TargetUsage = 7;
    par.mfx.GopRefDist = 1;
    par.mfx.RateControlMethod = MFX_RATECONTROL_CBR;
    par.mfx.TargetKbps = c.kbps;
    par.mfx.MaxKbps = 0;
    par.mfx.BRCParamMultiplier = c.multiplier;
    ASSERT_GE(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
    mfxVideoParam now{};
    ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), &now), MFX_ERR_NONE);
    const uint64_t reported =
        uint64_t(now.mfx.BufferSizeInKB) * std::max<uint16_t>(1, now.mfx.BRCParamMultiplier) * 1000;
    // A host's bitstream of exactly the reported size takes every frame.
    EncodeRun run(s.Handle(), par);
    ASSERT_EQ(run.EncodeAndDrain(8), MFX_ERR_NONE);
    ASSERT_EQ(run.out.size(), 8u);
    const double frameBytes = double(c.kbps) * c.multiplier * 1000 / 8 * c.rateD / c.rateN;
    size_t largest = 0;
    for (const CodedOutput& f : run.out) largest = std::max(largest, f.bytes.size());
    EXPECT_LE(largest, reported);
    EXPECT_GE(double(largest), frameBytes * 0.9) << "the frames carry their filler";
  }
}

}  // namespace
}  // namespace kestrel_test
