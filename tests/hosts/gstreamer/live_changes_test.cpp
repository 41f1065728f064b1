// kestrelh264enc in a GstHarness while it plays, as live pipelines change
// it: a new bit rate every few frames and key units asked for. Key frames
// and output gaps are counted in frames, never in time: the stream goes on
// with the key frames of its GOP and those asked for, one frame out for
// each in, every frame out. (The same in whole pipelines:
// pipeline_test.cpp.)
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/hosts/gstreamer/element_harness.h"
#include "tests/support/h264_decoder.h"

namespace {

using namespace kestrel_gst_test;

std::vector<size_t> Arrivals(const std::vector<Coded>& out) {
  std::vector<size_t> inputs;
  for (const Coded& f : out) inputs.push_back(f.pushedBefore);
  return inputs;
}

struct HarnessRun {
  std::vector<Coded> out;
  std::vector<int> keys;
  size_t gap;
};

HarnessRun CodeInHarness(const Changes& changes, int frames, const std::string& properties) {
  Harness t(kByteStream, properties);
  gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
  for (int i = 0; i < frames; ++i) {
    if (const int rate = changes.RateAt(i)) g_object_set(t.h->element, "bitrate", rate, nullptr);
    if (changes.KeyUnitAt(i)) {
      GstEvent* key =
          gst_video_event_new_downstream_force_key_unit(i * kFrame, i * kFrame, i * kFrame, TRUE, 1);
      EXPECT_TRUE(gst_harness_push_event(t.h, key));
    }
    EXPECT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
  }
  const std::vector<Coded> beforeEos = t.PullAll();
  t.Eos();
  std::vector<Coded> out = beforeEos;
  for (const Coded& f : t.PullAll()) out.push_back(f);
  EXPECT_EQ(t.Errors(), std::vector<std::string>{});
  ExpectStamps(out, frames);
  return {out, KeyFrames(out), LargestGap(Arrivals(beforeEos))};
}

TEST(KestrelH264Enc, LiveRateChangesBringNoKeyFrameAndNoGap) {
  // A new CBR rate every 10 frames: the key frames are those of the GOP
  // alone, as without the changes, and each frame in still brings one out.
  const std::string properties = "rate-control=cbr bitrate=500 key-int-max=60 bframes=2";
  const int frames = 150;
  const HarnessRun steady = CodeInHarness({}, frames, properties);
  const HarnessRun changed = CodeInHarness({.rateEvery = 10}, frames, properties);
  EXPECT_EQ(changed.keys, steady.keys);
  EXPECT_LE(changed.gap, 1u);
  EXPECT_LE(steady.gap, 1u);
}

TEST(KestrelH264Enc, KeyUnitsAskedLandOnTheirFramesWithNoGap) {
  // A key unit asked for every 15 frames, between rate changes every 10:
  // an IDR picture exactly on each frame asked for, and no drain for it.
  const int frames = 150;
  const Changes changes{.rateEvery = 10, .keyUnitEvery = 15};
  const HarnessRun run =
      CodeInHarness(changes, frames, "rate-control=cbr bitrate=500 key-int-max=300 bframes=2");
  std::set<int> asked = {0};
  for (int i = 0; i < frames; ++i)
    if (changes.KeyUnitAt(i)) asked.insert(i);
  EXPECT_EQ(std::set<int>(run.keys.begin(), run.keys.end()), asked);
  EXPECT_LE(run.gap, 1u);
}

}  // namespace
