// The property table: the README's table is the one the library is built
// from, printed (key, option, accepted values from the rules themselves,
// default and description; on a mismatch the test prints the table to
// paste), each row is whole and takes what hosts give it, and the host
// defaults follow each row's own rule.
#include "config/property_table.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <x264.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Join(const std::vector<std::string>& parts, const char* last) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += i + 1 == parts.size() ? last : ", ";
    out += parts[i];
  }
  return out;
}

// What the host may pass, said from the rule (and the tool's words for the
// values that have them).
std::string Values(const PropertyRow& row) {
  if (!row.settable && !row.request) return "read only";
  const PropertyRule& rule = row.rule;
  if (rule.accepts == Accepts::kAny) return "any";
  std::vector<std::string> parts;
  if (!row.words.empty()) {
    for (const PropertyWord& word : row.words) parts.push_back(std::to_string(word.value) + " " + word.word);
    std::string out = Join(parts, ", ");
    if (rule.hardwareOnly)
      out += " (" + std::to_string(*rule.hardwareOnly) + " only where a hardware encoder was found)";
    return out;
  }
  // A lone 0 that the GOP bound spares comes first: "0, or 1 to 12 and ...".
  const bool zeroApart = rule.gop == GopBound::kBelowGopUnlessZero && rule.ranges.size() > 1 &&
                         rule.ranges[0].low == 0 && rule.ranges[0].high == 0;
  for (size_t i = zeroApart ? 1 : 0; i < rule.ranges.size(); ++i) {
    const PropertyRange& r = rule.ranges[i];
    parts.push_back(r.low == r.high ? std::to_string(r.low)
                                    : std::to_string(r.low) + " to " + std::to_string(r.high));
  }
  std::string out = Join(parts, " or ");
  if (zeroApart) out = "0, or " + out + " and less than the GOP size";
  if (rule.gop == GopBound::kBelowGopUnlessZero && !zeroApart)
    out += " (0 always) and less than the GOP size";
  if (rule.gop == GopBound::kBelowGop) out += ", and less than the GOP size";
  return out;
}

std::string Sentence(const char* text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out + ".";
}

std::vector<std::string> PrintedTable() {
  std::vector<std::string> lines = {"| Option | Key | Values | Default | What it does |",
                                    "|---|---|---|---|---|"};
  for (const PropertyRow& row : kPropertyTable) {
    const std::string option = row.option ? std::string("| `--") + row.option + "` |" : "| |";
    lines.push_back(option + " `" + row.name + "` | " + Values(row) + " | " +
                    std::to_string(row.defaultValue) + " | " + Sentence(row.help) + " |");
  }
  return lines;
}

// The table in README.md that starts with the same heading row.
std::vector<std::string> ReadmeTable(const std::string& heading) {
  std::ifstream readme(KESTREL_README_PATH);
  std::vector<std::string> lines;
  std::string line;
  bool inside = false;
  while (std::getline(readme, line)) {
    if (!inside && line == heading) inside = true;
    if (!inside) continue;
    if (line.empty() || line[0] != '|') break;
    lines.push_back(line);
  }
  return lines;
}

TEST(PropertyTable, ReadmeShowsTheTable) {
  const std::vector<std::string> printed = PrintedTable();
  const std::vector<std::string> shown = ReadmeTable(printed[0]);
  std::ostringstream paste;
  for (const std::string& line : printed) paste << line << "\n";
  ASSERT_FALSE(shown.empty()) << "README.md has no property table; it should read:\n" << paste.str();
  EXPECT_EQ(shown, printed) << "README.md's property table differs from the library's; it should read:\n"
                            << paste.str();
}

