/*
 * Finds out whether the hardware encoder would accept a plain AVC setup, through a session that
 * lives only for the question. ProbeHardware looks for a device, opens its display if it has a
 * node, opens the session, sets the display on it and then queries. A failure at any step gives
 * false.
 */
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
  // A group of 30 at 30 frames per second lasts one second; the reference distance of 1 leaves no
  // B-frames.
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

mfxStatus SetHardwareDevice(mfxSession session, const VaDisplay& display) {
  if (!display.Handle()) return MFX_ERR_NONE;
  return MFXVideoCORE_SetHandle(session, MFX_HANDLE_VA_DISPLAY, display.Handle());
}

bool ProbeHardware(MFXVideoSession* session, std::string* renderNode) {
  std::string node;
  if (!PlatformHardwareDevice(&node)) return false;
  VaDisplay display;
  // An empty node leaves the display unopened, and SetHardwareDevice then sets nothing.
  if (!node.empty() && !display.Open(node.c_str())) return false;
  mfxVersion version = {};
  version.Major = 1;
  version.Minor = 0;
  const mfxStatus opened = session->Init(MFX_IMPL_HARDWARE, &version);
  bool encodes = false;
  if (opened == MFX_ERR_NONE && SetHardwareDevice(*session, display) >= MFX_ERR_NONE) {
    mfxVideoParam in, out;
    OrdinaryParameters(&in);
    // Query writes its answer to out, so in stays as it was asked.
    out = in;
    encodes = MFXVideoENCODE_Query(*session, &in, &out) >= MFX_ERR_NONE;
  }
  // Init can return a warning and still leave a session open, so the close depends on the handle,
  // not on the status.
  if (static_cast<mfxSession>(*session)) session->Close();
  // The runtime lets go of the display with its session, not before.
  display.Close();
  if (encodes && renderNode) *renderNode = node;
  return encodes;
}
