/*
 * Matches a stream's picture size, rates, reference frames and buffer against a fixed table of
 * level limits. Lookups by number scan for an exact row, while choosing a level walks from the
 * weakest row up and stops at the first that fits, so the row order decides the result. An unknown
 * level holds no stream and has a buffer limit of zero.
 */
#include "runtime/avc_levels.h"

#include <math.h>

namespace kestrel_rt {
namespace {

struct LevelLimits {
  uint16_t level;
  uint32_t maxMbps;
  uint32_t maxFs;
  uint32_t maxDpbMbs;
  uint32_t maxBr;   // kbit/s
  uint32_t maxCpb;  // kbit
};

// In ascending order of capability; 1b sits between 1 and 1.1.
const LevelLimits kLevels[] = {
    {10, 1485, 99, 396, 64, 175},
    {9, 1485, 99, 396, 128, 350},
    {11, 3000, 396, 900, 192, 500},
    {12, 6000, 396, 2376, 384, 1000},
    {13, 11880, 396, 2376, 768, 2000},
    {20, 11880, 396, 2376, 2000, 2000},
    {21, 19800, 792, 4752, 4000, 4000},
    {22, 20250, 1620, 8100, 4000, 4000},
    {30, 40500, 1620, 8100, 10000, 10000},
    {31, 108000, 3600, 18000, 14000, 14000},
    {32, 216000, 5120, 20480, 20000, 20000},
    {40, 245760, 8192, 32768, 20000, 25000},
    {41, 245760, 8192, 32768, 50000, 62500},
    {42, 522240, 8704, 34816, 50000, 62500},
    {50, 589824, 22080, 110400, 135000, 135000},
    {51, 983040, 36864, 184320, 240000, 240000},
    {52, 2073600, 36864, 184320, 240000, 240000},
    {60, 4177920, 139264, 696320, 240000, 240000},
    {61, 8355840, 139264, 696320, 480000, 480000},
    {62, 16711680, 139264, 696320, 800000, 800000},
};

const LevelLimits* Find(uint16_t level) {
  for (const LevelLimits& l : kLevels)
    if (l.level == level) return &l;
  return nullptr;
}

// A zero peak rate or buffer passes its check, so constant QP and a buffer not yet chosen are not
// held back. For 1920x1080 progressive, 120x68 macroblocks make 8160 of level 4's 8192, and 30 fps
// makes 244800 of 245760.
bool Holds(const LevelLimits& l, const StreamDemand& d) {
  const uint64_t fs = uint64_t(d.widthMbs) * d.heightMbs;
  const double side = sqrt(double(l.maxFs) * 8);
  const uint64_t factor = d.high ? 5 : 4;  // in quarters
  if (fs > l.maxFs || d.widthMbs > side || d.heightMbs > side) return false;
  // The slack keeps floating-point rounding from rejecting a stream that sits exactly on the
  // limit.
  if (double(fs) * d.frameRate > double(l.maxMbps) * 1.0001) return false;
  if (fs * d.dpbFrames > l.maxDpbMbs) return false;
  if (uint64_t(d.maxKbps) * 4 > uint64_t(l.maxBr) * factor) return false;
  if (uint64_t(d.bufferKbit) * 4 > uint64_t(l.maxCpb) * factor) return false;
  return true;
}

}  // namespace

bool IsKnownLevel(uint16_t level) {
  return Find(level) != nullptr;
}

bool LevelHolds(uint16_t level, const StreamDemand& demand) {
  const LevelLimits* l = Find(level);
  return l && Holds(*l, demand);
}

uint16_t LowestLevelFor(const StreamDemand& demand) {
  for (const LevelLimits& l : kLevels)
    if (Holds(l, demand)) return l.level;
  return 0;
}

uint32_t LevelMaxBufferKbit(uint16_t level, bool high) {
  const LevelLimits* l = Find(level);
  if (!l) return 0;
  return high ? l->maxCpb * 5 / 4 : l->maxCpb;
}

}  // namespace kestrel_rt
