// Rates the runtime hands to libx264: a bit rate scaled far up by
// BRCParamMultiplier at a low frame rate once crashed libx264 while it wrote
// the stream headers during Init (found by runtime_params_fuzzer). The
// runtime must refuse or bound such a rate. Open problem: enable once fixed
// (it takes the whole program down while it fails).
#include <gtest/gtest.h>
#include <string.h>
#include <vpl/mfxvideo.h>

namespace {

TEST(RuntimeRates, RatesBeyondWhatLibx264TakesAreRefused) {
  mfxVersion version = {{0, 1}};
  mfxSession session = nullptr;
  ASSERT_EQ(MFXInit(MFX_IMPL_SOFTWARE, &version, &session), MFX_ERR_NONE);
  mfxVideoParam par;
  memset(&par, 0, sizeof(par));
  par.mfx.CodecId = MFX_CODEC_AVC;
  par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  mfxFrameInfo& fi = par.mfx.FrameInfo;
  fi.FourCC = MFX_FOURCC_NV12;
  fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  fi.Width = 16;
  fi.Height = 48;
  fi.CropW = fi.CropH = 10;
  fi.FrameRateExtN = 12801114;
  fi.FrameRateExtD = 16711681;
  fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  par.mfx.RateControlMethod = MFX_RATECONTROL_VBR;
  par.mfx.TargetKbps = 500;
  par.mfx.MaxKbps = 1000;
  par.mfx.BRCParamMultiplier = 3840;
  par.mfx.GopPicSize = 30;
  par.mfx.GopRefDist = 1;
  const mfxStatus status = MFXVideoENCODE_Init(session, &par);
  EXPECT_TRUE(status >= MFX_ERR_NONE || status == MFX_ERR_INVALID_VIDEO_PARAM ||
              status == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM || status == MFX_ERR_UNSUPPORTED)
      << status;
  MFXVideoENCODE_Close(session);
  MFXClose(session);
}

}  // namespace
