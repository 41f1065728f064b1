// A Reset of a running encoder that changes its rates: what libx264 can change
// while running (a CBR rate, a VBR peak) goes on in the same sequence, with no
// IDR picture or parameter sets at the change, and the frames after it take
// the new rate; anything else starts a new sequence with an IDR picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/support/h264_decoder.h"
#include "tests/support/runtime_harness.h"

namespace kestrel_test {
namespace {

constexpr uint32_t kFps = 30;
constexpr uint32_t kGop = 30;
constexpr uint32_t kChange = 40;  // the first picture after the Reset, inside a GOP
constexpr uint32_t kCount = kChange + 2 * kFps;
constexpr int kNalFiller = 12;

struct RateReset {
  const char* name;
  uint16_t method;
  uint16_t target, max;
  uint16_t newTarget, newMax;
  bool sameSequence;
};

void PrintTo(const RateReset& c, std::ostream* out) {
  *out << c.name;
}

// Bits per second of the frames whose stamps lie in [first, first + count).
double Kbps(const std::vector<CodedOutput>& out, uint32_t first, uint32_t count) {
  uint64_t bits = 0;
  for (const CodedOutput& o : out)
    if (o.timeStamp >= StampOf(first) && o.timeStamp < StampOf(first + count)) bits += o.bytes.size() * 8;
  return double(bits) * kFps / count / 1000.0;
}

// Bytes of filler data NAL units in one coded frame.
size_t FillerBytes(const std::vector<uint8_t>& b) {
  size_t filler = 0;
  bool inFiller = false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i + 3 < b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      inFiller = (b[i + 3] & 0x1F) == kNalFiller;
      i += 3;
      continue;
    }
    filler += inFiller;
  }
  return filler;
}

class RuntimeRateReset : public ::testing::TestWithParam<RateReset> {};

TEST_P(RuntimeRateReset, KeepsTheSequenceWhereLibx264CanAndTheNewRateHolds) {
  const RateReset& c = GetParam();
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.mfx.TargetUsage = 4;
  par.mfx.GopPicSize = kGop;
  par.mfx.GopOptFlag = MFX_GOP_STRICT;  // key frames from the GOP alone
  par.AsyncDepth = 0;                   // frame threads, as a capture host gets
  par.mfx.RateControlMethod = c.method;
  par.mfx.TargetKbps = c.target;
  par.mfx.MaxKbps = c.max;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  mfxVideoParam opened{};
  ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), &opened), MFX_ERR_NONE);

  EncodeRun run(s.Handle(), par, true);
  for (uint32_t i = 0; i < kChange; ++i) ASSERT_GE(run.Submit(i), MFX_ERR_MORE_DATA) << i;
  const size_t outBefore = run.out.size();
  ASSERT_LT(outBefore, kChange) << "nothing in flight at the change";

  // The level in force, as a host that keeps its stream's level asks.
  par.mfx.TargetKbps = c.newTarget;
  par.mfx.MaxKbps = c.newMax;
  par.mfx.CodecLevel = opened.mfx.CodecLevel;
  ASSERT_EQ(MFXVideoENCODE_Reset(s.Handle(), &par), MFX_ERR_NONE);
  mfxVideoParam now{};
  ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), &now), MFX_ERR_NONE);
  EXPECT_EQ(now.mfx.TargetKbps, c.newTarget);
  EXPECT_EQ(now.mfx.CodecLevel, opened.mfx.CodecLevel);
  if (c.method == MFX_RATECONTROL_VBR) {
    EXPECT_EQ(now.mfx.MaxKbps, c.newMax);
  }
  EXPECT_EQ(now.mfx.BufferSizeInKB < opened.mfx.BufferSizeInKB, c.newMax + c.newTarget < c.max + c.target)
      << "the buffer follows the rate";

  for (uint32_t i = kChange; i < kCount; ++i) ASSERT_GE(run.Submit(i), MFX_ERR_MORE_DATA) << i;
  ASSERT_EQ(run.DrainAll(), MFX_ERR_NONE);
  ASSERT_EQ(run.out.size(), size_t(kCount));

  H264Decoder decoder;
  for (const CodedOutput& o : run.out) decoder.Feed(o.bytes.data(), o.bytes.size());
  decoder.Finish();
  EXPECT_EQ(decoder.Errors(), 0);
  ASSERT_EQ(decoder.Pictures().size(), size_t(kCount));
  std::map<uint64_t, const CodedOutput*> byStamp;
  for (const CodedOutput& o : run.out) byStamp[o.timeStamp] = &o;
  ASSERT_EQ(byStamp.size(), size_t(kCount));
  for (uint32_t i = 0; i < kCount; ++i) {
    const CodedOutput& o = *byStamp[StampOf(i)];
    // A new sequence counts its GOPs from its own first picture.
    const uint32_t position = c.sameSequence || i < kChange ? i : i - kChange;
    const bool idr = position % kGop == 0;
    EXPECT_EQ((o.frameType & MFX_FRAMETYPE_IDR) != 0, idr) << "picture " << i;
    EXPECT_EQ(decoder.Pictures()[i].keyFrame, idr) << "picture " << i;
    const std::vector<int> nals = NalTypes(o.bytes);
    EXPECT_EQ(std::count(nals.begin(), nals.end(), 7) == 1, idr)
        << "picture " << i << ": sequence parameters";
  }

  // CBR holds its rate: frames long out of libx264 before the change at the
  // old one (those it still held then are coded at the new rate, which it
  // takes for the next frame it starts), the two seconds after it near the
  // new one, far from the old. libx264's rate control takes a few seconds to
  // settle (measured over these two: 0.9 of the rate lowered, 1.0 of the
  // rate raised).
  if (c.method == MFX_RATECONTROL_CBR) {
    const double before = Kbps(run.out, 10, 10);
    const double after = Kbps(run.out, kChange, 2 * kFps);
    SCOPED_TRACE(testing::Message() << before << " kbit/s, then " << after);
    // (A low rate starts below itself while its buffer fills.)
    EXPECT_GT(before, c.target * 0.5);
    EXPECT_LT(before, c.target * 1.15);
    EXPECT_GT(after, c.newTarget * 0.65);
    EXPECT_LT(after, c.newTarget * 1.4);
    // A buffer made smaller is not vented as a burst of filler: no frame
    // carries more than twice its share of the higher rate.
    const uint64_t share = uint64_t(std::max(c.target, c.newTarget)) * 1000 / 8 / kFps;
    for (size_t i = outBefore; i < run.out.size(); ++i)
      EXPECT_LE(FillerBytes(run.out[i].bytes), 2 * share + 64) << "frame out " << i;
  }
}

