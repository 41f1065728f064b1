// kestrelh264enc in a GstHarness, through the real library, runtime and
// libx264: frames in and out, their stamps and flags, draining, flushing,
// format and rate changes, the latency it reports and what it refuses.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/hosts/gstreamer/element_harness.h"
#include "tests/support/h264_decoder.h"

namespace {

using namespace kestrel_gst_test;

// bframes is what the test asks for, not what it must get. rawExtra is appended to the raw caps
// and so starts with a comma when it isn't empty.
struct StreamCase {
  const char* name;
  const char* format;
  int width, height;
  int bframes;
  const char* sinkCaps;
  const char* rawExtra;
  const char* profile;  // in the output caps
};

const StreamCase kStreams[] = {
    {"Nv12ByteStreamNoB", "NV12", 320, 240, 0, kByteStream, "", "high"},
    {"Yuy2AvcTwoB", "YUY2", 352, 288, 2, "video/x-h264,stream-format=avc,alignment=au", "", "high"},
    {"Nv12AvcInterlacedThreeB", "NV12", 320, 240, 3, "video/x-h264,stream-format=avc,alignment=au",
     ",interlace-mode=interleaved,field-order=top-field-first", "high"},
    {"MainAskedDownstream", "NV12", 320, 240, 2, "video/x-h264,stream-format=avc,alignment=au,profile=main",
     "", "main"},
    {"BaselineAskedDownstream", "YUY2", 320, 240, 2,
     "video/x-h264,stream-format=byte-stream,alignment=au,profile=baseline", "", "baseline"},
};

// Without this, googletest would print the struct's raw bytes, pointers included, in its test
// listing. It is found by argument-dependent lookup and so must share the type's namespace.
void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

class Streams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Streams, EveryFrameComesOutWithItsStampsAndFlags) {
  const StreamCase& c = GetParam();
  Harness t(c.sinkCaps, "bframes=" + std::to_string(c.bframes) + " key-int-max=12");
  gst_harness_set_src_caps_str(t.h, RawCaps(c.format, c.width, c.height, c.rawExtra).c_str());
  const int frames = 40;
  for (int i = 0; i < frames; ++i) ASSERT_EQ(t.Push(c.format, c.width, c.height, i), GST_FLOW_OK);
  t.Eos();
  const std::vector<Coded> out = t.PullAll();
  ExpectStamps(out, frames);
  EXPECT_EQ(t.CapsField("profile"), c.profile);
  EXPECT_FALSE(t.CapsField("level").empty());
  int keys = 0;
  for (const Coded& f : out) keys += f.idr;
  EXPECT_GE(keys, 3) << "a GOP of 12 pictures";
  GstCaps* caps = t.OutCaps();
  const bool hasCodecData = gst_structure_has_field(gst_caps_get_structure(caps, 0), "codec_data");
  gst_caps_unref(caps);
  EXPECT_EQ(hasCodecData, t.StreamFormat() == "avc");
  if (strstr(c.profile, "baseline")) {
    for (const Coded& f : out) EXPECT_EQ(f.dts, f.pts) << "baseline has no B frames";
  }
  EXPECT_EQ(t.Error(), "");
}

INSTANTIATE_TEST_SUITE_P(KestrelH264Enc, Streams, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& i) {
                           // googletest makes this part of the test's name, so the names in the
                           // table must be unique and hold only letters, digits and underscores.
                           return std::string(i.param.name);
                         });

// Stamps as capture and screen recording give them: frames dropped before
// the encoder, a variable rate, a first frame without a PTS.
struct StampCase {
  const char* name;
  const char* rate;  // the caps' framerate
  int bframes;
  const char* properties;
  std::vector<Given> given;
  std::set<int> withoutPts;  // frames pushed with no PTS: they follow their neighbours' stamps
};

std::vector<Given> Dropped() {
  // About one frame in five gone, and a second missing at once.
  std::vector<Given> given;
  for (int i = 0; i < 90; ++i)
    if ((i * 7) % 10 >= 2 && (i < 40 || i >= 70)) given.push_back({i * kFrame, kFrame});
  return given;
}

std::vector<Given> Uneven(int frames) {
  // Steps of 5 to 80 ms, no durations.
  const GstClockTime steps[] = {10 * GST_MSECOND, 50 * GST_MSECOND, 33 * GST_MSECOND,
                                80 * GST_MSECOND, 5 * GST_MSECOND,  21 * GST_MSECOND};
  std::vector<Given> given;
  GstClockTime t = 0;
  for (int i = 0; i < frames; ++i, t += steps[i % 6]) given.push_back({t, GST_CLOCK_TIME_NONE});
  return given;
}

