// kestrelh264enc's properties as x264enc users type them: what the element
// refuses when it starts (once, naming the property, the value and what is
// accepted), the automatic GOP, x264enc's preset numbers, tune, pass and
// quantizer, and what the plug-in says of itself.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/hosts/gstreamer/element_harness.h"
#include "tests/support/h264_decoder.h"

namespace {

using namespace kestrel_gst_test;

// One row of the refusal table. Each row runs as a test of its own, with properties handed to the
// element as a launch line would spell them.
struct RefusalCase {
  const char* name;
  const char* properties;
  // Rows about a property leave this null and get an ordinary picture; only the picture-size rows
  // bring caps of their own.
  const char* rawCaps;            // null: 320x240 NV12
  std::vector<const char*> said;  // in the one error, in this order
};

// googletest finds this by argument-dependent lookup and prints the row's name in a failure, where
// it would otherwise dump the struct's raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

// The order within said matters: ZeroLatencyAgainstLatency passes only if the message has
// latency=lowest before latency=throughput. In FieldsOfOddHeight the 242 lines are even, but split
// into two fields of 121, which is odd; hence the multiple of 4.
const RefusalCase kRefusals[] = {
    {"RefFramesOne", "ref=1", nullptr, {"ref=1", "0 or 2 to 16"}},
    {"BitRateBelowTheFloor", "bitrate=30", nullptr, {"bitrate=30", "41 to 65535"}},
    {"LevelBetweenLevels", "level=14", nullptr, {"level=14", "1.0-1.3, 2.0-2.2"}},
    {"GopBeyondTheLongest", "key-int-max=500", nullptr, {"key-int-max=500", "0 to 463"}},
    {"BFramesAtTheGop", "key-int-max=3 bframes=3", nullptr, {"bframes=3", "the GOP size (key-int-max) is 3"}},
    {"ExtendedProfile", "profile=extended", nullptr, {"profile=extended", "baseline, main or high"}},
    {"TuneFastDecode", "tune=fastdecode", nullptr, {"tune=fastdecode", "CABAC", "zerolatency"}},
    {"TuneStillImage", "tune=stillimage+zerolatency", nullptr, {"tune=stillimage", "zerolatency"}},
    {"ZeroLatencyAgainstLatency",
     "tune=zerolatency latency=throughput",
     nullptr,
     {"tune=zerolatency", "latency=lowest", "latency=throughput",
      "tune=zerolatency alone, or with latency=lowest"}},
    {"ConstantQuantizer", "pass=quant", nullptr, {"pass=quant", "no constant quantizer", "cbr or qual"}},
    {"MultiPass", "pass=pass1", nullptr, {"pass=pass1", "one pass", "cbr or qual"}},
    {"QuantizerZero", "pass=qual quantizer=0", nullptr, {"quantizer=0", "1 to 51"}},
    {"PassAgainstRateControl",
     "pass=qual rate-control=cbr",
     nullptr,
     {"pass=qual", "rate-control=crf", "rate-control=cbr"}},
    {"QuantizerAgainstQuality",
     "quantizer=20 quality=25",
     nullptr,
     {"quantizer=20", "quality=20", "quality=25"}},
    {"OddWidth",
     "",
     "video/x-raw,format=NV12,width=319,height=240,framerate=30/1",
     {"319x240", "the width must be even"}},
    {"OddHeight",
     "",
     "video/x-raw,format=YUY2,width=320,height=241,framerate=30/1",
     {"320x241", "the height must be even"}},
    {"FieldsOfOddHeight",
     "",
     "video/x-raw,format=NV12,width=320,height=242,framerate=30/1,interlace-mode=interleaved",
     {"320x242", "multiple of 4"}},
};

class RefusedAtStart : public ::testing::TestWithParam<RefusalCase> {};

// A refusal has to show in three ways: the flow return of each push, a single error with the
// expected parts in order, and no coded output.
TEST_P(RefusedAtStart, OneErrorNamesTheValueAndWhatIsAccepted) {
  const RefusalCase& c = GetParam();
  Harness t(kByteStream, c.properties);
  const std::string raw = c.rawCaps ? c.rawCaps : RawCaps("NV12", 320, 240);
  gst_harness_set_src_caps_str(t.h, raw.c_str());
  // The frames pushed must match the caps, and a row gives those only as text, so format, width
  // and height are parsed back out of the string.
  GstCaps* caps = gst_caps_from_string(raw.c_str());
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  int w = 0, h = 0;
  gst_structure_get_int(st, "width", &w);
  gst_structure_get_int(st, "height", &h);
  // The structure owns the text returned here, so it is copied into a std::string before the caps
  // are released.
  const std::string format = gst_structure_get_string(st, "format");
  gst_caps_unref(caps);
  // Refused at the start, and again for the next frame, but said once.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(t.Push(format, w, h, i), GST_FLOW_NOT_NEGOTIATED);
  const std::vector<std::string> errors = t.Errors();
  // This has to be an ASSERT, since errors[0] is read below and an empty list would be read out of
  // bounds.
  ASSERT_EQ(errors.size(), 1u);
  size_t at = 0;
  for (const char* part : c.said) {
    const size_t found = errors[0].find(part, at);
    EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in " << errors[0];
    // The next search starts at this match, not behind it, so parts must come in order but may
    // overlap. A part that is missing leaves the position alone, and the later parts are still
    // checked.
    if (found != std::string::npos) at = found;
  }
  EXPECT_TRUE(t.PullAll().empty());
}

INSTANTIATE_TEST_SUITE_P(KestrelH264Enc, RefusedAtStart, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& i) {
                           // The name becomes the end of the test's name, so it must be unique in
                           // the table and hold only letters, digits and underscores.
                           return std::string(i.param.name);
                         });

