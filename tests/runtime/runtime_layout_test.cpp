// The thread layout the runtime gives libx264 for a machine size, a picture
// size and a mode, and the delay it holds on any number of cores.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/x264_preset.h"
#include "runtime/x264_setup.h"
#include "tests/support/processors.h"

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

EncodeConfig ForScenario(EncodeConfig cfg, uint16_t scenario) {
  cfg.scenario = scenario;
  return cfg;
}

void ExpectLayout(const ThreadLayout& layout, const ThreadLayout& expected) {
  EXPECT_EQ(layout.sliced, expected.sliced);
  EXPECT_EQ(layout.threads, expected.threads);
  EXPECT_EQ(layout.lookaheadThreads, expected.lookaheadThreads);
  EXPECT_EQ(layout.lookahead, expected.lookahead);
  EXPECT_EQ(layout.syncLookahead, expected.syncLookahead);
}

// An interactive session holds no picture but the B frames it asked for, on
// every machine size: no look-ahead, slices rather than frame threads.
TEST(RuntimeLayout, InteractiveSessionsHoldOnlyTheirBFrames) {
  const uint16_t kSizes[][2] = {{320, 240}, {1280, 720}, {1920, 1088}};
  for (uint16_t scenario :
       {MFX_SCENARIO_DISPLAY_REMOTING, MFX_SCENARIO_VIDEO_CONFERENCE, MFX_SCENARIO_REMOTE_GAMING}) {
    for (unsigned cores : {1u, 2u, 3u, 4u, 8u, 16u}) {
      for (const auto& size : kSizes) {
        for (uint16_t usage : {kQuality, kBalanced, kSpeed}) {
          for (uint16_t bFrames : {0, 1, 2, 3}) {
            SCOPED_TRACE(testing::Message()
                         << "scenario " << scenario << ", " << cores << " cores, " << size[0] << "x"
                         << size[1] << ", usage " << usage << ", " << bFrames << " B");
            const EncodeConfig cfg = ForScenario(ConfigFor(size[0], size[1], usage, bFrames), scenario);
            x264_param_t param;
            ASSERT_TRUE(SetUpX264(cfg, &param, cores));
            EXPECT_EQ(param.rc.i_lookahead, 0);
            EXPECT_EQ(param.i_sync_lookahead, 0);
            EXPECT_EQ(param.rc.b_mb_tree, 0);
            EXPECT_TRUE(param.b_sliced_threads);
            EXPECT_LE(param.i_threads, int(cores));
            EXPECT_EQ(DelayOf(param), bFrames);
          }
        }
      }
    }
  }
}

// Scenarios that bound no delay of their own (a live stream, a camera) are
// laid out as a session that names none.
TEST(RuntimeLayout, OtherScenariosKeepTheModesDelayBudget) {
  for (uint16_t scenario : {MFX_SCENARIO_LIVE_STREAMING, MFX_SCENARIO_CAMERA_CAPTURE,
                            MFX_SCENARIO_VIDEO_SURVEILLANCE, MFX_SCENARIO_GAME_STREAMING}) {
    for (unsigned cores : {1u, 2u, 6u, 16u}) {
      for (uint16_t usage : {kQuality, kBalanced, kSpeed}) {
        SCOPED_TRACE(testing::Message()
                     << "scenario " << scenario << ", " << cores << " cores, usage " << usage);
        const EncodeConfig plain = ConfigFor(1920, 1088, usage, 2);
        ExpectLayout(LayoutFor(ForScenario(plain, scenario), cores), LayoutFor(plain, cores));
      }
    }
  }
}

// The settings libx264 resolves for a configuration, once opened.
x264_param_t Resolved(x264_param_t param) {
  x264_t* encoder = x264_encoder_open(&param);
  EXPECT_NE(encoder, nullptr);
  if (!encoder) return param;
  x264_encoder_parameters(encoder, &param);
  x264_encoder_close(encoder);
  return param;
}