void PrintTo(const StampCase& c, std::ostream* os) {
  *os << c.name;
}

const StampCase kStampCases[] = {
    {"DroppedFrames", "30/1", 2, "", Dropped(), {}},
    {"DroppedFramesThreeB", "30/1", 3, "", Dropped(), {}},
    {"VariableRate", "0/1", 2, "", Uneven(60), {}},
    {"VariableRateNoB", "0/1", 0, "", Uneven(60), {}},
    {"FirstWithoutPts", "30/1", 2, "", Regular(60), {0, 25}},
    {"FirstWithoutPtsOneB", "30/1", 1, "", Regular(60), {0}},
    {"FirstWithoutPtsNoB", "30/1", 0, "", Regular(60), {0}},
    // Zero latency: frames come out inside the call that gives them, so
    // their stamps are booked before it.
    {"ZeroLatencyDroppedFrames", "30/1", 0, "tune=zerolatency", Dropped(), {}},
    {"ZeroLatencyTwoB", "30/1", 2, "tune=zerolatency", Regular(60), {}},
    {"ZeroLatencyFirstWithoutPts", "30/1", 0, "tune=zerolatency", Regular(60), {0, 1}},
    {"ZeroLatencyVariableRate", "0/1", 1, "tune=zerolatency", Uneven(60), {}},
};

class Stamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(Stamps, EveryFrameDecodesAtItsOwnPts) {
  const StampCase& c = GetParam();
  Harness t(kByteStream, "bframes=" + std::to_string(c.bframes) + " " + c.properties);
  gst_harness_set_src_caps_str(
      t.h, ("video/x-raw,format=NV12,width=320,height=240,framerate=" + std::string(c.rate)).c_str());
  for (size_t i = 0; i < c.given.size(); ++i) {
    const GstClockTime pts = c.withoutPts.count(int(i)) ? GST_CLOCK_TIME_NONE : c.given[i].pts;
    ASSERT_EQ(t.PushAt("NV12", 320, 240, int(i), pts, c.given[i].duration), GST_FLOW_OK);
  }
  t.Eos();
  kestrel_test::H264Decoder decoder;
  ExpectStamps(t.PullAll(&decoder), c.given);
  ASSERT_TRUE(decoder.Finish());
  EXPECT_EQ(decoder.Pictures().size(), c.given.size());
  EXPECT_EQ(t.Error(), "");
}

INSTANTIATE_TEST_SUITE_P(KestrelH264Enc, Stamps, ::testing::ValuesIn(kStampCases),
                         [](const ::testing::TestParamInfo<StampCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(KestrelH264Enc, BFramesSetWhilePlayingAreRefusedAndTheStreamKeepsItsReorder) {
  // As x264enc: a property the encoder takes only when it opens is refused
  // once the element plays, with a warning, and keeps its value; the rates
  // set with it still change. The decode stamps keep the reorder depth of
  // the B frames in force, lagging behind the presentation stamps exactly
  // when there are B frames.
  for (const auto& [before, after] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{1, 2}}) {
    SCOPED_TRACE(std::to_string(before) + " then " + std::to_string(after) + " B frames");
    Harness t(kByteStream, "bitrate=500 bframes=" + std::to_string(before));
    gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
    g_object_set(t.h->element, "bframes", after, "bitrate", 600, nullptr);
    const std::vector<std::string> warnings = t.Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("bframes cannot change while the element is PAUSED or PLAYING"),
              std::string::npos)
        << warnings[0];
    int bframes = -1, bitrate = -1;
    g_object_get(t.h->element, "bframes", &bframes, "bitrate", &bitrate, nullptr);
    EXPECT_EQ(bframes, before);
    EXPECT_EQ(bitrate, 600);
    for (int i = 20; i < 40; ++i) ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
    t.Eos();
    const std::vector<Coded> out = t.PullAll();
    ExpectStamps(out, 40);
    bool reordered = false;
    for (const Coded& f : out) reordered |= f.shown >= 25 * kFrame && f.dts < f.pts;
    EXPECT_EQ(reordered, before > 0) << "decode stamps behind the presentation stamps after the change";
    EXPECT_EQ(t.Error(), "");
  }
}

