// The client library's units: the byte stream reader and the properties as
// hosts name, parse and show them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/annexb.h"
#include "client/property_text.h"

namespace kestrel_client {
namespace {

TEST(AnnexB, SplitsUnitsAndReadsTheSequenceHeader) {
  // AUD, SPS (High, level 4.0), PPS, IDR slice with trailing zero padding;
  // start codes of three and four bytes.
  const std::vector<uint8_t> au = {0, 0, 0, 1,    0x09, 0xF0, 0,    0, 1, 0x67, 100,  0x00, 40,   0xAC, 0,
                                   0, 0, 1, 0x68, 0xEE, 0x3C, 0x80, 0, 0, 1,    0x65, 0x88, 0x84, 0,    0};
  // Start codes end a unit and belong to none: the zero after 0xAC is the first byte of the next
  // four-byte start code, while the zero between 100 and 40 stays because no start code follows
  // it.
  std::vector<NalUnit> units = SplitNalUnits(au.data(), au.size());
  ASSERT_EQ(units.size(), 4u);
  // The type is the low five bits of the unit's first byte: 0x67 & 0x1F gives 7, 0x65 gives 5.
  EXPECT_EQ(units[0].Type(), 9);
  EXPECT_EQ(units[1].Type(), 7);
  EXPECT_EQ(units[1].size, 5u);
  EXPECT_EQ(units[2].Type(), 8);
  EXPECT_EQ(units[3].Type(), 5);
  EXPECT_EQ(units[3].size, 3u) << "padding zeros belong to no unit";
  EXPECT_TRUE(HoldsIdr(au.data(), au.size()));
  SequenceFacts f = ReadSequenceFacts(au.data(), au.size());
  EXPECT_EQ(f.profileIdc, 100);
  EXPECT_EQ(f.levelIdc, 40);
  EXPECT_STREQ(ProfileName(f), "High");
  const std::vector<uint8_t> sets = ParameterSets(au.data(), au.size());
  const std::vector<uint8_t> expected = {0, 0, 0, 1, 0x67, 100,  0x00, 40,  0xAC,
                                         0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
  // Only the SPS and PPS are kept, each behind a four-byte start code, although the SPS had a
  // three-byte one in the input.
  EXPECT_EQ(sets, expected);
  // A P frame: no IDR, no sequence header.
  const std::vector<uint8_t> p = {0, 0, 1, 0x41, 0x9A, 0x10};
  EXPECT_FALSE(HoldsIdr(p.data(), p.size()));
  // A profile of 0 is how the caller learns that no sequence header was found.
  EXPECT_EQ(ReadSequenceFacts(p.data(), p.size()).profileIdc, 0);
  EXPECT_TRUE(SplitNalUnits(nullptr, 0).empty());
}

TEST(PropertyText, LevelsAsPeopleWriteThem) {
  const struct {
    int idc;
    const char* text;
  } cases[] = {{10, "1.0"}, {9, "1b"}, {11, "1.1"}, {13, "1.3"}, {41, "4.1"}, {52, "5.2"}};
  // The number is ten times the level, so 41 reads "4.1" and 10 keeps its zero; 9 is the
  // exception, "1b".
  for (const auto& c : cases) EXPECT_EQ(LevelText(c.idc), c.text) << c.idc;
  // Every level a rule takes reads back as it parses.
  const PropertyRow& level = *FindProperty(&H264PropLevel);
  for (const PropertyRange& range : level.rule.ranges)
    for (int32_t v = range.low; v <= range.high; ++v) {
      // Reset for each value, so a result left over from the last one cannot pass.
      int32_t parsed = 0;
      ASSERT_TRUE(ParsePropertyValue(level, ValueText(level, v), &parsed)) << v;
      EXPECT_EQ(parsed, v);
    }
}

TEST(PropertyText, NamesComeFromTheKeyOrTheOption) {
  const struct {
    const GUID* key;
    const char* words;  // KeyNameInWords
    const char* hyphenated;
    const char* snake;
  } cases[] = {
      {&H264PropAspectWidth, "Aspect width", "aspect-width", "aspect_width"},
      {&H264PropIOPattern, "IO pattern", "memory", "memory"},  // the option
      {&H264PropPicCodingMode, "Pic coding mode", "interlace", "interlace"},
      {&H264PropBFrames, "B frames", "bframes", "bframes"},
      {&H264PropHardwareAvailable, "Hardware available", "hardware-available", "hardware_available"},
      {&H264PropQualityMaxKbps, "Quality max kbps", "crf-maxrate", "crf-maxrate"},  // the option as it is
  };
  for (const auto& c : cases) {
    const PropertyRow& row = *FindProperty(c.key);
    EXPECT_EQ(KeyNameInWords(row), c.words) << row.name;
    EXPECT_EQ(SettingName(row, '-'), c.hyphenated) << row.name;
    // The separator joins only names made from the key: "Aspect width" becomes aspect_width, but
    // the option crf-maxrate keeps its hyphen.
    EXPECT_EQ(SettingName(row, '_'), c.snake) << row.name;
  }
  // Leading dashes stay part of a name, and the double space yields no empty name between the two.
  EXPECT_EQ(SplitNames("--keyint  -g"), (std::vector<std::string>{"--keyint", "-g"}));
  EXPECT_TRUE(SplitNames(nullptr).empty());
}

TEST(PropertyText, RowsOfTheHostDefaults) {
  // Pointers are compared, so each lookup must land on the very row that the key finds.
  EXPECT_EQ(GopSizeRow(), FindProperty(&H264PropGopSize));
  EXPECT_EQ(RowWithHostDefault(HostDefault::kPerPixel), FindProperty(&H264PropTargetKbps));
  EXPECT_EQ(RowWithHostDefault(HostDefault::kAboveTarget), FindProperty(&H264PropMaxKbps));
  EXPECT_EQ(RowWithHostDefault(HostDefault::kBySpeed), FindProperty(&H264PropRefFrames));
}

}  // namespace
}  // namespace kestrel_client
