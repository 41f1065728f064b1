#include "hosts/gstreamer/h264_levels.h"

#include <math.h>

namespace {

struct Limits {
  int level;
  int64_t maxMbps;    // macroblocks a second
  int64_t maxFs;      // macroblocks a frame
  int64_t maxDpbMbs;  // macroblocks the decoded picture buffer holds
  int64_t maxBr;      // kbit/s, of the Baseline, Main and Extended profiles
};

// In ascending order of capability; 1b sits between 1 and 1.1.
constexpr Limits kLimits[] = {
    {10, 1485, 99, 396, 64},
    {9, 1485, 99, 396, 128},
    {11, 3000, 396, 900, 192},
    {12, 6000, 396, 2376, 384},
    {13, 11880, 396, 2376, 768},
    {20, 11880, 396, 2376, 2000},
    {21, 19800, 792, 4752, 4000},
    {22, 20250, 1620, 8100, 4000},
    {30, 40500, 1620, 8100, 10000},
    {31, 108000, 3600, 18000, 14000},
    {32, 216000, 5120, 20480, 20000},
    {40, 245760, 8192, 32768, 20000},
    {41, 245760, 8192, 32768, 50000},
    {42, 522240, 8704, 34816, 50000},
    {50, 589824, 22080, 110400, 135000},
    {51, 983040, 36864, 184320, 240000},
    {52, 2073600, 36864, 184320, 240000},
};

const Limits* Find(int level) {
  for (const Limits& l : kLimits)
    if (l.level == level) return &l;
  return nullptr;
}

bool Holds(const Limits& l, const LevelDemand& d) {
  const int64_t widthMbs = (d.width + 15) / 16;
  const int64_t heightMbs = d.fields ? (d.height + 31) / 32 * 2 : (d.height + 15) / 16;
  const int64_t frame = widthMbs * heightMbs;
  // Neither side may pass the square root of eight frames' worth (A.3.1).
  const double side = sqrt(double(l.maxFs) * 8);
  if (frame > l.maxFs || double(widthMbs) > side || double(heightMbs) > side) return false;
  if (double(frame) * d.frameRate > double(l.maxMbps) * 1.0001) return false;
  if (frame * d.dpbFrames > l.maxDpbMbs) return false;
  return d.peakKbps <= LevelMaxKbps(l.level, d.high);
}

}  // namespace

bool KnownLevel(int level) {
  return Find(level) != nullptr;
}

bool LevelHolds(int level, const LevelDemand& demand) {
  const Limits* l = Find(level);
  return l && Holds(*l, demand);
}

int LowestLevel(const LevelDemand& demand) {
  for (const Limits& l : kLimits)
    if (Holds(l, demand)) return l.level;
  return 0;
}

int64_t LevelMaxKbps(int level, bool high) {
  const Limits* l = Find(level);
  if (!l) return 0;
  return high ? l->maxBr * 5 / 4 : l->maxBr;
}
