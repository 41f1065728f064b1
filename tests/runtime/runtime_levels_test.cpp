// The level table: the lowest level that holds common formats, and the
// limits that push a stream up a level.
#include <gtest/gtest.h>

#include "runtime/avc_levels.h"

namespace kestrel_rt {
namespace {

// The level is written as ten times its number, so 13 is level 1.3; 9 stands for level 1b.
struct LevelCase {
  const char* name;
  uint32_t width, height;
  double fps;
  uint32_t maxKbps, bufferKbit, dpbFrames;
  bool high;
  uint16_t level;
};

// Some rows differ in one demand to isolate a limit. At 25 Mbit/s, High fits level 4 because its
// limit is 1.25 times Main's 20 Mbit/s, while Main has to move up to 4.1.
TEST(RuntimeLevels, LowestLevelThatHoldsTheStream) {
  const LevelCase cases[] = {
      {"QCIF 15 fps", 176, 144, 15, 64, 175, 1, false, 10},
      {"QCIF 15 fps at 128 kbit/s", 176, 144, 15, 128, 0, 1, false, 9},
      {"320x240 30 fps 400 kbit/s", 320, 240, 30, 400, 400, 3, true, 13},
      {"CIF 30 fps 2 Mbit/s", 352, 288, 30, 2000, 2000, 3, false, 20},
      {"SD 30 fps", 720, 480, 30, 4000, 4000, 4, false, 30},
      {"720p 30 fps", 1280, 720, 30, 6000, 6000, 4, false, 31},
      {"720p 60 fps", 1280, 720, 60, 6000, 6000, 4, false, 32},
      {"1080p 30 fps", 1920, 1088, 30, 8000, 8000, 4, true, 40},
      {"1080p 30 fps at 25 Mbit/s, High", 1920, 1088, 30, 25000, 25000, 4, true, 40},
      {"1080p 30 fps at 25 Mbit/s, Main", 1920, 1088, 30, 25000, 25000, 4, false, 41},
      {"1080p 60 fps", 1920, 1088, 60, 20000, 20000, 4, true, 42},
      {"2160p 30 fps", 3840, 2160, 30, 40000, 40000, 3, true, 51},
      {"2160p 60 fps", 3840, 2160, 60, 40000, 40000, 3, true, 52},
      {"many references push up the DPB", 1280, 720, 30, 6000, 6000, 16, false, 50},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDemand d;
    // Rounds up to whole macroblocks: 1088 lines give 68 rows.
    d.widthMbs = (c.width + 15) / 16;
    d.heightMbs = (c.height + 15) / 16;
    d.frameRate = c.fps;
    d.maxKbps = c.maxKbps;
    d.bufferKbit = c.bufferKbit;
    d.dpbFrames = c.dpbFrames;
    d.high = c.high;
    EXPECT_EQ(LowestLevelFor(d), c.level);
    // The search and the single-level check must agree on the level found.
    EXPECT_TRUE(LevelHolds(c.level, d));
  }
}

TEST(RuntimeLevels, NothingHoldsTheImpossible) {
  StreamDemand d;
  // The width alone rules this out: 2048 x 8 is 16384 macroblocks, an area that level 5.1 would
  // hold, but levels also bound each dimension. A result of 0 means that no level fits.
  d.widthMbs = 2048;  // 32768 pixels wide
  d.heightMbs = 8;
  d.frameRate = 30;
  EXPECT_EQ(LowestLevelFor(d), 0);
  EXPECT_FALSE(IsKnownLevel(14));
  EXPECT_TRUE(IsKnownLevel(9));
  // The High limit is 1.25 times the other one: 14000 becomes 17500.
  EXPECT_EQ(LevelMaxBufferKbit(31, false), 14000u);
  EXPECT_EQ(LevelMaxBufferKbit(31, true), 17500u);
}

}  // namespace
}  // namespace kestrel_rt
