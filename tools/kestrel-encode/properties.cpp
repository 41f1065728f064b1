#include "tools/kestrel-encode/properties.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

#include <sstream>

namespace kestrel_encode {
namespace {

bool ParseInt(const std::string& text, int32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// "4.1" and "41" both name level 4.1; "4" is 4.0.
bool ParseLevel(const std::string& text, int32_t* value) {
  size_t dot = text.find('.');
  int32_t major = 0, minor = 0;
  if (dot == std::string::npos) {
    if (!ParseInt(text, &major)) return false;
    *value = major >= 0 && major < 10 ? major * 10 : major;
    return true;
  }
  std::string tail = text.substr(dot + 1);
  if (tail.size() != 1 || !ParseInt(text.substr(0, dot), &major) || !ParseInt(tail, &minor) || major < 0 ||
      minor < 0)
    return false;
  *value = major * 10 + minor;
  return true;
}

// kbit/s: "4000", "4000k", "4M", "2.5M"; whole kbit/s only.
bool ParseRate(const std::string& text, int32_t* value) {
  if (text.empty()) return false;
  double scale = 1;
  std::string number = text;
  const char last = text.back();
  if (last == 'k' || last == 'K') {
    number.pop_back();
  } else if (last == 'M' || last == 'm') {
    scale = 1000;
    number.pop_back();
  }
  if (number.empty() || number[0] == '-' || number[0] == '+' ||
      isspace(static_cast<unsigned char>(number[0])))
    return false;
  char* end = nullptr;
  errno = 0;
  const double kbps = strtod(number.c_str(), &end) * scale;
  if (errno || *end || !(kbps >= 0) || kbps > INT32_MAX || kbps != static_cast<int64_t>(kbps)) return false;
  *value = static_cast<int32_t>(kbps);
  return true;
}

bool ParseWord(std::span<const PropertyWord> words, const std::string& text, int32_t* value) {
  for (const PropertyWord& word : words) {
    if (text == word.word) {
      *value = word.value;
      return true;
    }
  }
  return false;
}

std::vector<std::string> Split(const char* text) {
  std::vector<std::string> parts;
  std::istringstream in(text ? text : "");
  for (std::string part; in >> part;) parts.push_back(part);
  return parts;
}

// "ultrafast, superfast: speed; veryfast, faster, fast: balanced", the
// extra words by the value they name.
std::string MoreWordsText(const PropertyRow& row) {
  std::string out;
  std::vector<int32_t> done;
  for (size_t i = 0; i < row.moreWords.size(); ++i) {
    const int32_t value = row.moreWords[i].value;
    bool seen = false;
    for (int32_t d : done) seen = seen || d == value;
    if (seen) continue;
    done.push_back(value);
    std::string group;
    for (size_t j = i; j < row.moreWords.size(); ++j)
      if (row.moreWords[j].value == value)
        group += (group.empty() ? "" : ", ") + std::string(row.moreWords[j].word);
    out += (out.empty() ? "" : "; ") + group + ": " + ValueText(row, value);
  }
  return out;
}

}  // namespace

const std::vector<PropertyOption>& PropertyOptions() {
  static const std::vector<PropertyOption> options = [] {
    std::vector<PropertyOption> made;
    for (const PropertyRow& row : kPropertyTable) {
      if (!row.option || !row.settable) continue;
      PropertyOption option{&row, {std::string("--") + row.option}};
      for (const std::string& alias : Split(row.aliases)) option.names.push_back(alias);
      made.push_back(option);
    }
    return made;
  }();
  return options;
}

const PropertyOption* OptionOf(const PropertyRow& row) {
  for (const PropertyOption& option : PropertyOptions())
    if (option.row == &row) return &option;
  return nullptr;
}

std::vector<const PropertyRow*> RatioRows() {
  std::vector<const PropertyRow*> rows;
  for (const PropertyRow& row : kPropertyTable)
    if (row.kind == PropertyKind::kRatio && row.settable) rows.push_back(&row);
  return rows;
}

bool ParsePropertyValue(const PropertyRow& row, const std::string& text, int32_t* value) {
  switch (row.kind) {
    case PropertyKind::kWord:
      return ParseWord(row.words, text, value) || ParseWord(row.moreWords, text, value);
    case PropertyKind::kLevel:
      return ParseLevel(text, value);
    case PropertyKind::kRate:
      return ParseRate(text, value);
    case PropertyKind::kCount:
    case PropertyKind::kRatio:
    case PropertyKind::kSize:
    case PropertyKind::kFrameRate:
    case PropertyKind::kFlag:
      break;
  }
  return ParseInt(text, value);
}

std::string LevelText(int levelIdc) {
  if (levelIdc == 9) return "1b";
  return std::to_string(levelIdc / 10) + "." + std::to_string(levelIdc % 10);
}

std::string ValueText(const PropertyRow& row, int32_t value) {
  if (row.kind == PropertyKind::kLevel) return LevelText(value);
  for (const PropertyWord& word : row.words)
    if (word.value == value) return word.word;
  return std::to_string(value);
}

std::string DefaultText(const PropertyRow& row) {
  return row.defaultText ? row.defaultText : ValueText(row, row.defaultValue);
}

std::string PropertyHelp(const PropertyRow& row) {
  std::string help = row.help;
  if (!row.words.empty()) {
    std::string words;
    for (const PropertyWord& word : row.words) words += (words.empty() ? "" : "|") + std::string(word.word);
    help += ": " + words;
  }
  if (!row.moreWords.empty()) help += "; also " + MoreWordsText(row);
  if (row.kind == PropertyKind::kRate) help += "; also 4000k or 4M";
  const std::vector<std::string> aliases = Split(row.aliases);
  if (!aliases.empty()) {
    std::string names;
    for (const std::string& alias : aliases) names += (names.empty() ? "" : ", ") + alias;
    help += " (also " + names + ")";
  }
  return help + " (default: " + DefaultText(row) + ")";
}

const PropertyRow* GopSizeRow() {
  for (const PropertyRow& row : kPropertyTable)
    if (row.field == PropertyField(&H264EncoderConfig::gopSize)) return &row;
  return nullptr;
}

bool ParseRatioText(const std::string& text, int32_t* first, int32_t* second) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return ParseInt(text.substr(0, colon), first) && ParseInt(text.substr(colon + 1), second);
}

}  // namespace kestrel_encode
