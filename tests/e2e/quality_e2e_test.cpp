// The constant quality (H264RCModeCRF) through the shipped library: it
// reaches libx264 as its rate factor, a lower number gives a larger and
// better stream, a cap holds over every second and sets the level, and the
// rate controls of before ignore the new rows.
#include <string>

#include "tests/support/e2e_support.h"
#include "tests/support/runtime_harness.h"

namespace {

constexpr int kFps = 25;  // the rate EncodeRun's format has

struct Coded {
  StreamRun stream;
  uint64_t bits = 0;
  double psnr = 0;  // mean luma PSNR against the frames submitted
  std::string options;
};

Coded Encode(const std::vector<Property>& properties, int frames) {
  EncodeRun run;
  run.noise = true;
  run.Configure(KestrelInputFormatYUY2, 320, 240, properties);
  EXPECT_EQ(run.encoder->Start(), S_OK);
  run.Frames(0, frames);
  EXPECT_EQ(run.encoder->Flush(), S_OK);
  Coded coded;
  coded.stream = DecodeOutputs(run.host.outputs);
  EXPECT_EQ(coded.stream.decodeErrors, 0);
  ExpectOwnStamps(coded.stream, frames);
  for (const Delivered& d : run.host.outputs) coded.bits += d.bytes.size() * 8;
  for (size_t i = 0; i < coded.stream.pictures.size(); ++i) {
    const std::vector<uint8_t> luma = SourceLuma(KestrelInputFormatYUY2, run.sources[i], 320, 240);
    coded.psnr += kestrel_test::LumaPsnr(coded.stream.pictures[i], luma.data(), 320);
  }
  coded.psnr /= frames;
  if (!run.host.outputs.empty()) coded.options = kestrel_test::X264Options(run.host.outputs[0].bytes);
  return coded;
}

TEST(Quality, ReachesLibx264AndALowerNumberGivesALargerBetterStream) {
  const int frames = 20;
  const Coded fine = Encode({{&H264PropRCMode, H264RCModeCRF}, {&H264PropQuality, 20}}, frames);
  const Coded coarse = Encode({{&H264PropRCMode, H264RCModeCRF}, {&H264PropQuality, 32}}, frames);
  for (const Coded* c : {&fine, &coarse}) {
    EXPECT_NE(c->options.find("rc=crf "), std::string::npos) << c->options;
    EXPECT_EQ(c->options.find("vbv_maxrate"), std::string::npos) << "no cap: " << c->options;
  }
  EXPECT_NE(fine.options.find("crf=20.0 "), std::string::npos) << fine.options;
  EXPECT_NE(coarse.options.find("crf=32.0 "), std::string::npos) << coarse.options;
  EXPECT_GT(double(fine.bits), 1.5 * double(coarse.bits));
  EXPECT_GT(fine.psnr, coarse.psnr + 3.0);

  // The default quality is x264's.
  const Coded byDefault = Encode({{&H264PropRCMode, H264RCModeCRF}}, 2);
  EXPECT_NE(byDefault.options.find("crf=23.0 "), std::string::npos) << byDefault.options;
}

TEST(Quality, ACapHoldsOverEverySecondAndSetsTheLevel) {
  // A quality this content would take some 7 Mbit/s for; 320 x 240 at 25 fps
  // is level 1.3 by its picture, a cap of 1500 kbit/s needs level 2.
  const int seconds = 5, frames = kFps * seconds;
  const int32_t cap = 1500;
  const Coded uncapped = Encode({{&H264PropRCMode, H264RCModeCRF}, {&H264PropQuality, 12}}, kFps);
  EXPECT_GT(uncapped.bits, 2ull * cap * 1000) << "the content must need more than the cap";
  EXPECT_EQ(uncapped.stream.facts.level, 13);

  const Coded capped = Encode(
      {{&H264PropRCMode, H264RCModeCRF}, {&H264PropQuality, 12}, {&H264PropQualityMaxKbps, cap}}, frames);
  EXPECT_NE(capped.options.find("vbv_maxrate=1500 "), std::string::npos) << capped.options;
  EXPECT_EQ(capped.stream.facts.level, 20);
  // Over any second: the cap, and what the buffer (one second of it) held.
  const std::vector<Delivered>& out = capped.stream.outputs;
  ASSERT_EQ(out.size(), static_cast<size_t>(frames));
  for (size_t start = 0; start + kFps <= out.size(); ++start) {
    uint64_t bits = 0;
    for (size_t i = start; i < start + kFps; ++i) bits += out[i].bytes.size() * 8;
    EXPECT_LE(bits, 2ull * cap * 1000) << "second starting at frame " << start;
  }
  EXPECT_LE(capped.bits, uint64_t(cap) * 1000 * (seconds + 1));
}

// The quality and its cap mean nothing to VBR and CBR: set or not, the same
// bytes (on one processor, where bytes repeat).
TEST(Quality, TheRateControlsOfBeforeIgnoreTheNewRows) {
  OneProcessor pin;
  ASSERT_TRUE(pin.Pinned());
  for (int32_t rc : {H264RCModeVBR, H264RCModeCBR}) {
    SCOPED_TRACE(testing::Message() << "rc " << rc);
    const std::vector<Property> rates = {
        {&H264PropRCMode, rc}, {&H264PropTargetKbps, 600}, {&H264PropMaxKbps, 900}};
    std::vector<Property> withQuality = rates;
    withQuality.push_back({&H264PropQuality, 40});
    withQuality.push_back({&H264PropQualityMaxKbps, 2000});
    const auto bytes = [](const std::vector<Property>& properties) {
      EncodeRun run;
      run.Configure(KestrelInputFormatYUY2, 320, 240, properties);
      EXPECT_EQ(run.encoder->Start(), S_OK);
      run.Frames(0, 12);
      EXPECT_EQ(run.encoder->Flush(), S_OK);
      return run.host.Stream();
    };
    const std::vector<uint8_t> plain = bytes(rates);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(bytes(withQuality), plain);
  }
}

}  // namespace
