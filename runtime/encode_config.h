// What an encoder session is asked for, checked and completed: the video API
// parameters become one plain record that both the libx264 set-up and the
// parameter report read.
#ifndef KESTREL_RUNTIME_ENCODE_CONFIG_H
#define KESTREL_RUNTIME_ENCODE_CONFIG_H

#include <stdint.h>
#include <vpl/mfxvideo.h>

namespace kestrel_rt {

// The video signal description the stream's VUI carries, in the codes of
// H.264 Annex E, as the caller's mfxExtVideoSignalInfo gave it.
struct SignalDescription {
  bool present = false;      // no buffer: libx264's own choice, which says nothing for NV12
  uint16_t videoFormat = 5;  // unspecified
  bool fullRange = false;
  bool colourDescription = false;                    // the three codes below are written
  uint16_t primaries = 2, transfer = 2, matrix = 2;  // 2: unspecified
};

// The quality ICQ and QVBR code at when the caller leaves it at 0: x264's
// default rate factor.
constexpr uint16_t kDefaultQuality = 23;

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
  uint16_t quality = 0;                     // ICQ and QVBR: 1 (best) to 51
  uint16_t profile = MFX_PROFILE_AVC_HIGH;  // 66, 77 or 100
  uint16_t level = 0;
  uint16_t ioPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  uint16_t brcMultiplier = 1;
  SignalDescription signal;
  // What the session is for (mfxExtCodingOption3::ScenarioInfo, when the
  // caller attached one): the delay it may hold (x264_setup.h).
  uint16_t scenario = MFX_SCENARIO_UNKNOWN;
};

enum class Verdict { kUsable, kCorrected, kUnusable, kUnsupportedCodec };

// Corrects `par` in place where a value cannot be used as given and says how
// it went; fields left zero for the runtime to choose stay zero.
Verdict CorrectVideoParam(mfxVideoParam& par);

// Completes parameters that CorrectVideoParam accepted into what is in force.
EncodeConfig CompleteConfig(const mfxVideoParam& par);

// True when `next` differs from `current` in its rates and nothing else: the
// target or the peak, with the buffer and initial delay that follow them,
// under the same rate-control method (CBR or VBR).
bool RatesAloneDiffer(const EncodeConfig& current, const EncodeConfig& next);

// Writes what is in force back in video API terms, into the extension
// buffers the runtime reads as well where par carries them.
void DescribeConfig(const EncodeConfig& cfg, mfxVideoParam& par);

// Marks every field Query can configure (Query with a null input), in the
// extension buffers the runtime reads too.
void FillConfigurableMask(mfxVideoParam& par);

}  // namespace kestrel_rt

#endif
