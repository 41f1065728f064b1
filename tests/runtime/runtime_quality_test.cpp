// Constant quality through the runtime: ICQ is libx264's rate factor, QVBR
// the same under a cap that its buffer holds; a lower quality number gives a
// larger and better stream, and the level follows the cap or the picture.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tests/support/h264_decoder.h"
#include "tests/support/runtime_harness.h"

namespace kestrel_test {
namespace {

// Must match the frame rate OrdinaryParams sets, because the cap test treats this many coded
// frames as one second of stream.
constexpr uint32_t kFps = 30;

// Returned by value, so a caller links the Header of its own copy into ExtParam. Quality 0 stands
// for "none given" on input and makes an empty buffer for reading a result back.
mfxExtCodingOption3 Option3(uint16_t quality) {
  mfxExtCodingOption3 o{};
  o.Header.BufferId = MFX_EXTBUFF_CODING_OPTION3;
  o.Header.BufferSz = sizeof(o);
  o.QVBRQuality = quality;
  return o;
}

// As ICQQuality and TargetKbps are one field, a test that switches the method to QVBR has to write
// TargetKbps afterwards. Otherwise a quality of 12 would be read as a target of 12 kbit/s.
mfxVideoParam IcqParams(uint16_t quality, uint16_t width = 320, uint16_t height = 240) {
  mfxVideoParam par = OrdinaryParams(width, height);
  par.mfx.RateControlMethod = MFX_RATECONTROL_ICQ;
  par.mfx.ICQQuality = quality;  // shares its field with TargetKbps
  par.mfx.MaxKbps = 0;
  return par;
}

uint64_t TotalBits(const std::vector<CodedOutput>& frames) {
  uint64_t bits = 0;
  for (const CodedOutput& f : frames) bits += f.bytes.size() * 8;
  return bits;
}

struct Measured {
  uint64_t bits = 0;
  double psnr = 0;  // mean luma PSNR over the pictures
};

// Feeds the frames in coded order and compares decoded picture i with source picture i, so the run
// must have started at picture 0 and the decoder must return display order. The count must not be
// zero.
Measured Measure(EncodeRun& run, uint32_t count) {
  Measured m;
  m.bits = TotalBits(run.out);
  H264Decoder decoder;
  for (const CodedOutput& f : run.out) decoder.Feed(f.bytes.data(), f.bytes.size());
  decoder.Finish();
  EXPECT_EQ(decoder.Errors(), 0);
  EXPECT_EQ(decoder.Pictures().size(), count);
  for (uint32_t i = 0; i < decoder.Pictures().size(); ++i)
    m.psnr += LumaPsnr(decoder.Pictures()[i], run.source.Luma(i).data(), run.source.Pitch());
  // Divides by the pictures expected, not those decoded, so a lost picture lowers the mean: 29 of
  // 30 at 40 dB give about 38.7.
  m.psnr /= count;
  return m;
}

// Checks each setting twice: as GetVideoParam reports it, and in the options text that libx264
// writes into the first coded frame. The space that ends each expected string makes the whole
// number match, so a cap of 5000 does not pass for 500.
TEST(RuntimeQuality, ReachesLibx264AsItsRateFactor) {
  struct Case {
    const char* name;
    uint16_t method, quality;
    bool option3;
    uint16_t capKbps;
    const char* expected[3];  // in the options libx264 reports
    const char* absent;
  };
  const Case cases[] = {
      {"icq", MFX_RATECONTROL_ICQ, 30, false, 0, {"rc=crf ", "crf=30.0 ", nullptr}, "vbv_maxrate"},
      {"icq, the runtime's quality",
       MFX_RATECONTROL_ICQ,
       0,
       false,
       0,
       {"rc=crf ", "crf=23.0 ", nullptr},
       "vbv_maxrate"},
      {"qvbr", MFX_RATECONTROL_QVBR, 18, true, 500, {"rc=crf ", "crf=18.0 ", "vbv_maxrate=500 "}, nullptr},
      {"qvbr without its options",
       MFX_RATECONTROL_QVBR,
       0,
       false,
       500,
       {"rc=crf ", "crf=23.0 ", "vbv_maxrate=500 "},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    mfxVideoParam par = IcqParams(c.quality);
    par.mfx.RateControlMethod = c.method;
    mfxExtCodingOption3 option3 = Option3(c.quality);
    // The list and the buffer it points to have to outlive Init, since par still refers to them
    // when it is handed to EncodeAndDrain below.
    mfxExtBuffer* list[] = {&option3.Header};
    if (c.method == MFX_RATECONTROL_QVBR) {
      par.mfx.TargetKbps = c.capKbps;
      par.mfx.MaxKbps = c.capKbps;
      if (c.option3) {
        par.ExtParam = list;
        par.NumExtParam = 1;
      }
    }
    ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);

    // What is in force, as a host reads it back.
    mfxVideoParam now{};
    // Starts at zero, so the quality found here after the call was put there by the runtime.
    mfxExtCodingOption3 nowOption3 = Option3(0);
    mfxExtBuffer* nowList[] = {&nowOption3.Header};
    now.ExtParam = nowList;
    now.NumExtParam = 1;
    ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), &now), MFX_ERR_NONE);
    EXPECT_EQ(now.mfx.RateControlMethod, c.method);
    // A quality of 0 counts as not set, and the runtime is then expected to use 23.
    const uint16_t inForce = c.quality ? c.quality : 23;
    if (c.method == MFX_RATECONTROL_ICQ) {
      EXPECT_EQ(now.mfx.ICQQuality, inForce);
      // The picture takes 320 * 240 * 3 / 2 = 115200 bytes, so the field, counted in thousands of
      // bytes, has to be at least 116.
      EXPECT_GE(uint32_t(now.mfx.BufferSizeInKB) * 1000, 320u * 240 * 3 / 2) << "a raw picture's room";
    } else {
      EXPECT_EQ(nowOption3.QVBRQuality, inForce);
      EXPECT_EQ(now.mfx.MaxKbps, c.capKbps);
    }

