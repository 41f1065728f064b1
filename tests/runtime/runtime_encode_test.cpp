// Encoding through the dispatcher and the runtime, checked by decoding.
#include <gtest/gtest.h>

#include "tests/runtime/runtime_harness.h"
#include "tests/support/h264_decoder.h"

namespace kestrel_test {
namespace {

struct Decoded {
  std::vector<DecodedPicture> pictures;
  StreamFacts facts;
  int errors = 0;
};

Decoded DecodeAll(const std::vector<CodedOutput>& frames) {
  H264Decoder decoder;
  for (const CodedOutput& f : frames) decoder.Feed(f.bytes.data(), f.bytes.size());
  decoder.Finish();
  return Decoded{decoder.Pictures(), decoder.Facts(), decoder.Errors()};
}

TEST(RuntimeEncode, OrdinaryStreamDecodesFrameForFrame) {
  Session s;
  ASSERT_EQ(s.status(), MFX_ERR_NONE);
  mfxVideoParam par = OrdinaryParams();
  ASSERT_EQ(MFXVideoENCODE_Init(s.get(), &par), MFX_ERR_NONE);
  mfxStatus st;
  const uint32_t count = 40;
  std::vector<CodedOutput> frames = EncodeAndDrain(s.get(), par, count, &st);
  ASSERT_EQ(st, MFX_ERR_NONE);
  ASSERT_EQ(frames.size(), count);
  Decoded d = DecodeAll(frames);
  EXPECT_EQ(d.errors, 0);
  ASSERT_EQ(d.pictures.size(), count);
  PictureSource source(320, 240);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_GT(LumaPsnr(d.pictures[i], source.Luma(i).data(), source.Pitch()), 30.0) << "picture " << i;
  }
}

}  // namespace
}  // namespace kestrel_test
