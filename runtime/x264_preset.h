// TargetUsage 1 (best quality) to 7 (fastest) onto libx264 presets.
#ifndef KESTREL_RUNTIME_X264_PRESET_H
#define KESTREL_RUNTIME_X264_PRESET_H

#include <stdint.h>

namespace kestrel_rt {

const char* PresetForUsage(uint16_t targetUsage);

struct PresetChoices {
  uint16_t bFrames;
  uint16_t refs;
};
PresetChoices PresetDefaults(uint16_t targetUsage);

// Frames of look-ahead: the preset's, capped so that a live source does not
// wait long for its first output.
int LookaheadFor(uint16_t targetUsage);

// Frames of look-ahead the preset itself sets, uncapped: what x264's command
// line and x264enc use at that preset.
int PresetLookahead(uint16_t targetUsage);

}  // namespace kestrel_rt

#endif
