// kestrelh264enc in a GstHarness, shared by the element's test programs:
// raw frames in, coded frames out with their stamps and flags, the caps and
// the messages the element posted.
#ifndef KESTREL_TESTS_HOSTS_GSTREAMER_ELEMENT_HARNESS_H
#define KESTREL_TESTS_HOSTS_GSTREAMER_ELEMENT_HARNESS_H

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/h264_decoder.h"

namespace kestrel_gst_test {

constexpr GstClockTime kFrame = GST_SECOND / 30;
constexpr const char* kByteStream = "video/x-h264,stream-format=byte-stream,alignment=au";
constexpr const char* kAvc = "video/x-h264,stream-format=avc,alignment=au";

struct Coded {
  GstClockTime pts, dts, duration;
  bool delta;
  bool idr;
  size_t size;
  // The PTS in running time, which a muxer keeps: the input's running time
  // however the element shifts its stamps and its segment with them.
  GstClockTime shown;
  bool avc;             // the stream format of the caps it came with
  bool parameterSets;   // it carries a sequence and a picture header in band
  size_t pushedBefore;  // frames pushed when it reached the sink
};

// Whether the coded frame holds an IDR slice, read as the stream format
// carries it (four-byte lengths or start codes); *wellFormed says whether
// it is one of that format, *parameterSets whether it holds SPS and PPS.
bool HoldsIdr(const uint8_t* d, size_t n, bool avc, bool* wellFormed, bool* parameterSets = nullptr);

// A moving picture, so that the encoder has something to code.
GstBuffer* MakeFrame(const std::string& format, int w, int h, int index);

std::string RawCaps(const std::string& format, int w, int h, const std::string& extra = "",
                    const std::string& rate = "30/1");

class Harness {
 public:
  // properties: as gst-launch-1.0 takes them ("bframes=2 tune=zerolatency"),
  // set before the element leaves NULL. sinkCaps null: a sink that takes
  // anything.
  explicit Harness(const char* sinkCaps = kAvc, const std::string& properties = "");
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  GstFlowReturn Push(const std::string& format, int w, int hgt, int index);
  // Picture `index` with stamps of the caller's (GST_CLOCK_TIME_NONE: none).
  GstFlowReturn PushAt(const std::string& format, int w, int hgt, int index, GstClockTime pts,
                       GstClockTime duration);
  void Eos();
  // Every coded frame out so far; given a decoder, each is decoded too (an
  // avc frame with the codec_data's headers), and given a string, its bytes
  // are appended there as they came.
  std::vector<Coded> PullAll(kestrel_test::H264Decoder* decoder = nullptr, std::string* bytes = nullptr);
  GstCaps* OutCaps();
  std::string StreamFormat();
  std::string CapsField(const char* field);
  // The texts of the errors, or the warnings, the element posted since the
  // last call: "message | debug".
  std::vector<std::string> Errors();
  std::vector<std::string> Warnings();
  // The first error's text, or empty.
  std::string Error();

  GstHarness* h;
  GstBus* bus;

 private:
  // What the sink pad had when a buffer reached it: the harness queues the
  // buffers, while caps that follow them are in force at once.
  struct Arrival {
    GstCaps* caps;
    size_t pushed;
  };
  static GstPadProbeReturn OnArrival(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  std::vector<std::string> Messages(GstMessageType type);
  std::vector<std::pair<GstMessageType, std::string>> posted;  // popped, not yet asked for
  std::mutex lock;  // arrivals: the element may push from a thread of its own
  std::vector<Arrival> arrivals;
  size_t pulled = 0;
  size_t pushed = 0;
};

// A frame as given: its PTS in running time (the harness's segment starts
// at 0) and its duration, GST_CLOCK_TIME_NONE where not given.
struct Given {
  GstClockTime pts, duration;
};
std::vector<Given> Regular(int frames);

// Stamps as a muxer needs them: each frame at its own input's running time,
// DTS increasing and never above the PTS, the input's duration (or one of
// the element's where none was given), and the delta flag on every frame
// but the key frames.
void ExpectStamps(const std::vector<Coded>& out, const std::vector<Given>& given);
void ExpectStamps(const std::vector<Coded>& out, int frames);

// A buffer's PTS in running time at the pad it passes, by the pad's
// segment: the element shifts its stamps, and its segment with them, to
// make room for decode stamps; the running time is the input's.
GstClockTime RunningTime(GstPad* pad, GstClockTime pts);

// The presentation numbers (shown / kFrame) of the IDR frames.
std::vector<int> KeyFrames(const std::vector<Coded>& out);

// What a live pipeline changes, by the number of the frame it comes before.
struct Changes {
  int rateEvery = 0;  // a new bitrate every that many frames (0: none), `low` and `high` in turn
  int low = 500, high = 800;
  int keyUnitEvery = 0;  // a key unit asked for every that many frames (0: none)
  int RateAt(int frame) const {
    return rateEvery && frame && frame % rateEvery == 0 ? (frame / rateEvery % 2 ? high : low) : 0;
  }
  bool KeyUnitAt(int frame) const { return keyUnitEvery && frame && frame % keyUnitEvery == 0; }
};

// The largest number of frames given between two frames out: 1 when each
// frame in brings one out. A drain of the frames inside shows as the frames
// held back again after it.
size_t LargestGap(const std::vector<size_t>& inputsWhenOut);

// GStreamer for a test program: the plug-ins of `pluginPath` alone (this
// build's, and the folders given beside it), in a registry of their own,
// scanned in-process (a scanner process would load the sanitized plug-in
// without its runtime).
void InitGstreamer(int* argc, char*** argv, const char* pluginPath, const char* registry);

}  // namespace kestrel_gst_test

#endif  // KESTREL_TESTS_HOSTS_GSTREAMER_ELEMENT_HARNESS_H
