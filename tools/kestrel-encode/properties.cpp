#include "properties.h"

#include <errno.h>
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

}  // namespace

const std::vector<PropertyOption>& PropertyOptions() {
  static const std::vector<PropertyOption> options = {
      {"profile",
       &H264PropProfile,
       "H.264 profile",
       "baseline, main, extended or unrestricted",
       {{"baseline", H264ProfileBaseline},
        {"main", H264ProfileMain},
        {"extended", H264ProfileExtended},
        {"unrestricted", H264ProfileUnrestricted}}},
      {"level", &H264PropLevel, "H.264 level, e.g. 4.1", "1.0-1.3, 2.0-2.2, 3.0-3.2, 4.0-4.2 or 5.0-5.2", {}},
      {"gop", &H264PropGopSize, "pictures per group of pictures", "0 to 463", {}},
      {"bframes",
       &H264PropBFrames,
       "B pictures between anchor pictures",
       "0, or 1 to 12 and less than the GOP size (--gop)",
       {}},
      {"refs",
       &H264PropRefFrames,
       "reference frames",
       "0 or 2 to 16, and less than the GOP size (--gop)",
       {}},
      {"rc", &H264PropRCMode, "rate control", "vbr or cbr", {{"vbr", H264RCModeVBR}, {"cbr", H264RCModeCBR}}},
      {"maxrate", &H264PropMaxKbps, "maximum bit rate, kbit/s", "41 to 65535 (kbit/s)", {}},
      {"bitrate", &H264PropTargetKbps, "target bit rate, kbit/s", "41 to 65535 (kbit/s)", {}},
      {"interlace",
       &H264PropPicCodingMode,
       "picture coding",
       "progressive, tff or bff",
       {{"progressive", H264PicCodingProgressive},
        {"tff", H264PicCodingFieldTFF},
        {"bff", H264PicCodingFieldBFF}}},
      {"speed",
       &H264PropSearchMode,
       "speed/quality trade-off",
       "quality, balanced or speed",
       {{"quality", H264SearchModeQuality},
        {"balanced", H264SearchModeBalanced},
        {"speed", H264SearchModeSpeed}}},
      {"memory",
       &H264PropIOPattern,
       "where input surfaces live",
       "system or video",
       {{"system", H264IOPatternSystemMemory}, {"video", H264IOPatternVideoMemory}}},
      {"impl",
       &H264PropImplement,
       "encoder implementation",
       "auto or software; hardware only where a hardware encoder was found",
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
  return ParseInt(text, value);
}

bool SameKey(const GUID* a, const GUID& b) {
  return a && memcmp(a, &b, sizeof b) == 0;
}

bool ParseRatioText(const std::string& text, int32_t* first, int32_t* second) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return ParseInt(text.substr(0, colon), first) && ParseInt(text.substr(colon + 1), second);
}
