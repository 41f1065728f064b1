// The tool's own units: the Y4M header and plane conversions, the property
// words, the time stamps, and the output file that only appears once it is
// complete.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "encode_session.h"
#include "output_sink.h"
#include "properties.h"
#include "test_pattern.h"
#include "y4m_reader.h"

namespace {

TEST(Y4mHeader, ReadsSizeRateAspectAndColourSpace) {
  Y4mHeader h;
  std::string error;
  ASSERT_TRUE(ParseY4mHeader(" W320 H240 F30000:1001 Ip A10:11 C422 XYSCSS=422", &h, &error)) << error;
  EXPECT_EQ(h.width, 320);
  EXPECT_EQ(h.height, 240);
  EXPECT_EQ(h.rateNum, 30000);
  EXPECT_EQ(h.rateDen, 1001);
  EXPECT_EQ(h.pixelAspectNum, 10);
  EXPECT_EQ(h.pixelAspectDen, 11);
  EXPECT_EQ(h.colourSpace, "422");
  // The colour space when the header names none.
  Y4mHeader d;
  ASSERT_TRUE(ParseY4mHeader(" W2 H2 F1:1", &d, &error));
  EXPECT_EQ(d.colourSpace, "420jpeg");
}

TEST(Y4mHeader, RefusesWhatCannotBeEncoded) {
  for (const char* line : {" H240 F30:1", " W320 F30:1", " W320 H240", " W320 H240 F30:0", " W-3 H240 F30:1",
                           " W320 H240 Fx:1", " W320 H240 F30:1 A1"}) {
    Y4mHeader h;
    std::string error;
    EXPECT_FALSE(ParseY4mHeader(line, &h, &error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

TEST(Y4mHeader, FrameRateTimes100RoundsToNearest) {
  const struct {
    int64_t num, den;
    int32_t expected;
  } rates[] = {{30, 1, 3000}, {30000, 1001, 2997}, {24000, 1001, 2398}, {60000, 1001, 5994},
               {25, 1, 2500}, {1, 3, 33},          {2, 3, 67},          {0, 1, 0}};
  for (const auto& r : rates) EXPECT_EQ(FrameRateTimes100(r.num, r.den), r.expected) << r.num << "/" << r.den;
}

TEST(PlaneConversion, I420BecomesNv12WithUFirst) {
  // 4 x 2 picture: one chroma row of two samples.
  const uint8_t y[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t u[2] = {10, 11};
  const uint8_t v[2] = {20, 21};
  std::vector<uint8_t> out(4 * 2 * 2, 0xEE);
  InterleaveI420ToNv12(y, u, v, 4, 2, out.data());
  const std::vector<uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 10, 20, 11, 21};
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 12), expected);
  EXPECT_EQ(out[12], 0xEE) << "wrote past the NV12 picture";
}

TEST(PlaneConversion, I422BecomesYuy2) {
  const uint8_t y[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t u[4] = {10, 11, 12, 13};
  const uint8_t v[4] = {20, 21, 22, 23};
  std::vector<uint8_t> out(16);
  PackI422ToYuy2(y, u, v, 4, 2, out.data());
  const std::vector<uint8_t> expected = {1, 10, 2, 20, 3, 11, 4, 21, 5, 12, 6, 22, 7, 13, 8, 23};
  EXPECT_EQ(out, expected);
}

TEST(PropertyWords, ParseToTheHeaderValues) {
  const struct {
    const char* option;
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"profile", "baseline", true, H264ProfileBaseline},
      {"profile", "unrestricted", true, 89},
      {"profile", "high", false, 0},
      {"level", "4.1", true, 41},
      {"level", "41", true, 41},
      {"level", "5", true, 50},
      {"level", "4.10", false, 0},
      {"level", "x", false, 0},
      {"speed", "balanced", true, H264SearchModeBalanced},
      {"speed", "speed", true, H264SearchModeSpeed},
      {"memory", "video", true, H264IOPatternVideoMemory},
      {"interlace", "bff", true, H264PicCodingFieldBFF},
      {"rc", "cbr", true, H264RCModeCBR},
      {"gop", "-1", true, -1},
      {"gop", "12abc", false, 0},
      {"bitrate", "99999999999", false, 0},
  };
  for (const auto& c : cases) {
    const PropertyOption* option = nullptr;
    for (const PropertyOption& p : PropertyOptions())
      if (std::string(p.option) == c.option) option = &p;
    ASSERT_NE(option, nullptr) << c.option;
    int32_t value = 0;
    EXPECT_EQ(ParsePropertyValue(*option, c.text, &value), c.ok) << c.option << " " << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.option << " " << c.text;
    }
  }
}

TEST(PropertyWords, GopComesBeforeWhatIsCheckedAgainstIt) {
  int gop = -1, bframes = -1, refs = -1, i = 0;
  for (const PropertyOption& p : PropertyOptions()) {
    if (SameKey(p.key, H264PropGopSize)) gop = i;
    if (SameKey(p.key, H264PropBFrames)) bframes = i;
    if (SameKey(p.key, H264PropRefFrames)) refs = i;
    ++i;
  }
  EXPECT_LT(gop, bframes);
  EXPECT_LT(gop, refs);
}

TEST(TimeStamps, HundredNanosecondUnitsFromTheRate) {
  EXPECT_EQ(TimeStampOf(0, 3000), 0);
  EXPECT_EQ(TimeStampOf(1, 3000), 333333);
  EXPECT_EQ(TimeStampOf(3, 3000), 1000000);
  EXPECT_EQ(TimeStampOf(30, 2997), 10010010);
  EXPECT_EQ(TimeStampOf(1, 2500), 400000);
}

// Both layouts of the pattern are one picture: the same luma, and NV12
// chroma equal to the YUY2 chroma of the even rows.
TEST(Pattern, LayoutsShowTheSamePicture) {
  for (int n : {0, 1, 57}) {
    const int w = 64, h = 36;
    std::vector<uint8_t> yuy2(w * h * 2), nv12(w * h * 2);
    DrawPattern(PixelLayout::kYuy2, w, h, n, yuy2.data());
    DrawPattern(PixelLayout::kNv12, w, h, n, nv12.data());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(nv12[y * w + x], yuy2[y * w * 2 + 2 * x]) << n << " " << x << "," << y;
    const uint8_t* uv = nv12.data() + w * h;
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(uv[y * w + x], yuy2[2 * y * w * 2 + 2 * x + 1]) << n << " " << x << "," << y;
  }
}

class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrel-sink-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/out.h264";
  }
  void TearDown() override {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  bool Exists(const std::string& p) const {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  }
  int Entries() const {
    std::string cmd = "ls -A " + dir + " | wc -l";
    FILE* f = popen(cmd.c_str(), "r");
    int n = -1;
    if (f && fscanf(f, "%d", &n) != 1) n = -1;
    if (f) pclose(f);
    return n;
  }
  std::string dir, path;
};

TEST_F(OutputFile, AppearsUnderItsNameOnlyWhenCommitted) {
  std::string error;
  {
    OutputSink sink;
    ASSERT_TRUE(sink.Open(path, &error)) << error;
    const uint8_t bytes[] = {0, 0, 0, 1, 0x67};
    ASSERT_TRUE(sink.Write(bytes, sizeof bytes));
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(Entries(), 1);  // the temporary file
    ASSERT_TRUE(sink.Commit(&error)) << error;
  }
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string("\0\0\0\1\x67", 5));
  EXPECT_EQ(Entries(), 1);
}

TEST_F(OutputFile, AbandonedRunLeavesNothing) {
  std::string error;
  {
    OutputSink sink;
    ASSERT_TRUE(sink.Open(path, &error)) << error;
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(sink.Write(bytes, sizeof bytes));
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Entries(), 0);
}

TEST_F(OutputFile, UnwritableFolderIsAnError) {
  OutputSink sink;
  std::string error;
  EXPECT_FALSE(sink.Open(dir + "/no/such/folder/out.h264", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