// Each key once, every field once: a row copied and not fully edited would
// bind two keys to one field. Each row is found by its key, also through a
// copy of the key as a host holds it.
TEST(PropertyTable, KeysAndFieldsAreDistinct) {
  for (size_t i = 0; i < kPropertyTable.size(); ++i) {
    const PropertyRow& row = kPropertyTable[i];
    for (size_t j = i + 1; j < kPropertyTable.size(); ++j) {
      const PropertyRow& other = kPropertyTable[j];
      EXPECT_NE(memcmp(row.key, other.key, sizeof(GUID)), 0) << row.name << " " << other.name;
      if (!std::holds_alternative<std::monostate>(row.field)) {
        EXPECT_NE(row.field, other.field) << row.name << " " << other.name;
      }
      EXPECT_STRNE(row.name, other.name);
    }
    EXPECT_EQ(FindProperty(row.key), &row) << row.name;
    const GUID hostsCopy = *row.key;
    EXPECT_EQ(FindProperty(&hostsCopy), &row) << row.name;
  }
  GUID unknown = H264PropProfile;
  unknown.Data4[7] ^= 1;
  EXPECT_EQ(FindProperty(&unknown), nullptr);
  EXPECT_EQ(FindProperty(nullptr), nullptr);
}

// What a row must hold for every host to show and set it: texts, words for
// a rule that takes words, ranges for one that takes ranges, and a default
// and a host start value its own rule accepts (at the default GOP size, with
// no hardware), so that a host that sends them is never refused.
TEST(PropertyTable, EveryRowIsWholeAndTakesItsOwnDefaults) {
  const int32_t gop = FindProperty(&H264PropGopSize)->defaultValue;
  for (const PropertyRow& row : kPropertyTable) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(row.key, nullptr);
    EXPECT_GT(strlen(row.help), 0u);
    EXPECT_GT(strlen(row.fieldName), 0u);
    if (row.settable && row.option) {
      EXPECT_NE(row.accepted, nullptr) << "the tool's refusal names what is accepted";
    }
    if (row.rule.accepts == Accepts::kWords) {
      EXPECT_FALSE(row.words.empty());
    }
    if (row.rule.accepts == Accepts::kRanges) {
      EXPECT_FALSE(row.rule.ranges.empty());
    }
    for (const PropertyWord& word : row.moreWords)
      EXPECT_TRUE(PropertyAccepts(row, word.value, gop, true)) << word.word;
    if (!row.settable) continue;
    EXPECT_TRUE(PropertyAccepts(row, row.defaultValue, gop, false));
    if (!HostDefaultFollowsPicture(row)) {
      EXPECT_TRUE(PropertyAccepts(row, HostStartValue(row), gop, false));
    }
  }
}

// The bounds a slider or a clamp takes, by each way a rule accepts values.
TEST(PropertyTable, BoundsSpanWhatTheRuleAccepts) {
  const struct {
    const GUID* key;
    int32_t low, high;
  } cases[] = {
      {&H264PropLevel, 10, 52},                      // ranges
      {&H264PropBFrames, 0, 12},                     // ranges with a GOP bound
      {&H264PropIOPattern, 1, 2},                    // words
      {&H264PropImplement, 0, 2},                    // words with one for hardware only
      {&H264PropAspectWidth, INT32_MIN, INT32_MAX},  // any
  };
  for (const auto& c : cases) {
    const PropertyRange bounds = PropertyBounds(*FindProperty(c.key));
    EXPECT_EQ(bounds.low, c.low) << FindProperty(c.key)->name;
    EXPECT_EQ(bounds.high, c.high) << FindProperty(c.key)->name;
  }
}