TEST(KestrelH264Enc, KeyIntMaxZeroIsTheLibrarysGop) {
  // x264enc's 0 is its automatic choice: here the library's GOP, with the B
  // frames it allows.
  Harness t(kByteStream, "key-int-max=0 bframes=2");
  gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
  // 70 frames cross two GOP boundaries: with 30 pictures each, key frames fall on 0, 30 and 60,
  // and the next would be 90. The second interval shows that the period repeats.
  for (int i = 0; i < 70; ++i) ASSERT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
  t.Eos();
  const std::vector<Coded> out = t.PullAll();
  ExpectStamps(out, 70);
  EXPECT_EQ(KeyFrames(out), (std::vector<int>{0, 30, 60}));
  EXPECT_EQ(t.Errors(), std::vector<std::string>{});
  GParamSpec* gop = g_object_class_find_property(G_OBJECT_GET_CLASS(t.h->element), "key-int-max");
  // With 0 as the default, an element whose key-int-max is never set gets this same automatic GOP.
  EXPECT_EQ(G_PARAM_SPEC_INT(gop)->default_value, 0);
  EXPECT_NE(std::string(g_param_spec_get_blurb(gop)).find("0: automatic, the library's 30 pictures"),
            std::string::npos);
}

// x264's record of its settings in the stream's first access unit: the
// number after " name=".
int X264Setting(const std::string& bytes, const char* name) {
  // The leading space keeps a name from matching the tail of a longer one, and the equals sign
  // keeps it from matching a longer name's start.
  const std::string key = std::string(" ") + name + "=";
  const size_t at = bytes.find(key);
  // Absent gives -1, which cannot be confused with a real 0 such as subme at the fastest presets.
  // atoi stops at the first character that is not a digit, so 18.0 reads as 18.
  return at == std::string::npos ? -1 : atoi(bytes.c_str() + at + key.size());
}

