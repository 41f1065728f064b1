// The tool's own units: the Y4M header and plane conversions, the property
// words and rates as its options take them, the time stamps, and the output
// file that never destroys what is there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tools/kestrel-encode/encode_session.h"
#include "tools/kestrel-encode/options.h"
#include "tools/kestrel-encode/output_sink.h"
#include "tools/kestrel-encode/properties.h"
#include "tools/kestrel-encode/schedule.h"
#include "tools/kestrel-encode/stream_writer.h"
#include "tools/kestrel-encode/test_pattern.h"
#include "tools/kestrel-encode/y4m_reader.h"

namespace kestrel_encode {
namespace {

// The parser gets the header line from the space after the magic word, so each sample string
// starts with a space.
TEST(Y4mHeader, ReadsSizeRateAspectAndColourSpace) {
  Y4mHeader h;
  std::string error;
  ASSERT_TRUE(ParseY4mHeader(" W320 H240 F30000:1001 It A10:11 C422 XYSCSS=422", &h, &error)) << error;
  EXPECT_EQ(h.width, 320);
  EXPECT_EQ(h.height, 240);
  EXPECT_EQ(h.rateNum, 30000);
  EXPECT_EQ(h.rateDen, 1001);
  EXPECT_EQ(h.pixelAspectNum, 10);
  EXPECT_EQ(h.pixelAspectDen, 11);
  EXPECT_EQ(h.colourSpace, "422");
  EXPECT_EQ(h.interlace, 't');
  // XYSCSS is an extension field too, but it says nothing about the sample range, which therefore
  // stays unknown.
  EXPECT_EQ(h.range, SampleRange::kUnknown);
  // The colour space, scan and range when the header names none.
  Y4mHeader d;
  ASSERT_TRUE(ParseY4mHeader(" W2 H2 F1:1", &d, &error));
  EXPECT_EQ(d.colourSpace, "420jpeg");
  EXPECT_EQ(d.interlace, 'p');
  EXPECT_EQ(d.range, SampleRange::kUnknown);
  // An unrecognised range word does not spoil the header: the last pair still parses and leaves
  // the range unknown.
  for (const auto& [line, range] : {std::pair{" W2 H2 F1:1 XCOLORRANGE=FULL", SampleRange::kFull},
                                    std::pair{" W2 H2 F1:1 XCOLORRANGE=LIMITED", SampleRange::kLimited},
                                    std::pair{" W2 H2 F1:1 XCOLORRANGE=SOMETHING", SampleRange::kUnknown}}) {
    Y4mHeader r;
    ASSERT_TRUE(ParseY4mHeader(line, &r, &error)) << line;
    EXPECT_EQ(r.range, range) << line;
  }
}

// Each line breaks one thing: width, height or rate missing, a zero denominator, a negative width,
// a rate that is no number, an aspect without its second term, and an interlace field with a wrong
// letter or too many.
TEST(Y4mHeader, RefusesWhatCannotBeEncoded) {
  for (const char* line :
       {" H240 F30:1", " W320 F30:1", " W320 H240", " W320 H240 F30:0", " W-3 H240 F30:1", " W320 H240 Fx:1",
        " W320 H240 F30:1 A1", " W320 H240 F30:1 Ix", " W320 H240 F30:1 Itt"}) {
    Y4mHeader h;
    // Declared anew for each line, so a message left by the line before cannot satisfy the check
    // below.
    std::string error;
    EXPECT_FALSE(ParseY4mHeader(line, &h, &error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

// The fractions fall on both sides of a half: 30000/1001 gives 2997.003 and rounds down to 2997,
// 24000/1001 gives 2397.602 and rounds up to 2398. A zero rate gives 0 rather than an error.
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
  // U and V samples come from separate number ranges, so swapped planes show at once in the
  // expected bytes.
  const uint8_t u[2] = {10, 11};
  const uint8_t v[2] = {20, 21};
  // The buffer holds two bytes a pixel, 16 in all, but the NV12 picture takes only 8 luma and 4
  // chroma bytes. The 0xEE filling makes a write beyond byte 11 visible.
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
  // 4:2:2 has chroma for every row, so the 16 input samples exactly fill the 16 output bytes and
  // nothing is averaged or dropped.
  std::vector<uint8_t> out(16);
  PackI422ToYuy2(y, u, v, 4, 2, out.data());
  // Two pixels share one U and one V in the order Y U Y V: luma 1 and 2 with chroma 10 and 20
  // become 1, 10, 2, 20.
  const std::vector<uint8_t> expected = {1, 10, 2, 20, 3, 11, 4, 21, 5, 12, 6, 22, 7, 13, 8, 23};
  EXPECT_EQ(out, expected);
}

// Levels are held times ten, so 4.1 and 41 are both 41, while 4.10 is refused. Bit rates are whole
// kilobits: 2.5M is 2500, but 1.5k would leave a fraction and is refused. Trailing letters,
// unknown units and numbers too large for the value are refused as well, not cut short.
TEST(PropertyWords, ParseToTheHeaderValues) {
  const struct {
    const char* option;
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"profile", "baseline", true, H264ProfileBaseline},
      {"profile", "unrestricted", true, 89},
      {"profile", "higher", false, 0},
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
      {"bitrate", "4000", true, 4000},
      {"bitrate", "4000k", true, 4000},
      {"bitrate", "4M", true, 4000},
      {"maxrate", "2.5M", true, 2500},
      {"bitrate", "1.5k", false, 0},
      {"bitrate", "-300", false, 0},
      {"bitrate", "k", false, 0},
      {"bitrate", "4G", false, 0},
      // x264's presets: quality for medium and slower, balanced for fast
      // to veryfast, speed for superfast and ultrafast.
      {"speed", "ultrafast", true, H264SearchModeSpeed},
      {"speed", "superfast", true, H264SearchModeSpeed},
      {"speed", "veryfast", true, H264SearchModeBalanced},
      {"speed", "faster", true, H264SearchModeBalanced},
      {"speed", "fast", true, H264SearchModeBalanced},
      {"speed", "medium", true, H264SearchModeQuality},
      {"speed", "slow", true, H264SearchModeQuality},
      {"speed", "placebo", true, H264SearchModeQuality},
      {"speed", "balanced", true, H264SearchModeBalanced},
      {"speed", "turbo", false, 0},
      {"profile", "high", true, H264ProfileUnrestricted},
      // The colour description by x264's words and ffmpeg's.
      {"range", "pc", true, H264ColourRangeFull},
      {"range", "jpeg", true, H264ColourRangeFull},
      {"range", "mpeg", true, H264ColourRangeLimited},
      {"range", "unknown", true, H264ColourRangeUnspecified},
      {"range", "full", false, 0},
      {"colorprim", "smpte428_1", true, H264PrimariesSMPTE428},
      {"transfer", "gamma22", true, H264TransferBT470M},
      {"transfer", "gamma28", true, H264TransferBT470BG},
      {"transfer", "bt2020_10bit", true, H264TransferBT2020_10},
      {"colormatrix", "YCgCo", true, H264MatrixYCgCo},
      {"colormatrix", "ycgco", true, H264MatrixYCgCo},
      {"colormatrix", "bt2020_ncl", true, H264MatrixBT2020NC},
      {"colormatrix", "gbr", false, 0},
      {"crf", "18", true, 18},
      {"crf", "18.5", false, 0},
  };
  for (const auto& c : cases) {
    // This points into the list that PropertyOptions gives, so that list has to outlive the search
    // loop.
    const PropertyOption* option = nullptr;
    for (const PropertyOption& p : PropertyOptions())
      if (p.names[0] == std::string("--") + c.option) option = &p;
    // A misspelt or removed option in the table above stops the test here, before the null pointer
    // is used.
    ASSERT_NE(option, nullptr) << c.option;
    int32_t value = 0;
    EXPECT_EQ(ParsePropertyValue(*option->row, c.text, &value), c.ok) << c.option << " " << c.text;
    // The value is compared only after a successful parse; the 0 in the refused rows is a filler.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.option << " " << c.text;
    }
  }
}

TEST(PropertyWords, GopComesBeforeWhatIsCheckedAgainstIt) {
  int gop = -1, i = 0;
  for (const PropertyOption& p : PropertyOptions()) {
    if (p.row == GopSizeRow()) gop = i;
    if (p.row->rule.gop != GopBound::kNone) {
      EXPECT_LT(gop, i) << p.names[0] << " comes before the GOP size";
    }
    ++i;
  }
  // A value still at -1 would mean that no option stands for the GOP size row.
  EXPECT_GE(gop, 0);
}

// Every property the host may set is reachable from the command line (its
// own option, or --aspect for the ratio terms), --help names every name it
// is typed by with the default, and every one parses its own default's
// words back: a row added to the table needs no other edit to appear.
TEST(PropertyWords, EveryRowHasAnOptionOrIsReadOnly) {
  const std::string help = HelpText();
  for (const PropertyRow& row : kPropertyTable) {
    SCOPED_TRACE(row.name);
    // Properties the host can only read need no option, so they are passed over.
    if (!row.settable) continue;
    // The two terms of a ratio are typed together through --aspect, so such a row has no option of
    // its own to look up.
    if (row.kind == PropertyKind::kRatio) {
      EXPECT_NE(help.find("--aspect"), std::string::npos);
      continue;
    }
    const PropertyOption* option = OptionOf(row);
    ASSERT_NE(option, nullptr) << "a settable row without an option";
    for (const std::string& name : option->names) EXPECT_NE(help.find(name), std::string::npos) << name;
    EXPECT_NE(help.find(PropertyHelp(row)), std::string::npos);
    // The default has to appear in the row's own help text, since the same words elsewhere in the
    // full help would prove nothing about this row.
    EXPECT_NE(PropertyHelp(row).find("default: " + DefaultText(row)), std::string::npos);
    int32_t value = 0;
    if (row.kind == PropertyKind::kWord) {
      // Each word must survive the way to its value and back. Two words for one value in row.words
      // would fail here, because ValueText can name only one of them; an alias such as a preset
      // name has to be kept elsewhere.
      for (const PropertyWord& word : row.words) {
        ASSERT_TRUE(ParsePropertyValue(row, word.word, &value));
        EXPECT_EQ(value, word.value);
        EXPECT_EQ(ValueText(row, value), word.word);
      }
    } else {
      // Rows without words are checked with their default alone, written as text and parsed back.
      ASSERT_TRUE(ParsePropertyValue(row, ValueText(row, row.defaultValue), &value));
      EXPECT_EQ(value, row.defaultValue);
    }
  }
  // Two names for one thing at once contradict each other.
  const char* argv[] = {"kestrel-encode", "-o", "x.h264", "--speed", "quality", "--preset", "fast"};
  Options options;
  // --speed and --preset set one property, so giving both is a usage error rather than the last
  // one winning.
  EXPECT_EQ(ParseCommandLine(7, const_cast<char**>(argv), &options), ParseOutcome::kUsageError);
}

// x264's --crf picks its rate control: the constant quality's rows imply
// --rc crf where --rc is not given, and only there.
TEST(RateControl, TheQualityImpliesTheConstantQuality) {
  // The row is looked up by its key and compared by identity later, so the test does not depend on
  // how the option is spelt.
  const PropertyRow* rc = FindProperty(&H264PropRCMode);
  ASSERT_NE(rc, nullptr);
  const struct {
    std::vector<const char*> args;
    int32_t mode;  // -1: no --rc asked
  } cases[] = {
      {{"--crf", "20"}, H264RCModeCRF},
      {{"-crf", "20"}, H264RCModeCRF},
      {{"--crf-maxrate", "4M"}, H264RCModeCRF},
      {{"--rc", "crf", "--crf", "20"}, H264RCModeCRF},
      {{"--rc", "cbr", "--bitrate", "900"}, H264RCModeCBR},
      {{"--bitrate", "900"}, -1},
      {{}, -1},
  };
  for (const auto& c : cases) {
    // Each case is appended to a command line that already names an output, so only its own
    // arguments decide the outcome.
    std::vector<const char*> argv = {"kestrel-encode", "-o", "x.h264"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Options options;
    ASSERT_EQ(ParseCommandLine(static_cast<int>(argv.size()), const_cast<char**>(argv.data()), &options),
              ParseOutcome::kRun)
        << testing::PrintToString(c.args);
    // No request at all is different from a request for some mode: a bare --bitrate must leave the
    // rate control unasked, which shows as -1.
    const PropertyRequest* mode = RequestFor(options, *rc);
    EXPECT_EQ(mode ? mode->value : -1, c.mode) << testing::PrintToString(c.args);
  }
}

// x264's --tune zerolatency: the lowest latency, and no B frames unless
// --bframes says otherwise; x264's other tunes and a latency against it are
// usage errors.
TEST(Tune, ZeroLatencyIsTheLowestLatencyWithoutBFrames) {
  const PropertyRow* latency = FindProperty(&H264PropLatency);
  const PropertyRow* bFrames = FindProperty(&H264PropBFrames);
  ASSERT_TRUE(latency && bFrames);
  // An explicit --bframes 3 beats the tune's 0, and a --latency that agrees with the tune is
  // accepted while one that differs is not. A list is refused even when zerolatency is in it, and
  // so is a trailing comma.
  const struct {
    std::vector<const char*> args;
    bool ok;
    int32_t latency, bFrames;  // -1: not asked
  } cases[] = {
      {{"--tune", "zerolatency"}, true, H264LatencyLowest, 0},
      {{"-tune", "zerolatency"}, true, H264LatencyLowest, 0},
      {{"--tune", "zerolatency", "--bframes", "3"}, true, H264LatencyLowest, 3},
      {{"--tune", "zerolatency", "--latency", "lowest"}, true, H264LatencyLowest, 0},
      {{"--latency", "throughput"}, true, H264LatencyThroughput, -1},
      {{}, true, -1, -1},
      {{"--tune", "zerolatency", "--latency", "default"}, false, 0, 0},
      {{"--tune", "film"}, false, 0, 0},
      {{"--tune", "zerolatency,psnr"}, false, 0, 0},
      {{"--tune", "zerolatency,"}, false, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"kestrel-encode", "-o", "x.h264"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Options options;
    const ParseOutcome outcome =
        ParseCommandLine(static_cast<int>(argv.size()), const_cast<char**>(argv.data()), &options);
    // A refused command line must be reported as a usage error and not merely as something other
    // than a run.
    ASSERT_EQ(outcome, c.ok ? ParseOutcome::kRun : ParseOutcome::kUsageError)
        << testing::PrintToString(c.args);
    // After a refusal the requests are not looked at, so the zeros in those rows mean nothing.
    if (!c.ok) continue;
    const PropertyRequest* l = RequestFor(options, *latency);
    const PropertyRequest* b = RequestFor(options, *bFrames);
    EXPECT_EQ(l ? l->value : -1, c.latency) << testing::PrintToString(c.args);
    EXPECT_EQ(b ? b->value : -1, c.bFrames) << testing::PrintToString(c.args);
  }
}

// --keyframes lists merge into one ascending list, each frame once; a
// --bitrate-at takes the target's own words and rule, one per frame.
TEST(Schedule, KeyFramesAndRateChangesAsTyped) {
  // One schedule goes through the whole test, so later checks also see what earlier calls added.
  Schedule s;
  std::string error;
  ASSERT_TRUE(AddKeyFrames("90,0,250", &s, &error)) << error;
  // Frame 90 is already in the list. Naming it again is no error and adds no second entry.
  ASSERT_TRUE(AddKeyFrames("90", &s, &error)) << error;
  ASSERT_TRUE(AddKeyFrames("5", &s, &error)) << error;
  EXPECT_EQ(s.keyFrames, (std::vector<int64_t>{0, 5, 90, 250}));
  for (const char* bad : {"", ",", "5,", ",5", "5,,6", "-1", "x", "1.5", "5 6", "1234567890123"}) {
    EXPECT_FALSE(AddKeyFrames(bad, &s, &error)) << bad;
    // The message must quote the option with its argument as typed, so that the user can find it
    // on a long command line.
    EXPECT_NE(error.find(std::string("--keyframes ") + bad), std::string::npos) << error;
  }

  const PropertyRow* target = FindProperty(&H264PropTargetKbps);
  ASSERT_NE(target, nullptr);
  // Frame 200 is added before frame 100 on purpose; the checks below expect the changes in frame
  // order, not in the order typed.
  ASSERT_TRUE(AddRateChange("200:250", *target, &s, &error)) << error;
  ASSERT_TRUE(AddRateChange("100:1.2M", *target, &s, &error)) << error;
  ASSERT_EQ(s.rates.size(), 2u);
  EXPECT_EQ(s.rates[0].frame, 100);
  EXPECT_EQ(s.rates[0].kbps, 1200);
  // The text as typed is kept next to the parsed number, so 1200 can still be shown as 1.2M.
  EXPECT_EQ(s.rates[0].typed, "--bitrate-at 100:1.2M");
  EXPECT_EQ(s.rates[1].frame, 200);
  // The last frame is taken over both lists: key frame 250 lies beyond the rate change at 200.
  EXPECT_EQ(s.LastFrame(), 250);
  // The last is a second change at frame 100.
  for (const char* bad :
       {"100:40", "100:65536", "0:900", "100", ":900", "100:", "x:900", "100:9x", "100:800"}) {
    // The rates 40 and 65536 break the target's limits at either end, and a change at frame 0 is
    // refused too. The others lack a part or hold something that is no number.
    EXPECT_FALSE(AddRateChange(bad, *target, &s, &error)) << bad;
    EXPECT_NE(error.find(std::string("--bitrate-at ") + bad), std::string::npos) << error;
  }
  // None of the refused changes may leave an entry behind, not even the ones whose frame number
  // was fine.
  EXPECT_EQ(s.rates.size(), 2u);
  EXPECT_TRUE(Schedule{}.Empty());
  // With nothing scheduled the result is -1, since 0 would mean the first frame.
  EXPECT_EQ(Schedule{}.LastFrame(), -1);
}

// ffmpeg's single-dash names reach the same property as the table's own.
TEST(PropertyWords, OtherProgramsNamesSetTheSameProperty) {
  const char* argv[] = {"kestrel-encode", "-o", "x.h264", "-b:v", "4M", "-g", "60", "--ref", "4", "-bf", "1"};
  Options options;
  ASSERT_EQ(ParseCommandLine(11, const_cast<char**>(argv), &options), ParseOutcome::kRun);
  std::vector<std::string> seen;
  for (const PropertyRequest& p : options.properties) seen.push_back(p.name + "=" + std::to_string(p.value));
  // Requests do not keep the order of the command line: -b:v was typed first but comes last, and
  // -g leads. Each keeps the name it was typed by, and 4M has become 4000.
  EXPECT_EQ(seen, (std::vector<std::string>{"-g=60", "-bf=1", "--ref=4", "-b:v=4000"}));
}

// Each stamp is worked out from the frame number and rounded to nearest, not summed up. Adding
// 333333 three times would give 999999, whereas frame 3 at 30 fps must be exactly 1000000.
TEST(TimeStamps, HundredNanosecondUnitsFromTheExactRate) {
  EXPECT_EQ(TimeStampOf(0, 30, 1), 0);
  EXPECT_EQ(TimeStampOf(1, 30, 1), 333333);
  EXPECT_EQ(TimeStampOf(2, 30, 1), 666667);
  EXPECT_EQ(TimeStampOf(3, 30, 1), 1000000);
  EXPECT_EQ(TimeStampOf(30, 30000, 1001), 10010000);
  EXPECT_EQ(TimeStampOf(1, 25, 1), 400000);
  // Before the first frame (decode stamps under B frames), rounded the same
  // way, so stamps keep their spacing across zero.
  EXPECT_EQ(TimeStampOf(-1, 30, 1), -333333);
  EXPECT_EQ(TimeStampOf(-2, 30, 1), -666667);
  // Far into a capture at 30000/1001, where n x 10^7 x 1001 passes 64 bits.
  EXPECT_EQ(TimeStampOf(int64_t{1} << 40, 30000, 1001), 366870379801258667);
}

TEST(FrameRates, WholeDecimalAndRational) {
  // A decimal is taken literally, so 29.97 is 2997/100 and not 30000/1001, and fractions are
  // reduced: 50/2 becomes 25/1. The limits are tested from both sides: 172 passes and 172.01 does
  // not, 0.01 passes and 0.001 does not.
  const struct {
    const char* text;
    bool ok;
    int64_t num, den;
  } cases[] = {{"30", true, 30, 1},     {"29.97", true, 2997, 100}, {"30000/1001", true, 30000, 1001},
               {"50/2", true, 25, 1},   {".5", true, 1, 2},         {"172", true, 172, 1},
               {"173", false, 0, 0},    {"0", false, 0, 0},         {"30/0", false, 0, 0},
               {"0.001", false, 0, 0},  {"0.01", true, 1, 100},     {"172.01", false, 0, 0},
               {"-25", false, 0, 0},    {"25fps", false, 0, 0},     {"", false, 0, 0},
               {"30000/", false, 0, 0}, {"1.2.3", false, 0, 0}};
  for (const auto& c : cases) {
    int64_t num = 0, den = 0;
    // The numerator and denominator are checked only for accepted texts.
    EXPECT_EQ(ParseFrameRate(c.text, &num, &den), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(num, c.num) << c.text;
      EXPECT_EQ(den, c.den) << c.text;
    }
  }
}

TEST(Containers, ChosenByExtension) {
  const struct {
    const char* path;
    Container container;
  } cases[] = {{"a.mp4", Container::kMp4},     {"A.MKV", Container::kMkv},       {"x/y.mov", Container::kMov},
               {"cap.ts", Container::kTs},     {"a.h264", Container::kRaw},      {"a.264", Container::kRaw},
               {"/dev/null", Container::kRaw}, {"dir.mp4/out", Container::kRaw}, {"noext", Container::kRaw}};
  // Only the extension of the last path component counts, in upper or lower case: dir.mp4/out has
  // none and is written raw.
  for (const auto& c : cases) EXPECT_EQ(ContainerForPath(c.path), c.container) << c.path;
  // A name that asks for another format is caught rather than filled with
  // raw H.264; the formats written, raw names and odd names are not.
  for (const char* path : {"a.avi", "clip.WEBM", "x/out.m2ts", "cap.y4m", "x.h265", "x.hevc", "x.ivf"})
    EXPECT_NE(ForeignExtension(path), nullptr) << path;
  // The name avi has no dot and dir.avi/out has it only in the folder, so neither asks for another
  // format.
  for (const char* path : {"a.mp4", "a.h264", "a.264", "a.bin", "noext", "avi", "dir.avi/out", "/dev/null"})
    EXPECT_EQ(ForeignExtension(path), nullptr) << path;
  Container c;
  EXPECT_TRUE(ContainerFromWord("mkv", &c));
  EXPECT_EQ(c, Container::kMkv);
  // A container word is given without a dot, and one that cannot be written is refused instead of
  // falling back to raw.
  EXPECT_FALSE(ContainerFromWord("avi", &c));
}

// Both layouts of the pattern are one picture: the same luma, and NV12
// chroma equal to the YUY2 chroma of the even rows.
TEST(Pattern, LayoutsShowTheSamePicture) {
  for (int n : {0, 1, 57}) {
    const int w = 64, h = 36;
    // Both buffers have two bytes a pixel; NV12 fills only the first three quarters of its own.
    std::vector<uint8_t> yuy2(w * h * 2), nv12(w * h * 2);
    DrawPattern(PixelLayout::kYuy2, w, h, n, yuy2.data());
    DrawPattern(PixelLayout::kNv12, w, h, n, nv12.data());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(nv12[y * w + x], yuy2[y * w * 2 + 2 * x]) << n << " " << x << "," << y;
    // The interleaved chroma follows directly after the w * h luma bytes, at offset 2304 here.
    const uint8_t* uv = nv12.data() + w * h;
    // YUY2 keeps chroma at the odd bytes, U and V by turns, which is the order of an NV12 chroma
    // row. For x = 1, y = 1 the V at uv[65] is compared with yuy2[256 + 3], in picture row 2.
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(uv[y * w + x], yuy2[2 * y * w * 2 + 2 * x + 1]) << n << " " << x << "," << y;
  }
}

// Gives each test a fresh folder of its own and a path in it where no file exists yet.
class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kestrel-sink-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/out.h264";
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0); }
  static bool Exists(const std::string& p) {
    struct stat st;
    // lstat does not follow links, so a link counts as existing even when its target does not. The
    // link tests depend on this.
    return lstat(p.c_str(), &st) == 0;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void Put(const std::string& p, const std::string& text) {
    // The stream is a temporary, so the text is flushed and the file closed by the end of this
    // statement.
    std::ofstream(p, std::ios::binary) << text;
  }
  static bool Write(OutputSink& sink, const std::string& text) {
    return sink.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  static ino_t Inode(const std::string& p) {
    struct stat st;
    // Unlike Exists this follows links and gives the inode of the file behind them, or 0 if there
    // is none.
    return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string dir, path;
};

TEST_F(OutputFile, GrowsUnderItsOwnName) {
  std::string error;
  OutputSink sink;
  ASSERT_TRUE(sink.Open(path, Overwrite::kRefuse, {}, &error)) << error;
  // The length is given because the text begins with zero bytes; as a plain C string it would be
  // empty.
  ASSERT_TRUE(Write(sink, std::string("\0\0\0\1\x67", 5)));
  // Readable before the run ends: a crash keeps what was written.
  EXPECT_EQ(Read(path), std::string("\0\0\0\1\x67", 5));
  // Closing after a write must keep the file and add nothing to it.
  ASSERT_TRUE(sink.Close(&error)) << error;
  EXPECT_EQ(Read(path), std::string("\0\0\0\1\x67", 5));
}

TEST_F(OutputFile, ARunThatWroteNothingRemovesWhatItCreated) {
  std::string error;
  {
    OutputSink sink;
    ASSERT_TRUE(sink.Open(path, Overwrite::kRefuse, {}, &error)) << error;
    // Shows that Open already creates the file, so its absence after the block means that it was
    // removed.
    EXPECT_TRUE(Exists(path));
  }
  EXPECT_FALSE(Exists(path));
  OutputSink closed;
  ASSERT_TRUE(closed.Open(path, Overwrite::kRefuse, {}, &error)) << error;
  // The same must hold for an explicit Close as for a sink that merely goes out of scope, and it
  // is not an error.
  ASSERT_TRUE(closed.Close(&error));
  EXPECT_FALSE(Exists(path));
}

TEST_F(OutputFile, AnExistingFileIsReplacedOnlyWhenAskedAndOnlyOnceWritten) {
  Put(path, "recorded");
  // Remembered so that the end of the test can tell a file written in place from a new file under
  // the same name.
  const ino_t inode = Inode(path);
  std::string error;
  for (Overwrite refused : {Overwrite::kRefuse, Overwrite::kNever}) {
    OutputSink sink;
    EXPECT_FALSE(sink.Open(path, refused, {}, &error));
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
  }
  {
    // -y, but the run ends before its first frame: the file is untouched.
    OutputSink sink;
    // Opening alone must not truncate: the old content may go only with the first write.
    ASSERT_TRUE(sink.Open(path, Overwrite::kYes, {}, &error)) << error;
  }
  EXPECT_EQ(Read(path), "recorded");
  OutputSink sink;
  ASSERT_TRUE(sink.Open(path, Overwrite::kYes, {}, &error)) << error;
  ASSERT_TRUE(Write(sink, "new"));
  ASSERT_TRUE(sink.Close(&error));
  // The new text is shorter than the old one, so an exact match also shows that no tail of
  // "recorded" is left.
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(Inode(path), inode) << "replaced by another file instead of written in place";
}

TEST_F(OutputFile, LinksAreWrittenThrough) {
  const std::string target = dir + "/target.h264", link = dir + "/link.h264";
  Put(target, "old");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string error;
  OutputSink sink;
  ASSERT_TRUE(sink.Open(link, Overwrite::kYes, {}, &error)) << error;
  ASSERT_TRUE(Write(sink, "through"));
  ASSERT_TRUE(sink.Close(&error));
  struct stat st;
  // lstat looks at the link itself; stat would report the target and could not show that the link
  // had been replaced by a file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read(target), "through");
  // A link to nothing yet makes its target; unused, the target goes again
  // and the link stays.
  const std::string dangling = dir + "/dangling.h264", later = dir + "/later.h264";
  ASSERT_EQ(symlink(later.c_str(), dangling.c_str()), 0);
  {
    OutputSink unused;
    // Overwriting is not allowed here and the open still succeeds, because there is no file behind
    // the link to protect.
    ASSERT_TRUE(unused.Open(dangling, Overwrite::kRefuse, {}, &error)) << error;
    EXPECT_TRUE(Exists(later));
  }
  EXPECT_FALSE(Exists(later));
  // The cleanup must remove the target it created and not the link that led there.
  EXPECT_TRUE(Exists(dangling));
  OutputSink used;
  ASSERT_TRUE(used.Open(dangling, Overwrite::kRefuse, {}, &error)) << error;
  ASSERT_TRUE(Write(used, "x"));
  ASSERT_TRUE(used.Close(&error));
  EXPECT_EQ(Read(later), "x");
}

TEST_F(OutputFile, RefusesTheSameFileUnderAnotherName) {
  Put(path, "input");
  const std::string link = dir + "/again.h264";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The identity is taken from the open descriptor and kept as a value, so the descriptor can be
  // closed before the sinks are tried.
  const FileIdentity input = IdentityOf(fd, "the input");
  close(fd);
  std::string error;
  // The three names are the path itself, a symbolic link to it and a spelling with an extra "./";
  // comparing the texts would catch only the first.
  for (const std::string& name : {path, link, dir + "/./out.h264"}) {
    OutputSink sink;
    // Overwriting is allowed, so the refusal can come only from the identity and not from the file
    // being there.
    EXPECT_FALSE(sink.Open(name, Overwrite::kYes, {input}, &error)) << name;
    EXPECT_NE(error.find("the same file as the input"), std::string::npos) << error;
  }
  // The refused opens must not have truncated the input.
  EXPECT_EQ(Read(path), "input");
}

TEST_F(OutputFile, UnwritablePlacesAreErrors) {
  OutputSink sink;
  std::string error;
  // Missing parent folders are not created for the user; the open fails with a message.
  EXPECT_FALSE(sink.Open(dir + "/no/such/folder/out.h264", Overwrite::kRefuse, {}, &error));
  EXPECT_FALSE(error.empty());
  OutputSink folder;
  // Overwriting is allowed here as well, so the message has to give the folder as the reason and
  // not that the name exists.
  EXPECT_FALSE(folder.Open(dir, Overwrite::kYes, {}, &error));
  EXPECT_NE(error.find("folder"), std::string::npos) << error;
}

}  // namespace
}  // namespace kestrel_encode