// What a host sets where its user gives nothing comes from the row's own
// rule: the library's default, the speed's choice, or the picture.
TEST(PropertyTable, HostDefaultsFollowEachRowsRule) {
  const PropertyRow& target = *FindProperty(&H264PropTargetKbps);
  const PropertyRow& maximum = *FindProperty(&H264PropMaxKbps);
  EXPECT_EQ(target.hostDefault, HostDefault::kPerPixel);
  EXPECT_EQ(maximum.hostDefault, HostDefault::kAboveTarget);
  EXPECT_TRUE(HostDefaultFollowsPicture(target));
  EXPECT_TRUE(HostDefaultFollowsPicture(maximum));
  EXPECT_EQ(HostDefaultValue(target, 1280, 720, 30, 1, 0), 2765);
  EXPECT_EQ(HostDefaultValue(target, 1920, 1080, 30000, 1001, 0), 6215);
  EXPECT_EQ(HostDefaultValue(target, 320, 240, 25, 1, 0), 192);
  // Within what the library takes.
  EXPECT_EQ(HostDefaultValue(target, 16, 16, 1, 1, 0), 41);
  EXPECT_EQ(HostDefaultValue(target, 3000, 2400, 172, 1, 0), 65535);
  EXPECT_EQ(HostDefaultValue(maximum, 0, 0, 0, 1, 922), 1383);
  EXPECT_EQ(HostDefaultValue(maximum, 0, 0, 0, 1, 60000), 65535);
  // Fixed ones: the speed's 0 for the reference frames, else the library's.
  const PropertyRow& refs = *FindProperty(&H264PropRefFrames);
  const PropertyRow& gop = *FindProperty(&H264PropGopSize);
  EXPECT_FALSE(HostDefaultFollowsPicture(refs));
  EXPECT_EQ(HostStartValue(refs), 0);
  EXPECT_EQ(HostDefaultValue(refs, 1280, 720, 30, 1, 0), 0);
  EXPECT_EQ(HostStartValue(gop), gop.defaultValue);
  EXPECT_EQ(HostDefaultValue(gop, 1280, 720, 30, 1, 2765), gop.defaultValue);
}

// A host reads a value by its kind alone: words exactly where the kind says
// so, and a unit wherever the value is a quantity.
TEST(PropertyTable, KindsMatchTheRows) {
  for (const PropertyRow& row : kPropertyTable) {
    EXPECT_EQ(row.kind == PropertyKind::kWord, !row.words.empty()) << row.name;
    const bool quantity = row.kind == PropertyKind::kRate || row.kind == PropertyKind::kCount ||
                          row.kind == PropertyKind::kSize || row.kind == PropertyKind::kFrameRate;
    EXPECT_EQ(quantity, row.unit != nullptr) << row.name;
  }
}

// The colour rows speak x264's words, each for the code libx264 writes for
// it, and know every code libx264 names but the identity matrix (4:4:4).
TEST(PropertyTable, ColourWordsAreX264sNamesOfTheirCodes) {
  const struct {
    const GUID* key;
    const char* const* names;  // libx264's, by code; "" for a reserved one
    int32_t leftOut;
  } cases[] = {
      {&H264PropColourPrimaries, x264_colorprim_names, -1},
      {&H264PropTransferCharacteristics, x264_transfer_names, -1},
      {&H264PropMatrixCoefficients, x264_colmatrix_names, 0},
  };
  for (const auto& c : cases) {
    const PropertyRow* row = FindProperty(c.key);
    ASSERT_NE(row, nullptr);
    SCOPED_TRACE(row->name);
    size_t named = 0;
    for (int32_t code = 0; c.names[code]; ++code) {
      if (!c.names[code][0] || code == c.leftOut) continue;
      ++named;
      const PropertyWord* word = nullptr;
      for (const PropertyWord& w : row->words)
        if (w.value == code) word = &w;
      ASSERT_NE(word, nullptr) << "no word for code " << code << " (" << c.names[code] << ")";
      EXPECT_STREQ(word->word, c.names[code]);
    }
    EXPECT_EQ(row->words.size(), named) << "a word for a code libx264 does not name";
  }
  // x264's range words, for the video range flag (0 tv, 1 pc) and its auto.
  const PropertyRow* range = FindProperty(&H264PropColourRange);
  ASSERT_NE(range, nullptr);
  ASSERT_EQ(range->words.size(), 3u);
  for (const PropertyWord& w : range->words) {
    EXPECT_STREQ(w.word, w.value == 0 ? "tv" : w.value == 1 ? "pc" : "auto");
  }
}

}  // namespace