// Frames whose rows are padded, as decoders and scalers hand them out, or
// packed as the library reads them (which the element passes on without a
// copy), with or without a gap before the chroma: the strides and offsets
// come in a GstVideoMeta.
struct StrideCase {
  const char* name;
  const char* format;
  int width, height;
  int strides[2];  // bytes a row, per plane
  int gap;         // bytes between the luma's end and the chroma
};

const StrideCase kStrideCases[] = {
    {"Nv12Width318", "NV12", 318, 240, {384, 352}, 0},
    {"Nv12Width1366", "NV12", 1366, 768, {1408, 1376}, 0},
    {"Yuy2Width318", "YUY2", 318, 240, {704, 0}, 0},
    {"Nv12Packed", "NV12", 320, 240, {320, 320}, 0},
    {"Nv12PackedChromaApart", "NV12", 320, 240, {320, 320}, 4096},
    {"Yuy2Packed", "YUY2", 320, 240, {640, 0}, 0},
};

void PrintTo(const StrideCase& c, std::ostream* os) {
  *os << c.name;
}

// A picture a coder keeps well (moving bars, chroma steps), its planes as the
// decoder gives them back: luma, and 4:2:0 chroma.
struct Picture {
  std::vector<uint8_t> y, u, v;
};

Picture MakePicture(int w, int h, int index) {
  Picture p{std::vector<uint8_t>(size_t(w) * h), std::vector<uint8_t>(size_t(w / 2) * (h / 2)),
            std::vector<uint8_t>(size_t(w / 2) * (h / 2))};
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x)
      p.y[size_t(r) * w + x] = uint8_t(40 + (x + 4 * index) / 32 % 4 * 40 + r / 8 % 16);
  for (int r = 0; r < h / 2; ++r)
    for (int x = 0; x < w / 2; ++x) {
      p.u[size_t(r) * (w / 2) + x] = uint8_t(128 + (x / 16 % 3) * 30 - 30);
      p.v[size_t(r) * (w / 2) + x] = uint8_t(128 + (r / 16 % 3) * 30 - 30);
    }
  return p;
}

// The picture laid out with the case's strides after a leading offset, the
// padding filled with what would show as stripes if it were read.
GstBuffer* PaddedFrame(const StrideCase& c, const Picture& p) {
  const bool nv12 = strcmp(c.format, "NV12") == 0;
  const int w = c.width, h = c.height;
  gsize offsets[2] = {64, 64 + gsize(c.strides[0]) * h + gsize(c.gap)};
  const gsize size = nv12 ? offsets[1] + gsize(c.strides[1]) * (h / 2) : offsets[1];
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  for (gsize i = 0; i < size; ++i) map.data[i] = i % 2 ? 255 : 0;
  for (int r = 0; r < h; ++r) {
    uint8_t* row = map.data + offsets[0] + gsize(c.strides[0]) * r;
    for (int x = 0; x < w; ++x) {
      const uint8_t luma = p.y[size_t(r) * w + x];
      if (nv12) {
        row[x] = luma;
      } else {
        row[2 * x] = luma;
        row[2 * x + 1] = (x % 2 ? p.v : p.u)[size_t(r / 2) * (w / 2) + x / 2];
      }
    }
  }
  if (nv12)
    for (int r = 0; r < h / 2; ++r)
      for (int x = 0; x < w / 2; ++x) {
        uint8_t* pair = map.data + offsets[1] + gsize(c.strides[1]) * r + 2 * x;
        pair[0] = p.u[size_t(r) * (w / 2) + x];
        pair[1] = p.v[size_t(r) * (w / 2) + x];
      }
  gst_buffer_unmap(buffer, &map);
  gint strides[2] = {c.strides[0], c.strides[1]};
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE,
                                 nv12 ? GST_VIDEO_FORMAT_NV12 : GST_VIDEO_FORMAT_YUY2, guint(w), guint(h),
                                 nv12 ? 2 : 1, offsets, strides);
  return buffer;
}

class Strides : public ::testing::TestWithParam<StrideCase> {};

