#include "encoder/hardware_probe.h"

#include <string.h>

#include "platform/hardware_device.h"

namespace {

// What a capture host asks of a hardware encoder every day: 640 x 480 NV12
// in system memory, progressive, 30 frames per second, 2 Mbit/s VBR.
void OrdinaryParameters(mfxVideoParam* par) {
  memset(par, 0, sizeof(*par));
  mfxInfoMFX& mfx = par->mfx;
  mfx.CodecId = MFX_CODEC_AVC;
  mfx.TargetUsage = MFX_TARGETUSAGE_BALANCED;
  mfx.RateControlMethod = MFX_RATECONTROL_VBR;
  mfx.TargetKbps = 2000;
  mfx.MaxKbps = 2000;
  mfx.GopPicSize = 30;
  mfx.GopRefDist = 1;
  mfx.NumRefFrame = 1;
  mfxFrameInfo& frame = mfx.FrameInfo;
  frame.FourCC = MFX_FOURCC_NV12;
  frame.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  frame.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  frame.Width = 640;
  frame.Height = 480;
  frame.CropW = 640;
  frame.CropH = 480;
  frame.FrameRateExtN = 30;
  frame.FrameRateExtD = 1;
  frame.AspectRatioW = 1;
  frame.AspectRatioH = 1;
  par->IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
}

}  // namespace

bool ProbeHardware(MFXVideoSession* session) {
  if (!PlatformHardwareDevicePresent()) return false;
  mfxVersion version = {};
  version.Major = 1;
  version.Minor = 0;
  const mfxStatus opened = session->Init(MFX_IMPL_HARDWARE, &version);
  bool encodes = false;
  if (opened == MFX_ERR_NONE) {
    mfxVideoParam in, out;
    OrdinaryParameters(&in);
    out = in;
    encodes = MFXVideoENCODE_Query(*session, &in, &out) >= MFX_ERR_NONE;
  }
  if (static_cast<mfxSession>(*session)) session->Close();
  return encodes;
}
