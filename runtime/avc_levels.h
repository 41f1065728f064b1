// Limits of the H.264 levels (Table A-1), used to pick the lowest level a
// stream fits and to size a buffer the chosen level allows.
#ifndef KESTREL_RUNTIME_AVC_LEVELS_H
#define KESTREL_RUNTIME_AVC_LEVELS_H

#include <stdint.h>

namespace kestrel_rt {

struct StreamDemand {
  uint32_t widthMbs = 0;
  uint32_t heightMbs = 0;  // of the frame, field pairs counted as frames
  double frameRate = 0;
  uint32_t maxKbps = 0;     // peak rate, 0 for constant QP
  uint32_t bufferKbit = 0;  // 0: not yet chosen
  uint32_t dpbFrames = 1;
  bool high = false;  // High profile allows 1.25 times the rate and buffer
};

bool IsKnownLevel(uint16_t level);
// Lowest level (MFX_LEVEL_AVC_* numbering, 1b = 9) that holds the stream; 0 if
// none does.
uint16_t LowestLevelFor(const StreamDemand& demand);
bool LevelHolds(uint16_t level, const StreamDemand& demand);
// Largest coded picture buffer of the level, in kbit.
uint32_t LevelMaxBufferKbit(uint16_t level, bool high);

}  // namespace kestrel_rt

#endif
