#include "properties.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

}  // namespace

const std::vector<PropertyOption>& PropertyOptions() {
  static const std::vector<PropertyOption> options = {
      {"profile",
       &H264PropProfile,
       "H.264 profile",
       "baseline, main, extended or unrestricted",
       "unrestricted",
       {{"baseline", H264ProfileBaseline},
        {"main", H264ProfileMain},
        {"extended", H264ProfileExtended},
        {"unrestricted", H264ProfileUnrestricted}}},
      {"level",
       &H264PropLevel,
       "H.264 level, e.g. 4.1",
       "1.0-1.3, 2.0-2.2, 3.0-3.2, 4.0-4.2 or 5.0-5.2",
       "5.2; the stream says the lowest level its size and rate need",
       {}},
      {"gop", &H264PropGopSize, "pictures per group of pictures", "0 to 463", "30", {}},
      {"bframes",
       &H264PropBFrames,
       "B pictures between anchor pictures",
       "0, or 1 to 12 and less than the GOP size (--gop)",
       "2",
       {}},
      {"refs",
       &H264PropRefFrames,
       "reference frames",
       "0 or 2 to 16, and less than the GOP size (--gop)",
       "3",
       {}},
      {"rc",
       &H264PropRCMode,
       "rate control",
       "vbr or cbr",
       "vbr",
       {{"vbr", H264RCModeVBR}, {"cbr", H264RCModeCBR}}},
      {"maxrate",
       &H264PropMaxKbps,
       "maximum bit rate, kbit/s (or 4000k, 4M)",
       "41 to 65535 (kbit/s)",
       "1.5 x the target",
       {}},
      {"bitrate",
       &H264PropTargetKbps,
       "target bit rate, kbit/s (or 4000k, 4M)",
       "41 to 65535 (kbit/s)",
       "0.1 bit per pixel: width x height x fps / 10000, e.g. 2765 at 1280x720 and 30 fps",
       {}},
      {"interlace",
       &H264PropPicCodingMode,
       "picture coding",
       "progressive, tff or bff",
       "a Y4M header's It/Ib, else progressive",
       {{"progressive", H264PicCodingProgressive},
        {"tff", H264PicCodingFieldTFF},
        {"bff", H264PicCodingFieldBFF}}},
      {"speed",
       &H264PropSearchMode,
       "speed/quality trade-off",
       "quality, balanced or speed",
       "quality",
       {{"quality", H264SearchModeQuality},
        {"balanced", H264SearchModeBalanced},
        {"speed", H264SearchModeSpeed}}},
      // For hands used to x264: its preset names mapped onto the three
      // trade-offs the library offers.
      {"preset",
       &H264PropSearchMode,
       "another name for --speed; also takes x264's ultrafast to placebo",
       "quality, balanced, speed or an x264 preset (ultrafast ... placebo)",
       "quality",
       {{"quality", H264SearchModeQuality},
        {"balanced", H264SearchModeBalanced},
        {"speed", H264SearchModeSpeed},
        {"ultrafast", H264SearchModeSpeed},
        {"superfast", H264SearchModeSpeed},
        {"veryfast", H264SearchModeSpeed},
        {"faster", H264SearchModeSpeed},
        {"fast", H264SearchModeBalanced},
        {"medium", H264SearchModeBalanced},
        {"slow", H264SearchModeQuality},
        {"slower", H264SearchModeQuality},
        {"veryslow", H264SearchModeQuality},
        {"placebo", H264SearchModeQuality}}},
      {"memory",
       &H264PropIOPattern,
       "where input surfaces live",
       "system or video",
       "system",
       {{"system", H264IOPatternSystemMemory}, {"video", H264IOPatternVideoMemory}}},
      {"impl",
       &H264PropImplement,
       "encoder implementation",
       "auto or software; hardware only where a hardware encoder was found",
       "auto",
       {{"auto", H264ImplementAuto},
        {"software", H264ImplementSoftware},
        {"hardware", H264ImplementHardware}}},
  };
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
