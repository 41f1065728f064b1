/*
 * Turns property values and names into text and back, led by the kind, words and names of a row of
 * the property table. A parse picks its reader by the row's kind, returns false for text it cannot
 * read and then leaves *value untouched; whether the row takes the value is for PropertyAccepts to
 * say. ValueText goes the other way through LevelText and WordOf, and KeyNameWords splits a key's
 * name for both SettingName and KeyNameInWords. The row lookups hand out pointers into the static
 * table, so nobody frees them.
 */
#include "client/property_text.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>

namespace kestrel_client {
namespace {

// The prefix every key's name in Kestrel.h carries.
constexpr char kKeyPrefix[] = "H264Prop";

// "4.1" and "41" both name level 4.1; "4" is 4.0.
bool ParseLevel(const std::string& text, int32_t* value) {
  size_t dot = text.find('.');
  int32_t major = 0, minor = 0;
  if (dot == std::string::npos) {
    if (!ParseWholeNumber(text, &major)) return false;
    *value = major >= 0 && major < 10 ? major * 10 : major;
    return true;
  }
  std::string tail = text.substr(dot + 1);
  // The minor part is exactly one digit: "4.1" gives 4 * 10 + 1 = 41, while "4.10" is refused
  // rather than read as 50.
  if (tail.size() != 1 || !ParseWholeNumber(text.substr(0, dot), &major) || !ParseWholeNumber(tail, &minor) ||
      major < 0 || minor < 0)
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
  // A bare "k" or "M" is empty by now. strtod would skip leading white space and take a sign, so
  // both are refused first.
  if (number.empty() || number[0] == '-' || number[0] == '+' ||
      isspace(static_cast<unsigned char>(number[0])))
    return false;
  char* end = nullptr;
  errno = 0;
  const double kbps = strtod(number.c_str(), &end) * scale;
  // "2.5M" gives 2500, but "2.5" is refused as not whole. NaN fails the kbps >= 0 test, and the
  // upper bound has to come before the cast to int64_t, which is undefined for a double too large
  // for it.
  if (errno || *end || !(kbps >= 0) || kbps > INT32_MAX || kbps != static_cast<int64_t>(kbps)) return false;
  *value = static_cast<int32_t>(kbps);
  return true;
}

// The match is exact, case included, and the first one wins.
bool ParseWord(std::span<const PropertyWord> words, const std::string& text, int32_t* value) {
  for (const PropertyWord& word : words) {
    if (text == word.word) {
      *value = word.value;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ParseWholeNumber(const std::string& text, int32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  // Text with no digits leaves end at its start, so *end catches it as it does trailing
  // characters; errno catches what overflows long long.
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool ParsePropertyValue(const PropertyRow& row, const std::string& text, int32_t* value) {
  switch (row.kind) {
    case PropertyKind::kWord:
      // A word row takes no numbers: text found in neither list is refused.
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
  return ParseWholeNumber(text, value);
}

std::string LevelText(int levelIdc) {
  if (levelIdc == 9) return "1b";
  return std::to_string(levelIdc / 10) + "." + std::to_string(levelIdc % 10);
}

// The extra input words are not searched, so a profile typed as "high" is shown as "unrestricted".
const char* WordOf(const PropertyRow& row, int32_t value) {
  for (const PropertyWord& word : row.words)
    if (word.value == value) return word.word;
  return nullptr;
}

std::string ValueText(const PropertyRow& row, int32_t value) {
  if (row.kind == PropertyKind::kLevel) return LevelText(value);
  if (const char* word = WordOf(row, value)) return word;
  return std::to_string(value);
}

std::string DefaultText(const PropertyRow& row) {
  return row.defaultText ? row.defaultText : ValueText(row, row.defaultValue);
}

std::vector<std::string> SplitNames(const char* text) {
  std::vector<std::string> names;
  // A null pointer must not reach the stream's string, hence the empty text. Extraction skips runs
  // of white space, so no empty names come out.
  std::istringstream in(text ? text : "");
  for (std::string name; in >> name;) names.push_back(name);
  return names;
}

std::vector<std::string> KeyNameWords(const PropertyRow& row) {
  const char* name = row.name;
  if (strncmp(name, kKeyPrefix, strlen(kKeyPrefix)) == 0) name += strlen(kKeyPrefix);
  std::vector<std::string> words;
  for (const char* c = name; *c; ++c) {
    const bool upper = isupper(static_cast<unsigned char>(*c));
    const bool afterLower = c != name && islower(static_cast<unsigned char>(c[-1]));
    // The last capital of a run of them starts the word after it: IOPattern
    // is "IO" and "Pattern".
    const bool endsAcronym =
        c != name && isupper(static_cast<unsigned char>(c[-1])) && islower(static_cast<unsigned char>(c[1]));
    // BFrames splits into "B" and "Frames", since F follows a capital and precedes a small letter.
    // The empty test opens the first word whatever its first character is.
    if (words.empty() || (upper && (afterLower || endsAcronym))) words.emplace_back();
    words.back() += *c;
  }
  return words;
}

std::string SettingName(const PropertyRow& row, char separator) {
  if (row.option) return row.option;
  std::string name;
  for (const std::string& word : KeyNameWords(row)) {
    if (!name.empty()) name += separator;
    for (char c : word) name += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

std::string KeyNameInWords(const PropertyRow& row) {
  std::string text;
  for (const std::string& word : KeyNameWords(row)) {
    // The first word keeps its capital, an acronym its capitals.
    bool acronym = word.size() > 1;
    for (char c : word) acronym = acronym && !islower(static_cast<unsigned char>(c));
    const bool first = text.empty();
    if (!first) text += ' ';
    for (char c : word)
      text += first || acronym ? c : static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

const PropertyRow* GopSizeRow() {
  // Found by the field it binds, not by its key.
  for (const PropertyRow& row : kPropertyTable)
    if (row.field == PropertyField(&H264EncoderConfig::gopSize)) return &row;
  return nullptr;
}

// For kPerPixel this finds the target bit rate's row, for kAboveTarget the maximum's.
const PropertyRow* RowWithHostDefault(HostDefault rule) {
  for (const PropertyRow& row : kPropertyTable)
    if (row.hostDefault == rule && row.settable) return &row;
  return nullptr;
}

}  // namespace kestrel_client
