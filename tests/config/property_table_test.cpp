// The README's property table is the property table the library is built
// from, printed: key, option, accepted values (from the rules themselves),
// default and description. On a mismatch the test prints the table to paste.
#include "config/property_table.h"

#include <gtest/gtest.h>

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
  if (!row.settable) return "read only";
  const PropertyRule& rule = row.rule;
  if (rule.any) return "any";
  std::vector<std::string> parts;
  if (row.wordCount) {
    for (int i = 0; i < row.wordCount; ++i)
      parts.push_back(std::to_string(row.words[i].value) + " " + row.words[i].word);
    std::string out = Join(parts, ", ");
    if (rule.hardwareOnly != kNoHardwareOnly)
      out += " (" + std::to_string(rule.hardwareOnly) + " only where a hardware encoder was found)";
    return out;
  }
  // A lone 0 that the GOP bound spares comes first: "0, or 1 to 12 and ...".
  const bool zeroApart = rule.gop == GopBound::kBelowGopUnlessZero && rule.rangeCount > 1 &&
                         rule.ranges[0].low == 0 && rule.ranges[0].high == 0;
  for (int i = zeroApart ? 1 : 0; i < rule.rangeCount; ++i) {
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

// Each key once, every value type's field once: a row copied and not fully
// edited would bind two keys to one field.
TEST(PropertyTable, KeysAndFieldsAreDistinct) {
  for (size_t i = 0; i < kPropertyCount; ++i) {
    for (size_t j = i + 1; j < kPropertyCount; ++j) {
      EXPECT_NE(memcmp(kPropertyTable[i].key, kPropertyTable[j].key, sizeof(GUID)), 0)
          << kPropertyTable[i].name << " " << kPropertyTable[j].name;
      EXPECT_NE(kPropertyTable[i].field, kPropertyTable[j].field)
          << kPropertyTable[i].name << " " << kPropertyTable[j].name;
      EXPECT_STRNE(kPropertyTable[i].name, kPropertyTable[j].name);
    }
    EXPECT_EQ(FindProperty(kPropertyTable[i].key), &kPropertyTable[i]);
  }
}

// A host reads a value by its kind alone: words exactly where the kind says
// so, and a unit wherever the value is a quantity.
TEST(PropertyTable, KindsMatchTheRows) {
  for (const PropertyRow& row : kPropertyTable) {
    EXPECT_EQ(row.kind == PropertyKind::kWord, row.wordCount > 0) << row.name;
    const bool quantity = row.kind == PropertyKind::kRate || row.kind == PropertyKind::kCount ||
                          row.kind == PropertyKind::kSize || row.kind == PropertyKind::kFrameRate;
    EXPECT_EQ(quantity, row.unit != nullptr) << row.name;
  }
}

}  // namespace
