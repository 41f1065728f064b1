// What an encoder session is asked for, checked and completed: the video API
// parameters become one plain record that both the libx264 set-up and the
// parameter report read.
#ifndef KESTREL_RUNTIME_ENCODE_CONFIG_H
#define KESTREL_RUNTIME_ENCODE_CONFIG_H

#include <stdint.h>
#include <vpl/mfxvideo.h>

namespace kestrel_rt {

struct EncodeConfig {
  mfxFrameInfo frameInfo{};  // as given, crop completed
  uint16_t codedWidth = 0;
  uint16_t codedHeight = 0;
  bool interlaced = false;
  bool topFieldFirst = true;
  uint16_t targetUsage = 4;
  uint16_t gopPicSize = 0;
  uint16_t gopRefDist = 1;
  uint16_t gopOptFlag = 0;
  uint16_t idrInterval = 0;
  uint16_t numRefFrame = 1;
  uint16_t numSlice = 0;
  uint16_t numThread = 0;
  uint16_t asyncDepth = 0;
  uint16_t rateControl = MFX_RATECONTROL_VBR;
  uint32_t targetKbps = 0;
  uint32_t maxKbps = 0;
  uint32_t bufferKbit = 0;
  uint32_t initialDelayKbit = 0;
  uint16_t qpI = 0, qpP = 0, qpB = 0;
  uint16_t profile = MFX_PROFILE_AVC_HIGH;  // 66, 77 or 100
  uint16_t level = 0;
  uint16_t ioPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  uint16_t brcMultiplier = 1;
};

enum class Verdict { kUsable, kCorrected, kUnusable, kUnsupportedCodec };

// Corrects `par` in place where a value cannot be used as given and says how
// it went; fields left zero for the runtime to choose stay zero.
Verdict CorrectVideoParam(mfxVideoParam& par);

// Completes parameters that CorrectVideoParam accepted into what is in force.
EncodeConfig CompleteConfig(const mfxVideoParam& par);

// Writes what is in force back in video API terms.
void DescribeConfig(const EncodeConfig& cfg, mfxVideoParam& par);

// Marks every field Query can configure (Query with a null input).
void FillConfigurableMask(mfxVideoParam& par);

}  // namespace kestrel_rt

#endif
