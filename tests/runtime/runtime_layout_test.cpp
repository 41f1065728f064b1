// The thread layout the runtime gives libx264 for a machine size, a picture
// size and a mode, and the delay it holds on any number of cores.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/x264_setup.h"

namespace kestrel_rt {
namespace {

const uint16_t kQuality = 1, kBalanced = 4, kSpeed = 7;

EncodeConfig ConfigFor(uint16_t width, uint16_t height, uint16_t targetUsage, uint16_t bFrames) {
  EncodeConfig cfg;
  cfg.frameInfo.FourCC = MFX_FOURCC_NV12;
  cfg.frameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  cfg.frameInfo.Width = cfg.frameInfo.CropW = width;
  cfg.frameInfo.Height = cfg.frameInfo.CropH = height;
  cfg.frameInfo.FrameRateExtN = 30;
  cfg.frameInfo.FrameRateExtD = 1;
  cfg.frameInfo.AspectRatioW = cfg.frameInfo.AspectRatioH = 1;
  cfg.codedWidth = width;
  cfg.codedHeight = height;
  cfg.targetUsage = targetUsage;
  cfg.gopPicSize = 30;
  cfg.gopRefDist = uint16_t(bFrames + 1);
  cfg.numRefFrame = 3;
  cfg.targetKbps = 4000;
  cfg.maxKbps = 6000;
  cfg.bufferKbit = 6000;
  cfg.initialDelayKbit = 5400;
  cfg.level = 51;
  return cfg;
}

struct LayoutCase {
  unsigned cores;
  uint16_t width, height, targetUsage, bFrames;
  bool sliced;
  uint32_t threads, lookaheadThreads;
  int lookahead, syncLookahead;
};

TEST(RuntimeLayout, EachMachineSizeGetsItsOwnLayout) {
  const LayoutCase kCases[] = {
      // One core: one thread, the analysis on the worker's call, so the
      // bytes repeat.
      {1, 1920, 1088, kBalanced, 2, false, 1, 1, 6, 0},
      {1, 1920, 1088, kQuality, 2, false, 1, 1, 10, 0},
      {1, 1920, 1088, kSpeed, 2, true, 1, 1, 0, 0},
      // Small machines: a frame thread to each core, and a look-ahead
      // thread of its own.
      {2, 1920, 1088, kBalanced, 2, false, 2, 1, 6, 4},
      {2, 1920, 1088, kQuality, 2, false, 2, 1, 10, 2},
      {2, 1920, 1088, kSpeed, 2, true, 2, 2, 0, 0},
      {4, 1920, 1088, kBalanced, 2, false, 4, 4, 6, 0},
      {4, 1920, 1088, kQuality, 0, false, 4, 4, 10, 2},
      {4, 1280, 720, kSpeed, 0, true, 4, 4, 0, 0},
      {6, 1280, 720, kBalanced, 2, false, 6, 4, 6, 2},
      {6, 1920, 1088, kQuality, 2, false, 6, 6, 10, 1},
      {6, 1920, 1088, kSpeed, 2, true, 6, 6, 0, 0},
      // Larger ones: as many frame threads as the delay leaves.
      {8, 1920, 1088, kBalanced, 2, false, 7, 6, 5, 2},
      {8, 1920, 1088, kQuality, 2, false, 8, 6, 10, 2},
      {12, 1920, 1088, kBalanced, 0, false, 8, 6, 6, 0},
      {12, 1920, 1088, kQuality, 2, false, 10, 6, 10, 0},
      {16, 1920, 1088, kBalanced, 2, false, 8, 6, 6, 0},
      {64, 1280, 720, kQuality, 2, false, 10, 4, 10, 0},
      {64, 1920, 1088, kSpeed, 0, true, 6, 6, 0, 0},
      // Small pictures: no more slices or look-ahead threads than their
      // macroblock rows keep busy.
      {16, 320, 240, kSpeed, 0, true, 3, 3, 0, 0},
      {8, 1280, 720, kBalanced, 2, false, 7, 4, 5, 2},
      {8, 640, 368, kQuality, 2, false, 8, 2, 10, 2},
      // Many B frames take the delay the threads would have had.
      {8, 1920, 1088, kBalanced, 12, false, 2, 6, 5, 0},
  };
  for (const LayoutCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.cores << " cores, " << c.width << "x" << c.height << ", usage "
                                    << c.targetUsage << ", " << c.bFrames << " B");
    const ThreadLayout layout = LayoutFor(ConfigFor(c.width, c.height, c.targetUsage, c.bFrames), c.cores);
    EXPECT_EQ(layout.sliced, c.sliced);
    EXPECT_EQ(layout.threads, c.threads);
    EXPECT_EQ(layout.lookaheadThreads, c.lookaheadThreads);
    EXPECT_EQ(layout.lookahead, c.lookahead);
    EXPECT_EQ(layout.syncLookahead, c.syncLookahead);
  }
}

// Through the library a picture waits for its four tasks and itself besides
// what libx264 holds: 6 pictures at the fastest setting (and each B frame
// one more), 18 at balanced, 28 at quality, on every machine size.
TEST(RuntimeLayout, DelayHoldsOnEveryCoreCount) {
  const uint16_t kSizes[][2] = {{640, 368}, {1280, 720}, {1920, 1088}};
  for (unsigned cores = 1; cores <= 64; ++cores) {
    for (const auto& size : kSizes) {
      for (uint16_t usage : {kQuality, uint16_t(2), kBalanced, uint16_t(5), kSpeed}) {
        for (int bFrames : {0, 2, 3, 7}) {
          SCOPED_TRACE(testing::Message() << cores << " cores, " << size[0] << "x" << size[1] << ", usage "
                                          << usage << ", " << bFrames << " B");
          const EncodeConfig cfg = ConfigFor(size[0], size[1], usage, uint16_t(bFrames));
          x264_param_t param;
          ASSERT_TRUE(SetUpX264(cfg, &param, cores));
          const int limit = usage == kSpeed ? 6 + bFrames : usage <= 2 ? 28 : 18;
          const int heldBack = std::max(bFrames, param.rc.i_lookahead);
          // B frames beyond the mode's delay are the caller's choice; the
          // layout then adds nothing of its own.
          const int allowed = std::max(limit, 4 + 1 + heldBack);
          EXPECT_LE(DepthOf(cfg) + DelayOf(param) + 1, allowed);
          EXPECT_LE(param.i_threads, int(cores));
          EXPECT_LE(param.i_lookahead_threads, int(cores));
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrel_rt
