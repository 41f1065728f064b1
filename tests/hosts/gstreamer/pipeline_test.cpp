// kestrelh264enc in whole pipelines of GStreamer's own elements (a source,
// muxers, sinks) while it plays: a new bit rate every few frames and key
// units asked for. Key frames and output gaps are counted in frames, never
// in time, at the encoder's pads; what the muxers wrote is read back with
// ffprobe and decoded with ffmpeg.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/hosts/gstreamer/element_harness.h"

namespace {

using kestrel_gst_test::Changes;
using kestrel_gst_test::kFrame;
using kestrel_gst_test::LargestGap;

// A pipeline from a launch line with an encoder named enc, run to its end
// (with a deadline), the changes made at the encoder's sink pad as the
// frames reach it; what the encoder put out is counted at its source pad.
class Pipeline {
 public:
  Pipeline(const std::string& launch, const Changes& changes) : changes(changes) {
    GError* error = nullptr;
    pipeline = gst_parse_launch(launch.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    enc = pipeline ? gst_bin_get_by_name(GST_BIN(pipeline), "enc") : nullptr;
    if (!enc) return;
    GstPad* sink = gst_element_get_static_pad(enc, "sink");
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, &Pipeline::OnInput, this, nullptr);
    gst_object_unref(sink);
    GstPad* src = gst_element_get_static_pad(enc, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, &Pipeline::OnOutput, this, nullptr);
    gst_object_unref(src);
  }
  ~Pipeline() {
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
    if (enc) gst_object_unref(enc);
    if (pipeline) gst_object_unref(pipeline);
  }
  // The first error's text, empty when the pipeline reached its end.
  std::string Run() {
    if (!enc) return "no encoder named enc";
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Long enough for the slowest build under the heaviest load; a pipeline
    // that stops short fails here rather than hanging.
    GstMessage* m = gst_bus_timed_pop_filtered(
        bus, 600 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    gst_object_unref(bus);
    std::string text = m ? "" : "no end in 600 s";
    if (m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(m, &error, nullptr);
      text = error->message;
      g_error_free(error);
    }
    if (m) gst_message_unref(m);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return text;
  }
  std::vector<int> keys;              // the presentation numbers of the key frames out
  std::vector<size_t> inputsWhenOut;  // frames given when each frame came out
  size_t outputs = 0;

 private:
  static GstPadProbeReturn OnInput(GstPad* pad, GstPadProbeInfo*, gpointer data) {
    Pipeline* self = static_cast<Pipeline*>(data);
    const int frame = int(self->inputs);
    if (const int rate = self->changes.RateAt(frame)) g_object_set(self->enc, "bitrate", rate, nullptr);
    if (self->changes.KeyUnitAt(frame)) {
      const GstClockTime at = frame * kFrame;
      gst_pad_send_event(pad, gst_video_event_new_downstream_force_key_unit(at, at, at, TRUE, 1));
    }
    self->inputs++;
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn OnOutput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    Pipeline* self = static_cast<Pipeline*>(data);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstClockTime shown = kestrel_gst_test::RunningTime(pad, GST_BUFFER_PTS(b));
    if (!GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)) self->keys.push_back(int(shown / kFrame));
    self->inputsWhenOut.push_back(self->inputs);
    self->outputs++;
    return GST_PAD_PROBE_OK;
  }

  Changes changes;
  GstElement* pipeline = nullptr;
  GstElement* enc = nullptr;
  size_t inputs = 0;
};

// A command's standard output and whether it exited 0.
std::string RunCommand(const std::string& command, bool* ok) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return *ok = false, out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  const int status = pclose(pipe);
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

const char* kSource =
    "videotestsrc num-buffers=%d horizontal-speed=3 ! "
    "video/x-raw,format=NV12,width=320,height=240,framerate=30/1";

std::string Launch(int frames, const std::string& rest) {
  char source[256];
  snprintf(source, sizeof source, kSource, frames);
  return std::string(source) + " ! " + rest;
}

TEST(KestrelH264Enc, ALevelRaisingRateChangeIntoMuxersThatTakeNoNewCapsWritesEveryFrame) {
  // 320x240 at 30 fps opens at level 1.3 (960 kbit/s in High); 4000 kbit/s
  // from frame 30 on would need level 2.1. Matroska takes no new caps
  // mid-stream, nor does a fragmented MP4 once its header is out.
  const int frames = 90;
  for (const char* mux : {"matroskamux", "qtmux fragment-duration=500"}) {
    SCOPED_TRACE(mux);
    const std::string file = testing::TempDir() + "/level_raising." + (mux[0] == 'm' ? "mkv" : "mp4");
    Pipeline p(Launch(frames, std::string("kestrelh264enc name=enc rate-control=cbr bitrate=300 ! ") + mux +
                                  " ! filesink location=" + file),
               {.rateEvery = 30, .low = 4000, .high = 4000});
    EXPECT_EQ(p.Run(), "");
    EXPECT_EQ(p.outputs, size_t(frames));
    bool ok = false;
    const std::string count = RunCommand(
        "env -u LD_PRELOAD ffprobe -v error -count_frames -select_streams v:0 "
        "-show_entries stream=nb_read_frames -of csv=p=0 " +
            file,
        &ok);
    EXPECT_TRUE(ok) << count;
    EXPECT_EQ(atoi(count.c_str()), frames) << count;
    const std::string decoded =
        RunCommand("env -u LD_PRELOAD ffmpeg -v error -xerror -i " + file + " -f null -", &ok);
    EXPECT_TRUE(ok) << decoded;
    EXPECT_EQ(decoded, "") << "a clean decode";
    remove(file.c_str());
  }
}

TEST(KestrelH264Enc, LiveChangesInAPipelineKeepItsKeyFramesAndItsPace) {
  // A rate change every 10 frames and a key unit asked for every 15, over
  // 300 frames, through a real source and sink: the key frames are the
  // first and those asked for (the GOP is longer than the run), one frame
  // comes out for each in, and every frame comes out.
  const int frames = 300;
  const Changes changes{.rateEvery = 10, .keyUnitEvery = 15};
  Pipeline p(Launch(frames,
                    "kestrelh264enc name=enc rate-control=cbr bitrate=500 key-int-max=400 ! "
                    "video/x-h264,stream-format=byte-stream ! fakesink"),
             changes);
  EXPECT_EQ(p.Run(), "");
  EXPECT_EQ(p.outputs, size_t(frames));
  std::vector<int> asked = {0};
  for (int i = 0; i < frames; ++i)
    if (changes.KeyUnitAt(i)) asked.push_back(i);
  std::vector<int> keys = p.keys;
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, asked);
  // The drain at the end brings the frames inside at once: only the gaps
  // before it count.
  std::vector<size_t> steady;
  for (size_t n : p.inputsWhenOut)
    if (n < size_t(frames)) steady.push_back(n);
  EXPECT_LE(LargestGap(steady), 1u);
}

}  // namespace

int main(int argc, char** argv) {
  // This build's plug-in and the few of GStreamer's own the pipelines use,
  // which the build links into one folder.
  kestrel_gst_test::InitGstreamer(&argc, &argv, KESTREL_TEST_PLUGIN_DIR ":" KESTREL_TEST_SYSTEM_PLUGINS,
                                  KESTREL_TEST_REGISTRY);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