TEST_P(Strides, EveryLayoutIsCodedAsThePicture) {
  const StrideCase& c = GetParam();
  Harness t(kByteStream);
  gst_harness_set_src_caps_str(t.h, RawCaps(c.format, c.width, c.height).c_str());
  const int frames = 6;
  std::vector<Picture> source;
  for (int i = 0; i < frames; ++i) {
    source.push_back(MakePicture(c.width, c.height, i));
    GstBuffer* buffer = PaddedFrame(c, source.back());
    GST_BUFFER_PTS(buffer) = i * kFrame;
    GST_BUFFER_DURATION(buffer) = kFrame;
    ASSERT_EQ(gst_harness_push(t.h, buffer), GST_FLOW_OK);
  }
  t.Eos();
  kestrel_test::H264Decoder decoder;
  ExpectStamps(t.PullAll(&decoder), frames);
  ASSERT_TRUE(decoder.Finish());
  ASSERT_EQ(decoder.Pictures().size(), size_t(frames));
  const int w = c.width, h = c.height;
  for (int i = 0; i < frames; ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    const kestrel_test::DecodedPicture& d = decoder.Pictures()[i];
    ASSERT_EQ(d.width, w);
    ASSERT_EQ(d.height, h);
    const struct {
      const char* name;
      const std::vector<uint8_t>&decoded, &given;
      int width, height;
    } planes[] = {{"Y", d.y, source[i].y, w, h},
                  {"U", d.u, source[i].u, w / 2, h / 2},
                  {"V", d.v, source[i].v, w / 2, h / 2}};
    for (const auto& p : planes) {
      const size_t stride = size_t(p.width);
      EXPECT_GT(kestrel_test::PlanePsnr(p.decoded.data(), stride, p.given.data(), stride, p.width, p.height),
                30)
          << p.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KestrelH264Enc, Strides, ::testing::ValuesIn(kStrideCases),
                         [](const ::testing::TestParamInfo<StrideCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(KestrelH264Enc, FlushingSeekDropsWhatIsPendingAndRestartsWithAKeyFrame) {
  Harness t;
  gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
  for (int i = 0; i < 15; ++i) ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
  // Pulling here also empties the harness queue, so that the count taken after the flush cannot
  // include frames that came out before it.
  const size_t before = t.PullAll().size();
  EXPECT_LT(before, 15u) << "frames were still inside the encoder";
  ASSERT_TRUE(gst_harness_push_event(t.h, gst_event_new_flush_start()));
  ASSERT_TRUE(gst_harness_push_event(t.h, gst_event_new_flush_stop(TRUE)));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  // Flush-stop clears the segment along with the data, so a new one has to arrive before the next
  // buffer.
  ASSERT_TRUE(gst_harness_push_event(t.h, gst_event_new_segment(&segment)));
  // The indices start again at 0 and the stamps jump back. Any of the first 15 frames surviving
  // the flush would push the count past 10.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
  t.Eos();
  const std::vector<Coded> after = t.PullAll();
  ASSERT_EQ(after.size(), 10u) << "only the frames given after the flush";
  EXPECT_TRUE(after[0].idr);
  EXPECT_FALSE(after[0].delta);
}

TEST(KestrelH264Enc, CapsChangeMidStreamLosesNoFrame) {
  Harness t(kAvc, "latency=default");
  gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
  const int half = 40;  // more than the encoder holds, so that the first caps are out
  for (int i = 0; i < half; ++i) ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
  GstCaps* first = t.OutCaps();
  ASSERT_NE(first, nullptr);
  gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 640, 480).c_str());
  for (int i = half; i < 2 * half; ++i) ASSERT_EQ(t.Push("NV12", 640, 480, i), GST_FLOW_OK);
  t.Eos();
  const std::vector<Coded> out = t.PullAll();
  ExpectStamps(out, 2 * half);
  GstCaps* second = t.OutCaps();
  EXPECT_FALSE(gst_caps_is_equal(first, second)) << "the new picture has a new sequence header";
  gst_caps_unref(first);
  gst_caps_unref(second);
  for (const Coded& f : out) {
    if (f.shown == GstClockTime(half) * kFrame) {
      EXPECT_TRUE(f.idr) << "the new picture starts a stream";
    }
  }
  EXPECT_EQ(t.Error(), "");
}

// Black in the layout given: read as the other layout, YUY2's black (Y 16,
// chroma 128 in turn) is a picture of fine stripes.
GstBuffer* MakeBlack(const std::string& format, int w, int h, int index) {
  GstBuffer* buffer = MakeFrame(format, w, h, index);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  // NV12 has its luma plane first: at 320 x 240, bytes 0 to 76,799 are 16 and the other 38,400 are
  // 128. YUY2 alternates luma on even bytes with chroma on odd ones.
  for (size_t i = 0; i < map.size; ++i)
    map.data[i] = format == "NV12" ? (i < size_t(w) * h ? 16 : 128) : (i % 2 ? 128 : 16);
  gst_buffer_unmap(buffer, &map);
  return buffer;
}

TEST(KestrelH264Enc, ANewLayoutAtTheSameSizeIsCodedAsTheNewLayout) {
  Harness t(kByteStream);
  gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(gst_harness_push(t.h, MakeBlack("NV12", 320, 240, i)), GST_FLOW_OK);
  gst_harness_set_src_caps_str(t.h, RawCaps("YUY2", 320, 240).c_str());
  for (int i = 20; i < 40; ++i) ASSERT_EQ(gst_harness_push(t.h, MakeBlack("YUY2", 320, 240, i)), GST_FLOW_OK);
  t.Eos();
  kestrel_test::H264Decoder decoder;
  ExpectStamps(t.PullAll(&decoder), 40);
  ASSERT_TRUE(decoder.Finish());
  ASSERT_EQ(decoder.Pictures().size(), 40u);
  for (size_t n = 0; n < decoder.Pictures().size(); ++n) {
    const std::vector<uint8_t>& y = decoder.Pictures()[n].y;
    double sum = 0;
    for (uint8_t v : y) sum += v;
    EXPECT_NEAR(sum / y.size(), 16, 4) << "picture " << n << " is black, not stripes";
  }
}

TEST(KestrelH264Enc, BitRateChangeWhilePlayingTakesEffectAndLosesNoFrame) {
  Harness t(kAvc, "bitrate=4000 rate-control=cbr");
  gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
  const int half = 45;
  for (int i = 0; i < half; ++i) ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
  g_object_set(t.h->element, "bitrate", 100, nullptr);
  for (int i = half; i < 2 * half; ++i) ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
  t.Eos();
  const std::vector<Coded> out = t.PullAll();
  ExpectStamps(out, 2 * half);
  size_t early = 0, late = 0;
  for (const Coded& f : out) (f.shown < GstClockTime(half) * kFrame ? early : late) += f.size;
  EXPECT_LT(late * 5, early) << "4000 then 100 kbit/s";
  int value = 0;
  g_object_get(t.h->element, "bitrate", &value, nullptr);
  EXPECT_EQ(value, 100);
}

// The SPS and PPS of each key frame, by presentation time: for avc from the
// codec_data in force when the frame reached the sink, for byte-stream from
// the frame itself.
using KeyHeaders = std::map<GstClockTime, std::vector<std::vector<uint8_t>>>;

std::vector<std::vector<uint8_t>> InBandSets(const uint8_t* d, size_t n) {
  std::vector<std::vector<uint8_t>> sets;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= n; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i + 3);
  for (size_t k = 0; k < starts.size(); ++k) {
    // A NAL unit ends where the next start code begins. In 00 00 00 01 67 AA 00 00 00 01 68 the
    // starts are 4 and 10, so end is 7, and trimming the zero at 6 leaves 67 AA. A NAL unit never
    // ends in a zero byte, so nothing of its own is lost.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
    while (end > starts[k] && d[end - 1] == 0) --end;
    const int type = d[starts[k]] & 0x1F;
    if (type == 7 || type == 8) sets.emplace_back(d + starts[k], d + end);
  }
  return sets;
}

// An avcC record's one SPS and one PPS, as the element writes it.
std::vector<std::vector<uint8_t>> AvccSets(const std::vector<uint8_t>& c) {
  if (c.size() < 8) return {};
  // The SPS length sits in bytes 6 and 7 and the SPS starts at 8. After it come one count byte and
  // the PPS length: an SPS of 20 bytes puts that length at 29 and the PPS itself at 31.
  const size_t spsLength = (size_t(c[6]) << 8) | c[7];
  const size_t ppsAt = 8 + spsLength + 1;
  if (ppsAt + 2 > c.size()) return {};
  const size_t ppsLength = (size_t(c[ppsAt]) << 8) | c[ppsAt + 1];
  // A record too short for its own lengths gives an empty list, which cannot equal the two sets
  // found in band, so the test fails instead of reading past the end.
  if (ppsAt + 2 + ppsLength > c.size()) return {};
  return {std::vector<uint8_t>(c.begin() + 8, c.begin() + 8 + long(spsLength)),
          std::vector<uint8_t>(c.begin() + long(ppsAt) + 2, c.begin() + long(ppsAt + 2 + ppsLength))};
}

GstPadProbeReturn RecordKeyHeaders(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
  if (GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)) return GST_PAD_PROBE_OK;
  // A caps event travels ahead of the buffers it describes, so the pad's caps at this moment are
  // the ones a muxer would use for this frame. Once the run is over, only the last caps could
  // still be read.
  GstCaps* caps = gst_pad_get_current_caps(pad);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  auto* out = static_cast<KeyHeaders*>(data);
  if (strcmp(gst_structure_get_string(s, "stream-format"), "avc") == 0) {
    const GValue* value = gst_structure_get_value(s, "codec_data");
    GstMapInfo map;
    // A key frame without codec_data gets no entry, which the test later notices as a key frame
    // missing from this run.
    if (value && gst_buffer_map(gst_value_get_buffer(value), &map, GST_MAP_READ)) {
      (*out)[GST_BUFFER_PTS(b)] = AvccSets(std::vector<uint8_t>(map.data, map.data + map.size));
      gst_buffer_unmap(gst_value_get_buffer(value), &map);
    }
  } else {
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_READ);
    (*out)[GST_BUFFER_PTS(b)] = InBandSets(map.data, map.size);
    gst_buffer_unmap(b, &map);
  }
  gst_caps_unref(caps);
  return GST_PAD_PROBE_OK;
}