// An archive threads as libx264 does when left to itself at the preset (as
// x264's command line, x264enc and ffmpeg run it): the same frame threads,
// look-ahead threads, threaded look-ahead and look-ahead, on a machine of
// that size. The delay known before libx264 opens bounds the one it holds
// (libx264 shortens a look-ahead longer than the GOP and the VBV).
TEST(RuntimeLayout, ArchivesThreadAsLibx264ChoosesItself) {
  const uint16_t kSizes[][2] = {{320, 240}, {640, 368}};
  int machines = 0;
  for (int cores : {1, 2, 3, 4, 6, 8}) {
    FirstProcessors machine(cores);
    if (!machine.Pinned()) continue;  // a smaller machine than that
    ++machines;
    for (const auto& size : kSizes) {
      for (uint16_t usage : {kQuality, kBalanced, kSpeed}) {
        for (uint16_t bFrames : {0, 3}) {
          SCOPED_TRACE(testing::Message() << cores << " cores, " << size[0] << "x" << size[1] << ", usage "
                                          << usage << ", " << bFrames << " B");
          const EncodeConfig cfg =
              ForScenario(ConfigFor(size[0], size[1], usage, bFrames), MFX_SCENARIO_ARCHIVE);
          x264_param_t ours;
          ASSERT_TRUE(SetUpX264(cfg, &ours, unsigned(cores)));
          x264_param_t preset;
          ASSERT_EQ(x264_param_default_preset(&preset, PresetForUsage(usage), nullptr), 0);
          x264_param_t own = ours;
          own.b_sliced_threads = preset.b_sliced_threads;
          own.i_threads = preset.i_threads;
          own.i_lookahead_threads = preset.i_lookahead_threads;
          own.i_sync_lookahead = preset.i_sync_lookahead;
          own.rc.i_lookahead = preset.rc.i_lookahead;
          own.rc.b_mb_tree = preset.rc.b_mb_tree;
          const x264_param_t got = Resolved(ours);
          const x264_param_t wanted = Resolved(own);
          EXPECT_EQ(got.b_sliced_threads, wanted.b_sliced_threads);
          EXPECT_EQ(got.i_threads, wanted.i_threads);
          EXPECT_EQ(got.i_lookahead_threads, wanted.i_lookahead_threads);
          EXPECT_EQ(got.i_sync_lookahead, wanted.i_sync_lookahead);
          EXPECT_EQ(got.rc.i_lookahead, wanted.rc.i_lookahead);
          EXPECT_EQ(got.rc.b_mb_tree, wanted.rc.b_mb_tree);
          EXPECT_GE(DelayOf(ours), DelayOf(got));
        }
      }
    }
  }
  EXPECT_GT(machines, 1) << "no machine of two cores or more could be made";
}

// Where no machine of the size can be made here: libx264's rule, one and a
// half frame threads to a core and two macroblock rows to each, and the
// preset's look-ahead.
TEST(RuntimeLayout, ArchivesOnLargeMachines) {
  const LayoutCase kCases[] = {
      {15, 1920, 1088, kBalanced, 2, false, 22, 0, 10, 3},
      {15, 1920, 1088, kQuality, 3, false, 22, 0, 40, 4},
      {15, 1920, 1088, kSpeed, 0, false, 22, 0, 0, 1},
      {32, 1920, 1088, kBalanced, 2, false, 34, 0, 10, 3},
      {32, 1280, 720, kSpeed, 0, false, 22, 0, 0, 1},
  };
  for (const LayoutCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.cores << " cores, " << c.width << "x" << c.height << ", usage "
                                    << c.targetUsage << ", " << c.bFrames << " B");
    const ThreadLayout layout = LayoutFor(
        ForScenario(ConfigFor(c.width, c.height, c.targetUsage, c.bFrames), MFX_SCENARIO_ARCHIVE), c.cores);
    ExpectLayout(layout, {c.sliced, c.threads, c.lookaheadThreads, c.lookahead, c.syncLookahead});
  }
}

TEST(RuntimeLayout, AvxFiveTwelveOnlyWhereTheStreamCannotRepeatAnyway) {
  // libx264's AVX-512 kernels make equal pictures give other bytes: they
  // stay off where the stream repeats (one thread; constant QP or quality
  // without a buffer), and run where threads plan a buffer.
  struct Case {
    unsigned cores;
    uint16_t targetUsage, rateControl;
    bool avx512;
  } cases[] = {
      {1, kBalanced, MFX_RATECONTROL_VBR, false}, {1, kSpeed, MFX_RATECONTROL_CBR, false},
      {8, kQuality, MFX_RATECONTROL_CQP, false},  {8, kBalanced, MFX_RATECONTROL_ICQ, false},
      {8, kQuality, MFX_RATECONTROL_VBR, true},   {8, kSpeed, MFX_RATECONTROL_CBR, true},
      {8, kBalanced, MFX_RATECONTROL_QVBR, true},
  };
  x264_param_t defaults;
  ASSERT_EQ(x264_param_default_preset(&defaults, "medium", nullptr), 0);
  const bool machineHasIt = defaults.cpu & X264_CPU_AVX512;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cores << " cores, target usage " << c.targetUsage
                                    << ", rate control " << c.rateControl);
    EncodeConfig cfg = ConfigFor(1920, 1088, c.targetUsage, 2);
    cfg.rateControl = c.rateControl;
    cfg.qpI = cfg.qpP = cfg.qpB = 26;
    cfg.quality = 23;
    x264_param_t param;
    ASSERT_TRUE(SetUpX264(cfg, &param, c.cores));
    EXPECT_EQ((param.cpu & X264_CPU_AVX512) != 0, c.avx512 && machineHasIt);
    EXPECT_EQ(param.cpu & ~uint32_t(X264_CPU_AVX512), defaults.cpu & ~uint32_t(X264_CPU_AVX512));
  }
}

}  // namespace
}  // namespace kestrel_rt