    mfxStatus status = MFX_ERR_NONE;
    const std::vector<CodedOutput> frames = EncodeAndDrain(s.Handle(), par, 3, &status);
    ASSERT_EQ(status, MFX_ERR_NONE);
    // The check for an empty vector keeps frames[0] valid; with no frames the assertion below
    // fails with its message instead.
    const std::string options = frames.empty() ? "" : X264Options(frames[0].bytes);
    ASSERT_FALSE(options.empty()) << "no options in the first frame";
    for (const char* e : c.expected) {
      if (!e) continue;
      EXPECT_NE(options.find(e), std::string::npos) << e << " in " << options;
    }
    if (c.absent) {
      EXPECT_EQ(options.find(c.absent), std::string::npos) << c.absent << " in " << options;
    }
  }
}

TEST(RuntimeQuality, ALowerQualityNumberGivesALargerBetterStream) {
  const uint32_t count = 30;
  Measured at[2];
  const uint16_t qualities[2] = {20, 30};
  for (int i = 0; i < 2; ++i) {
    Session s;
    mfxVideoParam par = IcqParams(qualities[i]);
    ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
    EncodeRun run(s.Handle(), par, true);
    ASSERT_EQ(run.EncodeAndDrain(count), MFX_ERR_NONE);
    at[i] = Measure(run, count);
  }
  // On this noisy content ten steps of the rate factor are about 2.3 times
  // the bits and 10 dB.
  EXPECT_GT(double(at[0].bits), 1.5 * double(at[1].bits));
  // PSNR is logarithmic, so this margin is a difference where the one for bits is a ratio. Both
  // lie well below the measured gaps, which leaves room for small changes in the encoder.
  EXPECT_GT(at[0].psnr, at[1].psnr + 3.0);
}

TEST(RuntimeQuality, TheCapHoldsTheRateOverEverySecond) {
  // Costly content at a quality that would take far more than the cap.
  const uint32_t seconds = 6, count = kFps * seconds;
  const uint16_t cap = 400;
  uint64_t uncapped = 0;
  {
    Session s;
    mfxVideoParam par = IcqParams(12);
    ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
    EncodeRun run(s.Handle(), par, true);
    // One second of pictures, so the total is also the rate in bits per second; it must exceed
    // 1,200,000 for the cap to have something to hold back.
    ASSERT_EQ(run.EncodeAndDrain(kFps), MFX_ERR_NONE);
    uncapped = TotalBits(run.out);
  }
  ASSERT_GT(uncapped, 3ull * cap * 1000) << "the content must need more than the cap";

  Session s;
  mfxVideoParam par = IcqParams(12);
  par.mfx.RateControlMethod = MFX_RATECONTROL_QVBR;
  par.mfx.TargetKbps = cap;
  par.mfx.MaxKbps = cap;
  mfxExtCodingOption3 option3 = Option3(12);
  mfxExtBuffer* list[] = {&option3.Header};
  par.ExtParam = list;
  par.NumExtParam = 1;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  EncodeRun run(s.Handle(), par, true);
  ASSERT_EQ(run.EncodeAndDrain(count), MFX_ERR_NONE);
  ASSERT_EQ(run.out.size(), count);
  // Over any second the stream may take the cap plus what its buffer, one
  // second of the cap, held at the start.
  const uint64_t limit = 2ull * cap * 1000;
  // The window moves one frame at a time through the coded order, the order in which the buffer
  // drains: 180 frames give 151 windows, each limited to 800,000 bits.
  for (size_t start = 0; start + kFps <= run.out.size(); ++start) {
    uint64_t bits = 0;
    for (size_t i = start; i < start + kFps; ++i) bits += run.out[i].bytes.size() * 8;
    EXPECT_LE(bits, limit) << "second starting at frame " << start;
  }
  // In all: the cap for every second and the buffer once; and the quality
  // asked for takes nearly all of it.
  EXPECT_LE(TotalBits(run.out), uint64_t(cap) * 1000 * (seconds + 1));
  // Without a lower bound a stream that starves the picture would pass. Six seconds at 400 kbit/s
  // are 2,400,000 bits, of which at least 2,160,000 must be used; the upper bound, with the
  // buffer, is 2,800,000.
  EXPECT_GE(TotalBits(run.out), uint64_t(cap) * 1000 * seconds * 9 / 10);
}