struct RateChangeCase {
  const char* name;
  int before, after;  // kbit/s, constant rate
  int held;           // the rate the stream's level holds `after` to
};

const RateChangeCase kRateChanges[] = {
    // 320 x 240 at 30 fps is level 1.3 up to 960 kbit/s in the high profile.
    {"WithinTheLevel", 300, 700, 700},
    {"BeyondTheLevel", 300, 4000, 960},
};

void PrintTo(const RateChangeCase& c, std::ostream* os) {
  *os << c.name;
}

class RateChanges : public ::testing::TestWithParam<RateChangeCase> {};

TEST_P(RateChanges, TheStreamKeepsItsHeaderAndItsCaps) {
  // The same stream twice: the headers in band (byte-stream) and the ones an
  // MP4 muxer takes from the caps (avc) must agree at every key frame. A
  // rate the stream's level cannot hold is held to the level's most, said
  // once, so that the header, and so the caps, stay as they began: a muxer
  // takes no new caps mid-stream.
  const RateChangeCase& c = GetParam();
  KeyHeaders inBand, inCaps;
  for (KeyHeaders* seen : {&inBand, &inCaps}) {
    Harness t(seen == &inBand ? kByteStream : kAvc,
              "bitrate=" + std::to_string(c.before) + " rate-control=cbr key-int-max=20 latency=default");
    gst_pad_add_probe(t.h->sinkpad, GST_PAD_PROBE_TYPE_BUFFER, RecordKeyHeaders, seen, nullptr);
    gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
    int capsEvents = 0;
    gst_pad_add_probe(
        t.h->sinkpad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer count) {
          if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS) ++*static_cast<int*>(count);
          return GST_PAD_PROBE_OK;
        },
        &capsEvents, nullptr);
    // Off the GOP's boundary, so that a change never applied shows; a second
    // change of the same kind says nothing more.
    // libx264 settles on a new rate over a second or two: the stream goes
    // on for two and a half seconds after the change. At the default
    // latency the frames before the change are coded before it.
    const int change = 30, frames = change + 75, settled = change + 30;
    for (int i = 0; i < change; ++i) ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
    g_object_set(t.h->element, "bitrate", c.after, nullptr);
    for (int i = change; i < frames; ++i) {
      if (i == change + 10) g_object_set(t.h->element, "bitrate", c.after + 1, nullptr);
      ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
    }
    t.Eos();
    const std::vector<Coded> out = t.PullAll();
    ExpectStamps(out, frames);
    EXPECT_EQ(t.Error(), "");
    EXPECT_EQ(capsEvents, 1);
    const std::vector<std::string> warnings = t.Warnings();
    if (c.held == c.after) {
      EXPECT_EQ(warnings, std::vector<std::string>{});
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      const std::string said = "bitrate " + std::to_string(c.after) + " kbit/s is held at " +
                               std::to_string(c.held) + " kbit/s, the most of H.264 level 1.3";
      EXPECT_NE(warnings[0].find(said), std::string::npos) << warnings[0];
    }
    // Constant rate: the bytes a frame follow the rate (away from the key
    // frame that opens the stream), once it has settled: over two whole
    // GOPs from a key frame, since a stretch with more key frames than its
    // share would weigh them more (three in the 45 frames from 60 on).
    double early = 0, late = 0;
    const int lateEnd = settled + 2 * 20;
    for (const Coded& f : out) {
      const GstClockTime n = f.shown / kFrame;
      if (n >= 5 && n < GstClockTime(change))
        early += double(f.size) / (change - 5);
      else if (n >= GstClockTime(settled) && n < GstClockTime(lateEnd))
        late += double(f.size) / (lateEnd - settled);
    }
    // The rate has moved at least half way, and not past it.
    const double asked = double(c.held) / c.before;
    EXPECT_GT(late / early, 1 + (asked - 1) / 2) << c.before << " then " << c.held << " kbit/s";
    EXPECT_LT(late * 8 * 30 / 1000, c.held * 1.1);
  }
  // Key frames every 20 pictures, and none at the change: the rate, held
  // within the level, goes to the running encoder in place.
  ASSERT_GE(inBand.size(), 3u) << "key frames every 20 pictures";
  const GstClockTime at = inBand.begin()->first + GstClockTime(30) * kFrame;  // from the first frame's
  EXPECT_EQ(inBand.count(at), 0u) << "a key frame at the change";
  std::set<std::vector<std::vector<uint8_t>>> headers;
  for (const auto& [pts, sets] : inBand) {
    SCOPED_TRACE("key frame at " + std::to_string(pts / kFrame));
    ASSERT_EQ(sets.size(), 2u) << "an SPS and a PPS in band";
    ASSERT_EQ(inCaps.count(pts), 1u) << "a key frame in both";
    EXPECT_EQ(inCaps[pts], sets) << "the codec_data in force is the key frame's header";
    headers.insert(sets);
  }
  EXPECT_EQ(headers.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(KestrelH264Enc, RateChanges, ::testing::ValuesIn(kRateChanges),
                         [](const ::testing::TestParamInfo<RateChangeCase>& i) {
                           return std::string(i.param.name);
                         });

// The pictures pushed before the first coded frame came out, and the
// latency the element then answers: the first frame came out while frame
// `pushed - 1` went in, so it waited that many frame durations.
struct Delay {
  int pictures;
  GstClockTime latency;
};

Delay FirstDelay(const std::string& properties) {
  Harness t(kByteStream, properties);
  gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
  int pushed = 0;
  while (gst_harness_buffers_received(t.h) == 0 && pushed < 300) {
    EXPECT_EQ(t.Push("NV12", 320, 240, pushed++), GST_FLOW_OK);
  }
  EXPECT_GT(gst_harness_buffers_received(t.h), 0u);
  return {pushed - 1, gst_harness_query_latency(t.h)};
}

TEST(KestrelH264Enc, LatencyIsTheEncodersDelayForEachTuning) {
  // x264enc's words: tune=zerolatency has each frame out of the call that
  // gives it, with no B frames unless asked for (they wait for their anchor
  // picture); without a tune the
  // encoder codes for throughput, its own frame threads and look-ahead,
  // which holds more than the library's default bounds (at quality: 28
  // pictures). The latency the element answers is what it measured.
  const struct {
    const char* properties;
    int atLeast, atMost;  // pictures before the first frame came out
  } cases[] = {{"tune=zerolatency", 0, 0},           {"tune=zerolatency bframes=0", 0, 0},
               {"tune=zerolatency bframes=2", 1, 3}, {"latency=lowest bframes=0", 0, 0},
               {"latency=default", 3, 28},           {"", 29, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.properties);
    const Delay delay = FirstDelay(c.properties);
    EXPECT_GE(delay.pictures, c.atLeast);
    EXPECT_LE(delay.pictures, c.atMost);
    EXPECT_EQ(delay.latency, GstClockTime(delay.pictures) * kFrame);
  }
  GstElement* enc = gst_element_factory_make("kestrelh264enc", nullptr);
  gchar* latency = nullptr;
  GValue value = G_VALUE_INIT;
  g_value_init(&value,
               G_PARAM_SPEC_VALUE_TYPE(g_object_class_find_property(G_OBJECT_GET_CLASS(enc), "latency")));
  g_object_get_property(G_OBJECT(enc), "latency", &value);
  latency = gst_value_serialize(&value);
  EXPECT_STREQ(latency, "throughput") << "x264enc's default";
  g_free(latency);
  g_value_unset(&value);
  gst_object_unref(enc);
}

TEST(KestrelH264Enc, ForcedKeyUnitsGiveKeyFramesWhereAsked) {
  // No key frame of the encoder's own but the first.
  Harness t(kAvc, "key-int-max=300 bframes=2");
  gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
  std::set<int> keysAsked = {10, 21};
  for (int i = 0; i < 30; ++i) {
    if (i == 10) {
      ASSERT_TRUE(gst_harness_push_event(
          t.h, gst_video_event_new_downstream_force_key_unit(i * kFrame, i * kFrame, i * kFrame, TRUE, 1)));
    }
    if (i == 21) {
      ASSERT_TRUE(gst_harness_push_upstream_event(
          t.h, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 2)));
    }
    ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
  }
  t.Eos();
  const std::vector<Coded> out = t.PullAll();
  ASSERT_EQ(out.size(), 30u);
  std::set<int> keys;
  for (const Coded& f : out)
    if (f.idr) keys.insert(int(f.shown / kFrame));
  keysAsked.insert(0);
  EXPECT_EQ(keys, keysAsked);
}

