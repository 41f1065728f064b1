// Rates the runtime hands to libx264: a bit rate scaled far up by
// BRCParamMultiplier at a low frame rate once crashed libx264 while it wrote
// the stream headers during Init (found by runtime_params_fuzzer). The
// runtime must refuse or bound such a rate. Open problem: enable once fixed
// (it takes the whole program down while it fails).
#include <gtest/gtest.h>
#include <vpl/mfxvideo.h>

#include "tests/support/runtime_harness.h"

namespace {

TEST(RuntimeRates, RatesBeyondWhatLibx264TakesAreRefused) {
  mfxVersion version = {{0, 1}};
  mfxSession session = nullptr;
  ASSERT_EQ(MFXInit(MFX_IMPL_SOFTWARE, &version, &session), MFX_ERR_NONE);
  // The fuzzer's case: a 10 x 10 picture in a 16 x 48 frame at about 0.77
  // frames per second, 500/1000 kbit/s scaled by 3840, no B frames.
  mfxVideoParam par = kestrel_test::OrdinaryParams(10, 10);
  mfxFrameInfo& fi = par.mfx.FrameInfo;
  fi.Height = 48;
  fi.FrameRateExtN = 12801114;
  fi.FrameRateExtD = 16711681;
  par.mfx.TargetKbps = 500;
  par.mfx.MaxKbps = 1000;
  par.mfx.BRCParamMultiplier = 3840;
  par.mfx.GopRefDist = 1;
  const mfxStatus status = MFXVideoENCODE_Init(session, &par);
  EXPECT_TRUE(status >= MFX_ERR_NONE || status == MFX_ERR_INVALID_VIDEO_PARAM ||
              status == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM || status == MFX_ERR_UNSUPPORTED)
      << status;
  MFXVideoENCODE_Close(session);
  MFXClose(session);
}

}  // namespace