TEST(RuntimeQuality, TheLevelFollowsTheCapOrThePicture) {
  // 320 x 240 at 30 fps fits level 1.3 by its picture; a cap of 1500 kbit/s
  // needs level 2 (1.3 holds 960 in High).
  struct Case {
    uint16_t method, capKbps, level;
  };
  const Case cases[] = {
      {MFX_RATECONTROL_ICQ, 0, MFX_LEVEL_AVC_13},
      {MFX_RATECONTROL_QVBR, 1500, MFX_LEVEL_AVC_2},
      {MFX_RATECONTROL_QVBR, 500, MFX_LEVEL_AVC_13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << c.method << ", cap " << c.capKbps);
    Session s;
    mfxVideoParam par = IcqParams(23);
    par.mfx.RateControlMethod = c.method;
    // Skipped for ICQ, where writing a cap of 0 would also wipe the quality of 23 from the shared
    // field.
    if (c.capKbps) par.mfx.TargetKbps = par.mfx.MaxKbps = c.capKbps;
    ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
    mfxVideoParam now{};
    ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), &now), MFX_ERR_NONE);
    EXPECT_EQ(now.mfx.CodecLevel, c.level);
  }
}

// Separates values that Query can correct, reported by a warning with the corrected values in the
// output, from a missing rate, which has no nearest valid value and is an error.
TEST(RuntimeQuality, QueryCorrectsQualitiesAndRefusesAQvbrWithoutARate) {
  Session s;
  {
    mfxVideoParam in = IcqParams(60), out{};
    EXPECT_EQ(MFXVideoENCODE_Query(s.Handle(), &in, &out), MFX_WRN_INCOMPATIBLE_VIDEO_PARAM);
    EXPECT_EQ(out.mfx.ICQQuality, 51);
  }
  {
    // Two values are wrong at once, a quality of 70 and a peak of 600 below the target of 800. One
    // warning covers both, and both corrections must show in the output.
    mfxVideoParam in = IcqParams(0);
    in.mfx.RateControlMethod = MFX_RATECONTROL_QVBR;
    in.mfx.TargetKbps = 800;
    in.mfx.MaxKbps = 600;
    mfxExtCodingOption3 inOption3 = Option3(70);
    mfxExtBuffer* inList[] = {&inOption3.Header};
    in.ExtParam = inList;
    in.NumExtParam = 1;
    mfxVideoParam out{};
    mfxExtCodingOption3 outOption3 = Option3(0);
    mfxExtBuffer* outList[] = {&outOption3.Header};
    out.ExtParam = outList;
    out.NumExtParam = 1;
    EXPECT_EQ(MFXVideoENCODE_Query(s.Handle(), &in, &out), MFX_WRN_INCOMPATIBLE_VIDEO_PARAM);
    EXPECT_EQ(outOption3.QVBRQuality, 51);
    EXPECT_EQ(out.mfx.MaxKbps, 800) << "the peak is not below the target";
    EXPECT_EQ(inOption3.QVBRQuality, 70) << "the caller's own buffer is not written";
  }
  {
    mfxVideoParam in = IcqParams(23), out{};
    in.mfx.RateControlMethod = MFX_RATECONTROL_QVBR;
    // Clears the 23 that IcqParams left in the shared field, which would otherwise count as a
    // rate. Query and Init refuse the same parameters with different codes.
    in.mfx.TargetKbps = 0;
    in.mfx.MaxKbps = 0;
    EXPECT_EQ(MFXVideoENCODE_Query(s.Handle(), &in, &out), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(MFXVideoENCODE_Init(s.Handle(), &in), MFX_ERR_INVALID_VIDEO_PARAM);
  }
}

}  // namespace
}  // namespace kestrel_test
