// kestrelh264enc's output caps against what downstream takes and what the
// input says: the stream format (byte-stream unless downstream takes only
// avc, again when downstream reconfigures), the profile and level from a
// list downstream gives, the colour description and the aspect ratio, the
// headers of a key unit asked for with all headers. Each checked in the
// caps and in the stream itself, through a real decoder.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/hosts/gstreamer/element_harness.h"
#include "tests/support/h264_decoder.h"

namespace {

using namespace kestrel_gst_test;

struct FormatCase {
  const char* name;
  const char* sinkCaps;  // null: a sink that takes anything (a file, a socket, an application)
  const char* format;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.name;
}

const FormatCase kFormats[] = {
    {"AnySink", nullptr, "byte-stream"},
    {"ByteStreamOnly", kByteStream, "byte-stream"},
    {"AvcOnly", kAvc, "avc"},
    {"EitherFormat", "video/x-h264,stream-format={avc,byte-stream},alignment=au", "byte-stream"},
    {"AvcOrAvc3", "video/x-h264,stream-format={avc,avc3},alignment=au", "avc"},
};

class StreamFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(StreamFormats, ByteStreamUnlessDownstreamTakesOnlyAvc) {
  const FormatCase& c = GetParam();
  Harness t(c.sinkCaps, "bframes=2 key-int-max=10");
  gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
  const int frames = 30;
  for (int i = 0; i < frames; ++i) ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
  t.Eos();
  kestrel_test::H264Decoder decoder;
  const std::vector<Coded> out = t.PullAll(&decoder);
  ExpectStamps(out, frames);
  EXPECT_EQ(t.StreamFormat(), c.format);
  for (const Coded& f : out) {
    EXPECT_EQ(f.avc, strcmp(c.format, "avc") == 0);
    // Byte-stream carries the headers in band with every key frame, avc in
    // codec_data alone.
    if (f.idr) {
      EXPECT_EQ(f.parameterSets, !f.avc) << "key frame " << f.shown / kFrame;
    }
  }
  ASSERT_TRUE(decoder.Finish());
  EXPECT_EQ(decoder.Pictures().size(), size_t(frames));
  EXPECT_EQ(t.Errors(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(KestrelH264Enc, StreamFormats, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(KestrelH264Enc, TheStreamFormatFollowsDownstreamWhenItReconfigures) {
  // Downstream that took either format takes one of them only now: the
  // frames after its reconfigure come in that format, and a key frame soon
  // after starts it, with its headers (in band for byte-stream). No frame
  // is lost and every one decodes.
  for (const auto& [first, then] : {std::pair{kByteStream, kAvc}, std::pair{kAvc, kByteStream}}) {
    SCOPED_TRACE(std::string(first) + " then " + then);
    // The default latency, so that frames are out before the change.
    Harness t(first, "bframes=2 key-int-max=100 latency=default");
    gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
    const int frames = 80, change = 40;
    for (int i = 0; i < change; ++i) ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
    gst_harness_set_sink_caps_str(t.h, then);
    ASSERT_TRUE(gst_harness_push_upstream_event(t.h, gst_event_new_reconfigure()));
    for (int i = change; i < frames; ++i) ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
    t.Eos();
    kestrel_test::H264Decoder decoder;
    const std::vector<Coded> out = t.PullAll(&decoder);
    ExpectStamps(out, frames);
    const bool avcAfter = strcmp(then, kAvc) == 0;
    size_t switched = out.size();
    for (size_t i = 0; i < out.size(); ++i)
      if (out[i].avc == avcAfter && switched == out.size()) switched = i;
    ASSERT_LT(switched, out.size()) << "no frame came in the new format";
    ASSERT_GT(switched, 0u) << "frames came out before the change";
    for (size_t i = switched; i < out.size(); ++i) EXPECT_EQ(out[i].avc, avcAfter) << "frame out " << i;
    EXPECT_GE(out[switched].pushedBefore, size_t(change)) << "the new format only once downstream asked";
    size_t key = switched;
    while (key < out.size() && !out[key].idr) ++key;
    ASSERT_LT(key, out.size()) << "a key frame in the new format";
    // The frame given next once the change was seen, or the one after it.
    EXPECT_LE(out[key].shown / kFrame, GstClockTime(out[switched].pushedBefore) + 1)
        << "the key frame is one of the first given after the change";
    EXPECT_EQ(out[key].parameterSets, !avcAfter);
    ASSERT_TRUE(decoder.Finish());
    EXPECT_EQ(decoder.Pictures().size(), size_t(frames));
    EXPECT_EQ(t.Errors(), std::vector<std::string>{});
  }
}

struct ProfileCase {
  const char* name;
  const char* sinkCaps;
  const char* properties;
  const char* rawExtra;
  const char* profile;  // of the caps
  const char* level;    // of the caps; null: any
  int profileIdc;       // of the stream
  int levelIdc;         // of the stream; 0: any
  bool warned;
};

void PrintTo(const ProfileCase& c, std::ostream* os) {
  *os << c.name;
}

const ProfileCase kProfiles[] = {
    {"ConstrainedBaselineOrBaseline",
     "video/x-h264,stream-format=byte-stream,alignment=au,profile={constrained-baseline,baseline}", "", "",
     "constrained-baseline", nullptr, 66, 0, false},
    {"BaselineAlone", "video/x-h264,stream-format=byte-stream,alignment=au,profile=baseline", "", "",
     "baseline", nullptr, 66, 0, false},
    {"MainOrBaseline", "video/x-h264,stream-format=avc,alignment=au,profile={main,baseline}", "", "", "main",
     nullptr, 77, 0, false},
    {"InterlacedSkipsBaseline", "video/x-h264,stream-format=byte-stream,alignment=au,profile={baseline,main}",
     "", ",interlace-mode=interleaved", "main", nullptr, 77, 0, false},
    {"ThePropertyWhereDownstreamTakesIt", "video/x-h264,stream-format=avc,alignment=au,profile={high,main}",
     "profile=main", "", "main", nullptr, 77, 0, false},
    {"ThePropertyOverruledAndSaid", "video/x-h264,stream-format=avc,alignment=au,profile=main",
     "profile=unrestricted", "", "main", nullptr, 77, 0, true},
    {"HighForAFasterSubset", "video/x-h264,stream-format=byte-stream,alignment=au,profile=high",
     "speed-preset=ultrafast bframes=0", "", "high", nullptr, 0, 0, false},
    {"LevelFour", "video/x-h264,stream-format=avc,alignment=au,level=(string)4", "", "", "high", "4", 100, 40,
     false},
    {"FirstLevelThatHolds", "video/x-h264,stream-format=avc,alignment=au,level=(string){3.1,4}", "", "",
     "high", "3.1", 100, 31, false},
    {"RateHeldToTheLevel", "video/x-h264,stream-format=byte-stream,alignment=au,level=(string)2",
     "bitrate=8000 rate-control=cbr", "", "high", "2", 100, 20, true},
};

class DownstreamProfiles : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(DownstreamProfiles, TheFirstTheInputAllowsIsCodedAndSaid) {
  const ProfileCase& c = GetParam();
  Harness t(c.sinkCaps, c.properties);
  gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240, c.rawExtra).c_str());
  const int frames = 20;
  for (int i = 0; i < frames; ++i) ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
  t.Eos();
  kestrel_test::H264Decoder decoder;
  std::string bytes;
  ExpectStamps(t.PullAll(&decoder, &bytes), frames);
  EXPECT_EQ(t.Errors(), std::vector<std::string>{});
  EXPECT_EQ(t.CapsField("profile"), c.profile);
  if (c.level) {
    EXPECT_EQ(t.CapsField("level"), c.level);
  }
  ASSERT_TRUE(decoder.Finish());
  EXPECT_EQ(decoder.Pictures().size(), size_t(frames));
  if (c.profileIdc) {
    EXPECT_EQ(decoder.Facts().profile, c.profileIdc);
  }
  if (c.levelIdc) {
    EXPECT_EQ(decoder.Facts().level, c.levelIdc);
  }
  EXPECT_EQ(t.Warnings().size(), c.warned ? 1u : 0u);
  if (strstr(c.properties, "bitrate=8000")) {
    // Level 2 holds 2000 kbit/s, 2500 in the High profile: 20 frames at
    // 30 fps and that rate are at most 208 kB (one second's buffer more).
    EXPECT_LT(bytes.size(), size_t(2500 * 1000 / 8 * (frames / 30.0 + 1)));
  }
}

INSTANTIATE_TEST_SUITE_P(KestrelH264Enc, DownstreamProfiles, ::testing::ValuesIn(kProfiles),
                         [](const ::testing::TestParamInfo<ProfileCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(KestrelH264Enc, WhatNoProfileOrLevelDownstreamTakesCanCodeIsRefusedByName) {
  const struct {
    const char* sinkCaps;
    std::string raw;
    const char* said;
  } cases[] = {
      {"video/x-h264,stream-format=byte-stream,alignment=au,profile=baseline",
       RawCaps("NV12", 320, 240, ",interlace-mode=interleaved"),
       "interlaced input: downstream takes only baseline"},
      {"video/x-h264,stream-format=byte-stream,alignment=au,level=(string)3", RawCaps("NV12", 1280, 720),
       "1280x720 at 30 fps needs level 3.1"},
      {"video/x-h264,stream-format=byte-stream,alignment=au,level=(string)5.2", RawCaps("NV12", 320, 240),
       "cannot be asked for any of them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    Harness t(c.sinkCaps);
    gst_harness_set_src_caps_str(t.h, c.raw.c_str());
    EXPECT_EQ(t.Push("NV12", 16, 16, 0), GST_FLOW_NOT_NEGOTIATED);
    const std::vector<std::string> errors = t.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.said), std::string::npos) << errors[0];
  }
}

struct ColourCase {
  const char* name;
  const char* colorimetry;  // of the input caps; empty: none (GStreamer's default for the size)
  const char* properties;
  int range, primaries, transfer, matrix;  // as the decoder reads the stream: range 1 limited, 2 full
  const char* caps;                        // the output caps' colorimetry
  const char* warned;                      // in the one warning; null: none
};

void PrintTo(const ColourCase& c, std::ostream* os) {
  *os << c.name;
}

const ColourCase kColours[] = {
    // Full range, the BT.601 matrix, nothing else said.
    {"FullRange", "1:4:0:0", "", 2, 2, 2, 6, "1:4:0:0", nullptr},
    {"Bt709", "bt709", "", 1, 1, 1, 1, "bt709", nullptr},
    {"Bt2020", "bt2020", "", 1, 9, 15, 9, "bt2020", nullptr},
    {"DefaultOfTheSize", "", "", 1, 6, 6, 6, "bt601", nullptr},
    {"ThePropertyOverrides", "bt709", "range=pc", 2, 1, 1, 1, "1:3:5:1", nullptr},
    {"NoCodeForEbu3213", "2:3:5:12", "", 1, 2, 1, 1, "2:3:5:0", "primaries ebu3213"},
};

class Colours : public ::testing::TestWithParam<ColourCase> {};

TEST_P(Colours, TheInputsColourIsInTheStreamAndTheCaps) {
  const ColourCase& c = GetParam();
  Harness t(kByteStream, c.properties);
  const std::string extra = *c.colorimetry ? std::string(",colorimetry=") + c.colorimetry : "";
  gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240, extra).c_str());
  const int frames = 5;
  for (int i = 0; i < frames; ++i) ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
  t.Eos();
  kestrel_test::H264Decoder decoder;
  ExpectStamps(t.PullAll(&decoder), frames);
  ASSERT_TRUE(decoder.Finish());
  const kestrel_test::StreamFacts facts = decoder.Facts();
  EXPECT_EQ(facts.colourRange, c.range);
  EXPECT_EQ(facts.colourPrimaries, c.primaries);
  EXPECT_EQ(facts.transfer, c.transfer);
  EXPECT_EQ(facts.matrix, c.matrix);
  EXPECT_EQ(t.CapsField("colorimetry"), c.caps);
  const std::vector<std::string> warnings = t.Warnings();
  ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
  if (c.warned) {
    EXPECT_NE(warnings[0].find(c.warned), std::string::npos) << warnings[0];
  }
  EXPECT_EQ(t.Errors(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(KestrelH264Enc, Colours, ::testing::ValuesIn(kColours),
                         [](const ::testing::TestParamInfo<ColourCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(KestrelH264Enc, TheCapsPixelAspectRatioIsTheStreams) {
  // An aspect set by hand overrides the caps', in the stream and in the
  // caps alike, so that a muxer writes what the stream says.
  const struct {
    int width, height;
    const char* properties;
    const char* rawExtra;
    double sar;
  } cases[] = {{1440, 1080, "aspect-width=16 aspect-height=9", "", 4.0 / 3},
               {720, 480, "", ",pixel-aspect-ratio=10/11", 10.0 / 11},
               {320, 240, "", "", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.properties + c.rawExtra);
    Harness t(kByteStream, std::string("speed-preset=speed ") + c.properties);
    gst_harness_set_src_caps_str(t.h, RawCaps("NV12", c.width, c.height, c.rawExtra).c_str());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(t.Push("NV12", c.width, c.height, i), GST_FLOW_OK);
    t.Eos();
    kestrel_test::H264Decoder decoder;
    ExpectStamps(t.PullAll(&decoder), 3);
    ASSERT_TRUE(decoder.Finish());
    const kestrel_test::StreamFacts facts = decoder.Facts();
    ASSERT_GT(facts.sarDen, 0);
    EXPECT_NEAR(double(facts.sarNum) / facts.sarDen, c.sar, c.sar / 1000);
    GstCaps* caps = t.OutCaps();
    ASSERT_NE(caps, nullptr);
    int n = 0, d = 0;
    EXPECT_TRUE(gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "pixel-aspect-ratio", &n, &d));
    gst_caps_unref(caps);
    EXPECT_EQ(n, facts.sarNum);
    EXPECT_EQ(d, facts.sarDen);
  }
}

TEST(KestrelH264Enc, AKeyUnitAskedWithAllHeadersCarriesThemInBand) {
  // In avc the headers are in codec_data; a key unit asked for with all
  // headers (a stream joined mid-way, a new receiver) carries them in the
  // frame as well, and one asked without them does not.
  Harness t(kAvc, "key-int-max=300 bframes=2");
  gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
  for (int i = 0; i < 30; ++i) {
    if (i == 10 || i == 20) {
      GstEvent* key =
          gst_video_event_new_downstream_force_key_unit(i * kFrame, i * kFrame, i * kFrame, i == 10, 1);
      ASSERT_TRUE(gst_harness_push_event(t.h, key));
    }
    ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
  }
  t.Eos();
  kestrel_test::H264Decoder decoder;
  const std::vector<Coded> out = t.PullAll(&decoder);
  ExpectStamps(out, 30);
  EXPECT_EQ(KeyFrames(out), (std::vector<int>{0, 10, 20}));
  for (const Coded& f : out) {
    const int n = int(f.shown / kFrame);
    EXPECT_EQ(f.parameterSets, n == 10) << "frame " << n;
  }
  ASSERT_TRUE(decoder.Finish());
  EXPECT_EQ(decoder.Pictures().size(), 30u);
}

}  // namespace