TEST(KestrelH264Enc, SpeedPresetTakesX264encsNumbersAndNames) {
  // x264enc numbers x264's presets 1 (ultrafast) to 10 (placebo); pipelines
  // type either. Kestrel's own words follow, each a number of its own.
  // x264's subme in the stream tells the speed the encoder ran at: 0 at
  // speed, 2 at balanced, 7 at quality.
  const struct {
    const char* typed;
    int number;
    // Always the name, even where a number was typed: 2 reads back as superfast, 12 as balanced.
    const char* readBack;
    int subme;
  } cases[] = {{"ultrafast", 1, "ultrafast", 0}, {"2", 2, "superfast", 0},
               {"veryfast", 3, "veryfast", 2},   {"4", 4, "faster", 2},
               {"fast", 5, "fast", 2},           {"6", 6, "medium", 7},
               {"slow", 7, "slow", 7},           {"10", 10, "placebo", 7},
               {"speed", 13, "speed", 0},        {"balanced", 12, "balanced", 2},
               {"quality", 11, "quality", 7},    {"12", 12, "balanced", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Harness t(kByteStream, std::string("speed-preset=") + c.typed);
    int value = -1;
    g_object_get(t.h->element, "speed-preset", &value, nullptr);
    EXPECT_EQ(value, c.number);
    gchar* text = nullptr;
    GValue read = G_VALUE_INIT;
    // The value takes the property's own type, so that serializing it gives the enum's name; a
    // plain integer value would give only digits.
    g_value_init(&read, G_PARAM_SPEC_VALUE_TYPE(
                            g_object_class_find_property(G_OBJECT_GET_CLASS(t.h->element), "speed-preset")));
    g_object_get_property(G_OBJECT(t.h->element), "speed-preset", &read);
    text = gst_value_serialize(&read);
    EXPECT_STREQ(text, c.readBack);
    g_free(text);
    g_value_unset(&read);
    gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
    // One frame is enough, because the settings record sits in the first access unit.
    ASSERT_EQ(t.Push("NV12", 320, 240, 0), GST_FLOW_OK);
    t.Eos();
    std::string bytes;
    t.PullAll(nullptr, &bytes);
    EXPECT_EQ(X264Setting(bytes, "subme"), c.subme);
  }
  // A fresh element with nothing set shows the default.
  GstElement* enc = gst_element_factory_make("kestrelh264enc", nullptr);
  int initial = -1;
  g_object_get(enc, "speed-preset", &initial, nullptr);
  EXPECT_EQ(initial, 6) << "medium, as x264enc's";
  gst_object_unref(enc);
}

TEST(KestrelH264Enc, PassQualCodesAConstantQualityOfTheQuantizer) {
  // x264enc's constant quality: pass=qual with quantizer as the rate factor,
  // which is rate-control=crf with quality; a lower factor is larger and
  // closer to the source, and every frame decodes.
  const int frames = 20;
  struct Run {
    size_t bytes = 0;
    double psnr = 0;
  };
  // The checks inside are EXPECTs because an ASSERT returns without a value, which a lambda
  // returning a Run cannot do.
  auto code = [&](const std::string& properties, int crf) {
    SCOPED_TRACE(properties);
    Harness t(kByteStream, properties);
    gst_harness_set_src_caps_str(t.h, RawCaps("NV12", 320, 240).c_str());
    for (int i = 0; i < frames; ++i) EXPECT_EQ(t.Push("NV12", 320, 240, i), GST_FLOW_OK);
    t.Eos();
    kestrel_test::H264Decoder decoder;
    std::string bytes;
    // One pull does both jobs: it feeds the decoder and gathers the bytes searched below.
    ExpectStamps(t.PullAll(&decoder, &bytes), frames);
    EXPECT_TRUE(decoder.Finish());
    EXPECT_EQ(decoder.Pictures().size(), size_t(frames));
    EXPECT_NE(bytes.find(" rc=crf "), std::string::npos);
    EXPECT_EQ(X264Setting(bytes, "crf"), crf);
    Run run{bytes.size(), 0};
    for (size_t i = 0; i < decoder.Pictures().size(); ++i) {
      // The source is made again from its number, so the comparison relies on picture i of the
      // decoder being frame i as pushed.
      GstBuffer* source = MakeFrame("NV12", 320, 240, int(i));
      GstMapInfo map;
      gst_buffer_map(source, &map, GST_MAP_READ);
      // Each frame adds its share, already divided by the frame count, so the sum ends as the
      // mean. NV12 stores luma first, so the mapped data begins with it.
      run.psnr += kestrel_test::LumaPsnr(decoder.Pictures()[i], map.data, 320) / frames;
      gst_buffer_unmap(source, &map);
      gst_buffer_unref(source);
    }
    EXPECT_EQ(t.Errors(), std::vector<std::string>{});
    return run;
  };
  const Run fine = code("pass=qual quantizer=18", 18);
  const Run coarse = code("pass=qual quantizer=40", 40);
  EXPECT_GT(fine.bytes, coarse.bytes * 2);
  EXPECT_GT(fine.psnr, coarse.psnr + 3);
  // Sizes may differ by under a tenth: for 10000 bytes, anything from 9001 to 10999 passes.
  // Multiplying before dividing matters, as 9 / 10 in integers is 0.
  const Run rows = code("rate-control=crf quality=40", 40);
  EXPECT_EQ(rows.bytes > coarse.bytes * 9 / 10 && rows.bytes < coarse.bytes * 11 / 10, true)
      << "the same mode by either name: " << rows.bytes << " and " << coarse.bytes << " bytes";
}

TEST(KestrelH264Enc, PluginSaysItsLicenceAndItsMemoryOnLinux) {
  // The lookup returns a reference of our own, hence the unref below.
  GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "kestrel");
  ASSERT_NE(plugin, nullptr);
  EXPECT_STREQ(gst_plugin_get_license(plugin), "GPL");
  gst_object_unref(plugin);
  GstElement* enc = gst_element_factory_make("kestrelh264enc", nullptr);
  // Copied into a std::string, so the text does not depend on the element's lifetime.
  const std::string memory =
      g_param_spec_get_blurb(g_object_class_find_property(G_OBJECT_GET_CLASS(enc), "memory"));
  EXPECT_EQ(memory.find("Direct3D"), std::string::npos) << memory;
  EXPECT_NE(memory.find("system memory on Linux"), std::string::npos) << memory;
  gst_object_unref(enc);
}

}  // namespace
