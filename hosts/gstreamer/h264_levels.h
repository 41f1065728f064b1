// The limits of the H.264 levels (Table A-1) the element needs to keep a
// stream within the level its caps say: which level of a list downstream
// takes holds the picture, and the highest rate a level holds, so that a
// rate asked while playing does not raise the level (and the caps) of a
// stream that has begun.
#ifndef KESTREL_HOSTS_GSTREAMER_H264_LEVELS_H
#define KESTREL_HOSTS_GSTREAMER_H264_LEVELS_H

#include <stdint.h>

// What a stream asks of a level.
struct LevelDemand {
  int32_t width = 0;
  int32_t height = 0;  // of the frame; coded as fields, the height goes in pairs of macroblocks
  bool fields = false;
  double frameRate = 0;  // frames per second
  int64_t peakKbps = 0;  // 0: no rate bound (a constant quality without a cap)
  int32_t dpbFrames = 1;
  bool high = false;  // a High profile, which allows 1.25 times the rate
};

// Whether level_idc `level` (9 for 1b) is one the table knows.
bool KnownLevel(int level);
// Whether the level holds the stream.
bool LevelHolds(int level, const LevelDemand& demand);
// The lowest level that holds the stream; 0 when none does.
int LowestLevel(const LevelDemand& demand);
// The highest peak rate the level holds, kbit/s; 0 for an unknown level.
int64_t LevelMaxKbps(int level, bool high);

#endif  // KESTREL_HOSTS_GSTREAMER_H264_LEVELS_H