const RateReset kRateResets[] = {
    {"CbrLower", MFX_RATECONTROL_CBR, 2000, 0, 500, 0, true},
    {"CbrHigherWithinTheLevel", MFX_RATECONTROL_CBR, 300, 0, 900, 0, true},
    {"VbrPeakLower", MFX_RATECONTROL_VBR, 600, 1800, 600, 700, true},
    // libx264 fixes a VBR stream's average when it opens.
    {"VbrTargetLower", MFX_RATECONTROL_VBR, 900, 1200, 500, 700, false},
};
INSTANTIATE_TEST_SUITE_P(Resets, RuntimeRateReset, ::testing::ValuesIn(kRateResets),
                         [](const ::testing::TestParamInfo<RateReset>& info) { return info.param.name; });

TEST(RuntimeRateReset, RatesBeyondTheLevelStartANewSequenceAtTheRaisedLevel) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.mfx.RateControlMethod = MFX_RATECONTROL_CBR;
  par.mfx.TargetKbps = 500;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  mfxVideoParam opened{};
  ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), &opened), MFX_ERR_NONE);
  EncodeRun run(s.Handle(), par);
  for (uint32_t i = 0; i < 10; ++i) ASSERT_GE(run.Submit(i), MFX_ERR_MORE_DATA);
  par.mfx.TargetKbps = 3000;
  par.mfx.CodecLevel = opened.mfx.CodecLevel;
  mfxVideoParam checked = par;
  EXPECT_EQ(MFXVideoENCODE_Query(s.Handle(), &par, &checked), MFX_WRN_INCOMPATIBLE_VIDEO_PARAM);
  EXPECT_GT(checked.mfx.CodecLevel, opened.mfx.CodecLevel);
  EXPECT_EQ(MFXVideoENCODE_Reset(s.Handle(), &par), MFX_WRN_INCOMPATIBLE_VIDEO_PARAM);
  ASSERT_EQ(run.EncodeAndDrain(10, 10), MFX_ERR_NONE);
  ASSERT_EQ(run.out.size(), 20u);
  for (const CodedOutput& o : run.out) {
    if (o.timeStamp == StampOf(10)) {
      EXPECT_TRUE(o.frameType & MFX_FRAMETYPE_IDR);
    }
  }
}

}  // namespace
}  // namespace kestrel_test
