// Several sessions encoding at once on several threads, each stream whole.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/h264_decoder.h"
#include "tests/support/runtime_harness.h"

namespace kestrel_test {
namespace {

struct Result {
  mfxStatus init = MFX_ERR_UNKNOWN;
  mfxStatus encode = MFX_ERR_UNKNOWN;
  size_t frames = 0;
  size_t decoded = 0;
  double worstPsnr = 0;
  bool stampsInOrder = false;
};

void EncodeOne(uint16_t width, uint16_t height, uint32_t count, Result* r) {
  Session s;
  mfxVideoParam par = OrdinaryParams(width, height);
  par.mfx.NumThread = 1;
  r->init = MFXVideoENCODE_Init(s.Handle(), &par);
  if (r->init != MFX_ERR_NONE) return;
  EncodeRun run(s.Handle(), par);
  r->encode = run.EncodeAndDrain(count);
  r->frames = run.out.size();
  H264Decoder decoder;
  for (const CodedOutput& o : run.out) decoder.Feed(o.bytes.data(), o.bytes.size());
  decoder.Finish();
  r->decoded = decoder.Pictures().size();
  r->worstPsnr = 99;
  for (size_t i = 0; i < r->decoded && i < count; ++i)
    r->worstPsnr = std::min(r->worstPsnr, LumaPsnr(decoder.Pictures()[i], run.source.Luma(uint32_t(i)).data(),
                                                   run.source.Pitch()));
  r->stampsInOrder = !run.out.empty() && run.out[0].timeStamp == StampOf(0);
}

TEST(RuntimeThreads, SessionsEncodeAtOnce) {
  const uint16_t sizes[][2] = {{320, 240}, {176, 144}, {352, 288}, {160, 128}};
  const uint32_t count = 20;
  // The dispatcher unloads the runtime when its last session closes; one
  // session held here keeps that out of the threads, where ThreadSanitizer
  // cannot follow the loader's own locking.
  Session keepLoaded;
  ASSERT_EQ(keepLoaded.InitStatus(), MFX_ERR_NONE);
  Result results[4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(EncodeOne, sizes[i][0], sizes[i][1], count, &results[i]);
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].init, MFX_ERR_NONE);
    EXPECT_EQ(results[i].encode, MFX_ERR_NONE);
    EXPECT_EQ(results[i].frames, count);
    EXPECT_EQ(results[i].decoded, count);
    EXPECT_GT(results[i].worstPsnr, 30.0);
    EXPECT_TRUE(results[i].stampsInOrder);
  }
}

}  // namespace
}  // namespace kestrel_test