struct RefusedCase {
  const char* name;
  int width, height;
  bool byCaps;  // refused when the caps are offered, before the element sees them
};

// The first two rows exceed one side, which caps can express as a range. 3008 x 3000 fits both
// ranges but has 9,024,000 pixels, over the 7,200,000 named in the error, so only the element can
// refuse it.
const RefusedCase kRefused[] = {
    {"WiderThanTheLimit", 3200, 240, true},
    {"TallerThanTheLimit", 320, 3010, true},
    {"MorePixelsThanTheLimit", 3008, 3000, false},
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, TooBigAPictureIsRefusedAtNegotiation) {
  const RefusedCase& c = GetParam();
  Harness t;
  GstCaps* caps = gst_caps_from_string(RawCaps("NV12", c.width, c.height).c_str());
  GstCaps* sink = gst_pad_query_caps(t.h->srcpad->peer, nullptr);
  EXPECT_EQ(gst_caps_can_intersect(caps, sink), !c.byCaps);
  gst_caps_unref(sink);
  gst_caps_unref(caps);
  gst_harness_set_src_caps_str(t.h, RawCaps("NV12", c.width, c.height).c_str());
  EXPECT_EQ(t.Push("NV12", 16, 16, 0), GST_FLOW_NOT_NEGOTIATED);
  if (!c.byCaps) {
    const std::string error = t.Error();
    EXPECT_NE(error.find("refused the input format"), std::string::npos) << error;
    EXPECT_NE(error.find("outside the limits"), std::string::npos) << error;
    EXPECT_NE(error.find("7,200,000 pixels"), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(KestrelH264Enc, Refused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(KestrelH264Enc, AMissingLibraryIsAnErrorOfTheElement) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* enc = gst_element_factory_make("kestrelh264enc", nullptr);
  ASSERT_NE(enc, nullptr);
  g_object_set(enc, "library", "/nonexistent/libKestrel_x64.so", nullptr);
  // The bin takes over the element's floating reference, so only the pipeline is released at the
  // end.
  gst_bin_add(GST_BIN(pipeline), enc);
  EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  ASSERT_NE(m, nullptr);
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(m, &error, &debug);
  EXPECT_STREQ(error->message, "The Kestrel library could not be loaded");
  EXPECT_NE(std::string(debug).find("/nonexistent/libKestrel_x64.so"), std::string::npos) << debug;
  g_error_free(error);
  g_free(debug);
  gst_message_unref(m);
  gst_object_unref(bus);
  // An element must be back in the NULL state before its last reference goes, even after a failed
  // start.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

TEST(KestrelH264Enc, ReferenceFramesFollowTheSpeedUnlessGiven) {
  // As x264enc's do at x264's presets; libx264's record of its settings in
  // the stream says how many it searched.
  const struct {
    const char* speed;
    int ref;  // -1: not set
    int searched;
  } cases[] = {{"quality", -1, 3}, {"balanced", -1, 1}, {"speed", -1, 1}, {"speed", 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.speed) + " ref " + std::to_string(c.ref));
    Harness hs(kByteStream,
               std::string("speed-preset=") + c.speed + (c.ref >= 0 ? " ref=" + std::to_string(c.ref) : ""));
    gst_harness_set_src_caps_str(hs.h, RawCaps("NV12", 320, 240).c_str());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(hs.Push("NV12", 320, 240, i), GST_FLOW_OK);
    hs.Eos();
    std::string bytes;
    hs.PullAll(nullptr, &bytes);
    const size_t at = bytes.find(" ref=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(atoi(bytes.c_str() + at + 5), c.searched);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Only this build's plug-in.
  kestrel_gst_test::InitGstreamer(&argc, &argv, KESTREL_TEST_PLUGIN_DIR, KESTREL_TEST_REGISTRY);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
