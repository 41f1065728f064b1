#include "properties.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Header-only: the property table the library is built from.
#include "config/property_table.h"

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

// What --help says when the option is not given: the tool's own rule where
// it sets the value itself, else the library's default in the option's words.
std::string DefaultText(const PropertyRow& row) {
  if (SameKey(row.key, H264PropTargetKbps))
    return "0.1 bit per pixel: width x height x fps / 10000, e.g. 2765 at 1280x720 and 30 fps";
  if (SameKey(row.key, H264PropMaxKbps)) return "1.5 x the target";
  if (SameKey(row.key, H264PropPicCodingMode)) return "a Y4M header's It/Ib, else progressive";
  if (SameKey(row.key, H264PropLevel))
    return std::to_string(row.defaultValue / 10) + "." + std::to_string(row.defaultValue % 10) +
           "; the stream says the lowest level its size and rate need";
  for (int i = 0; i < row.wordCount; ++i)
    if (row.words[i].value == row.defaultValue) return row.words[i].word;
  return std::to_string(row.defaultValue);
}

// For hands used to x264: its preset names mapped onto the three trade-offs
// the library offers.
PropertyOption PresetOption(const PropertyOption& speed) {
  PropertyOption preset = speed;
  preset.option = "preset";
  preset.help = "another name for --speed; also takes x264's ultrafast to placebo";
  preset.accepted = "quality, balanced, speed or an x264 preset (ultrafast ... placebo)";
  static const PropertyName kX264[] = {
      {"ultrafast", H264SearchModeSpeed},  {"superfast", H264SearchModeSpeed},
      {"veryfast", H264SearchModeSpeed},   {"faster", H264SearchModeSpeed},
      {"fast", H264SearchModeBalanced},    {"medium", H264SearchModeBalanced},
      {"slow", H264SearchModeQuality},     {"slower", H264SearchModeQuality},
      {"veryslow", H264SearchModeQuality}, {"placebo", H264SearchModeQuality}};
  preset.names.insert(preset.names.end(), kX264, kX264 + sizeof kX264 / sizeof kX264[0]);
  return preset;
}

}  // namespace

const std::vector<PropertyOption>& PropertyOptions() {
  // The library's own table, in its order: every property with an option.
  static const std::vector<PropertyOption> options = [] {
    std::vector<PropertyOption> made;
    for (const PropertyRow& row : kPropertyTable) {
      if (!row.option) continue;
      PropertyOption option{row.option, row.key, row.help, row.accepted, DefaultText(row), {}};
      for (int i = 0; i < row.wordCount; ++i) option.names.push_back({row.words[i].word, row.words[i].value});
      made.push_back(option);
      if (SameKey(row.key, H264PropSearchMode)) made.push_back(PresetOption(option));
    }
    return made;
  }();
  return options;
}

bool ParsePropertyValue(const PropertyOption& option, const std::string& text, int32_t* value) {
  if (!option.names.empty()) {
    for (const PropertyName& name : option.names) {
      if (text == name.word) {
        *value = name.value;
        return true;
      }
    }
    return false;
  }
  if (SameKey(option.key, H264PropLevel)) return ParseLevel(text, value);
  if (SameKey(option.key, H264PropTargetKbps) || SameKey(option.key, H264PropMaxKbps))
    return ParseRate(text, value);
  return ParseInt(text, value);
}

const PropertyOption* OptionForKey(const GUID& key) {
  for (const PropertyOption& p : PropertyOptions())
    if (SameKey(p.key, key)) return &p;
  return nullptr;
}

bool SameKey(const GUID* a, const GUID& b) {
  return a && memcmp(a, &b, sizeof b) == 0;
}

bool ParseRatioText(const std::string& text, int32_t* first, int32_t* second) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return ParseInt(text.substr(0, colon), first) && ParseInt(text.substr(colon + 1), second);
}
