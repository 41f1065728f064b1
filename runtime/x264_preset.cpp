#include "runtime/x264_preset.h"

#include <stdint.h>
#include <x264.h>

namespace kestrel_rt {

const char* PresetForUsage(uint16_t targetUsage) {
  static const char* const kPresets[] = {"veryfast", "medium",    "fast",      "faster",
                                         "veryfast", "superfast", "superfast", "ultrafast"};
  return targetUsage <= 7 ? kPresets[targetUsage] : kPresets[4];
}

PresetChoices PresetDefaults(uint16_t targetUsage) {
  x264_param_t p;
  x264_param_default_preset(&p, PresetForUsage(targetUsage), targetUsage == 7 ? "zerolatency" : nullptr);
  return PresetChoices{uint16_t(p.i_bframe), uint16_t(p.i_frame_reference)};
}

int LookaheadFor(uint16_t targetUsage) {
  x264_param_t p;
  x264_param_default_preset(&p, PresetForUsage(targetUsage), targetUsage == 7 ? "zerolatency" : nullptr);
  const int presetLookahead = p.rc.i_lookahead;
  // A third of a second at 30 frames per second keeps most of what macroblock
  // tree rate control gains while bounding the delay before the first frame;
  // the faster settings give part of it to frame threads, which code faster
  // for the same delay (and hold the rate closer to the target).
  const int cap = targetUsage == 7 ? 0 : targetUsage <= 2 ? 10 : 6;
  return presetLookahead < cap ? presetLookahead : cap;
}

int PresetLookahead(uint16_t targetUsage) {
  x264_param_t p;
  x264_param_default_preset(&p, PresetForUsage(targetUsage), nullptr);
  return p.rc.i_lookahead;
}

}  // namespace kestrel_rt
