// The encoder's properties, once: key, field, default, who may set it, which
// values it accepts, and how kestrel-encode names and describes it. The
// property store is built from this table (CPTConfig), IsSupported and
// Validate answer from it (property_rules.h), the tool makes its options and
// help from it, and a test checks the README's table against it.
//
// Header-only and free of the library's internals beyond the settings
// record, so that the tool, which uses nothing else of the library, can
// include it too. Row order is catalogue order: the order the store builds
// and resets the values in, and the order the tool sets them in (the GOP size
// before the B frames and reference frames that are checked against it).
#ifndef KESTREL_CONFIG_PROPERTY_TABLE_H
#define KESTREL_CONFIG_PROPERTY_TABLE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <variant>

#include "config/h264_encoder_config.h"

// The field a property binds; its type is the value type of the store.
using PropertyField = std::variant<int32_t H264EncoderConfig::*, H264Profile H264EncoderConfig::*,
                                   H264Level H264EncoderConfig::*, H264PicCodingMode H264EncoderConfig::*,
                                   H264RCMode H264EncoderConfig::*, H264SearchMode H264EncoderConfig::*,
                                   H264IOPattern H264EncoderConfig::*, H264Implement H264EncoderConfig::*>;

struct PropertyRange {
  int32_t low;
  int32_t high;  // inclusive
};

// How a value relates to the GOP size stored when it is set.
enum class GopBound {
  kNone,
  kBelowGopUnlessZero,  // 0, or less than the GOP size
  kBelowGop,            // less than the GOP size, 0 included
};

// A value is accepted when `any` is set, or when it lies in one of the ranges
// (or equals hardwareOnly while the hardware probe succeeded) and keeps the
// GOP bound. Values are compared as signed 32-bit integers.
struct PropertyRule {
  bool any;
  PropertyRange ranges[5];
  int rangeCount;
  GopBound gop;
  int32_t hardwareOnly;  // kNoHardwareOnly: none
};

constexpr int32_t kNoHardwareOnly = INT32_MIN;

constexpr PropertyRule AnyValue() {
  return {true, {}, 0, GopBound::kNone, kNoHardwareOnly};
}
constexpr PropertyRule Between(int32_t low, int32_t high) {
  return {false, {{low, high}}, 1, GopBound::kNone, kNoHardwareOnly};
}

// What a value is, so that every host parses, checks and shows it the same
// way without knowing the keys.
enum class PropertyKind {
  kWord,       // one of the row's words
  kCount,      // a whole number (pictures, frames)
  kRate,       // kbit/s; hosts also take "4M" or "4000k"
  kLevel,      // level_idc, the level times ten; hosts also take "4.1"
  kRatio,      // one term of a ratio (the display aspect)
  kSize,       // pixels
  kFrameRate,  // frames per second times 100
  kFlag,       // 0 or 1
};

// A word the tool takes for a value.
struct PropertyWord {
  const char* word;
  int32_t value;
};

// What a host sets when the user gives no value. The library's defaults for
// the rates (288 and 400 kbit/s at any size) suit no capture, so the rates
// follow the picture instead. The library's three reference frames suit its
// slowest setting only: x264's faster presets, and so the hosts' other
// encoders (x264enc, obs_x264, ffmpeg's and x264's own at those presets),
// search one, which codes the fastest setting about a quarter faster.
enum class HostDefault {
  kLibrary,      // the library's own default
  kPerPixel,     // a tenth of a bit per pixel: width x height x fps / 10000, within the rule
  kAboveTarget,  // half as much again as the kPerPixel value in force, within the rule
  kBySpeed,      // 0: the encoder's choice for the speed, as x264's preset for it
};

// Where the coded stream shows the value, so that a host can say when the
// stream differs from what was asked.
enum class StreamFact { kNone, kProfileIdc, kLevelIdc };

struct PropertyRow {
  const GUID* key;
  const char* name;  // the key's name in Kestrel.h
  PropertyField field;
  int32_t defaultValue;
  bool settable;  // IsSupported accepts it; the others are read only
  PropertyRule rule;
  PropertyKind kind;
  const char* unit;    // for help texts and reports; null: none
  const char* option;  // kestrel-encode's option, without dashes; null: none
  PropertyWord words[4];
  int wordCount;          // 0: the tool takes a number
  const char* help;       // what it does
  const char* accepted;   // what the tool takes, for its refusal message
  const char* fieldName;  // the settings field, as reports name it
  // Other programs' names for the option (x264's, ffmpeg's), as typed and
  // separated by spaces; null: none.
  const char* aliases;
  // Words taken on input beside `words` (x264's preset names), never shown
  // as a value's name.
  const PropertyWord* moreWords;
  int moreWordCount;
  HostDefault hostDefault;
  const char* defaultText;  // the default in words where it is not the plain value; null: the value
  StreamFact inStream;
};

// x264's presets on the three trade-offs of the video API.
constexpr PropertyWord kX264Presets[] = {
    {"ultrafast", H264SearchModeSpeed},   {"superfast", H264SearchModeSpeed},
    {"veryfast", H264SearchModeBalanced}, {"faster", H264SearchModeBalanced},
    {"fast", H264SearchModeBalanced},     {"medium", H264SearchModeQuality},
    {"slow", H264SearchModeQuality},      {"slower", H264SearchModeQuality},
    {"veryslow", H264SearchModeQuality},  {"placebo", H264SearchModeQuality},
};
// The unrestricted profile codes High.
constexpr PropertyWord kProfileNames[] = {{"high", H264ProfileUnrestricted}};

// The keys are static constants of Kestrel.h, one copy per source file; so is
// this table, which points at the copy of its own file.
constexpr PropertyRow kPropertyTable[] = {
    {&H264PropProfile,
     "H264PropProfile",
     &H264EncoderConfig::profile,
     H264ProfileUnrestricted,
     true,
     {false, {{66, 66}, {77, 77}, {88, 88}, {89, 89}}, 4, GopBound::kNone, kNoHardwareOnly},
     PropertyKind::kWord,
     nullptr,
     "profile",
     {{"baseline", H264ProfileBaseline},
      {"main", H264ProfileMain},
      {"extended", H264ProfileExtended},
      {"unrestricted", H264ProfileUnrestricted}},
     4,
     "H.264 profile; baseline turns B frames and interlace off, main and extended turn interlace off at "
     "levels "
     "4.2 to 5.1",
     "baseline, main, extended, unrestricted or high (unrestricted codes High)",
     "profile",
     nullptr,
     kProfileNames,
     1,
     HostDefault::kLibrary,
     nullptr,
     StreamFact::kProfileIdc},
    {&H264PropLevel,
     "H264PropLevel",
     &H264EncoderConfig::level,
     H264Level52,
     true,
     {false, {{10, 13}, {20, 22}, {30, 32}, {40, 42}, {50, 52}}, 5, GopBound::kNone, kNoHardwareOnly},
     PropertyKind::kLevel,
     nullptr,
     "level",
     {},
     0,
     "H.264 level the stream says, 41 (or 4.1) for 4.1, raised where the picture, rate or references need "
     "more; 52, the default, leaves it to the encoder (the lowest the stream fits); steers the profile rules",
     "1.0-1.3, 2.0-2.2, 3.0-3.2, 4.0-4.2 or 5.0-5.2",
     "level",
     nullptr,
     nullptr,
     0,
     HostDefault::kLibrary,
     nullptr,
     StreamFact::kLevelIdc},
    {&H264PropGopSize,
     "H264PropGopSize",
     &H264EncoderConfig::gopSize,
     30,
     true,
     Between(0, 463),
     PropertyKind::kCount,
     "pictures",
     "gop",
     {},
     0,
     "pictures per group of pictures; B frames and reference frames must stay below it",
     "0 to 463",
     "gopSize",
     "--keyint -g",
     nullptr,
     0,
     HostDefault::kLibrary,
     nullptr,
     StreamFact::kNone},
    {&H264PropBFrames,
     "H264PropBFrames",
     &H264EncoderConfig::bFrames,
     2,
     true,
     {false, {{0, 0}, {1, 12}}, 2, GopBound::kBelowGopUnlessZero, kNoHardwareOnly},
     PropertyKind::kCount,
     "pictures",
     "bframes",
     {},
     0,
     "B pictures between anchor pictures",
     "0, or 1 to 12 and less than the GOP size (--gop)",
     "bFrames",
     "-bf",
     nullptr,
     0,
     HostDefault::kLibrary,
     nullptr,
     StreamFact::kNone},
    {&H264PropRefFrames,
     "H264PropRefFrames",
     &H264EncoderConfig::refFrames,
     3,
     true,
     {false, {{0, 0}, {2, 16}}, 2, GopBound::kBelowGop, kNoHardwareOnly},
     PropertyKind::kCount,
     "frames",
     "refs",
     {},
     0,
     "reference frames",
     "0 or 2 to 16, and less than the GOP size (--gop)",
     "refFrames",
     "--ref -refs",
     nullptr,
     0,
     HostDefault::kBySpeed,
     "0, the speed's: 3 at quality, 1 at balanced and speed",
     StreamFact::kNone},
    {&H264PropRCMode,
     "H264PropRCMode",
     &H264EncoderConfig::rcMode,
     H264RCModeVBR,
     true,
     {false, {{2, 2}, {3, 3}}, 2, GopBound::kNone, kNoHardwareOnly},
     PropertyKind::kWord,
     nullptr,
     "rc",
     {{"vbr", H264RCModeVBR}, {"cbr", H264RCModeCBR}},
     2,
     "rate control",
     "vbr or cbr",
     "rcMode",
     nullptr,
     nullptr,
     0,
     HostDefault::kLibrary,
     nullptr,
     StreamFact::kNone},
    {&H264PropMaxKbps,
     "H264PropMaxKbps",
     &H264EncoderConfig::maxKbps,
     400,
     true,
     Between(41, 65535),
     PropertyKind::kRate,
     "kbit/s",
     "maxrate",
     {},
     0,
     "maximum bit rate, kbit/s; raised to the target when below it",
     "41 to 65535 (kbit/s)",
     "maxKbps",
     "--vbv-maxrate -maxrate",
     nullptr,
     0,
     HostDefault::kAboveTarget,
     "1.5 x the target in force",
     StreamFact::kNone},
    {&H264PropTargetKbps,
     "H264PropTargetKbps",
     &H264EncoderConfig::targetKbps,
     288,
     true,
     Between(41, 65535),
     PropertyKind::kRate,
     "kbit/s",
     "bitrate",
     {},
     0,
     "target bit rate, kbit/s; raised to a floor for 320x240, 720x480, 720x576, 1280x720 and 1920x1080 at "
     "25, 29.97 and 50 fps (450 at 1280x720, 29.97 fps)",
     "41 to 65535 (kbit/s)",
     "targetKbps",
     "-b:v",
     nullptr,
     0,
     HostDefault::kPerPixel,
     "0.1 bit per pixel: width x height x fps / 10000, e.g. 2765 at 1280x720 and 30 fps",
     StreamFact::kNone},
    {&H264PropPicCodingMode,
     "H264PropPicCodingMode",
     &H264EncoderConfig::picCodingMode,
     H264PicCodingProgressive,
     true,
     Between(0, 2),
     PropertyKind::kWord,
     nullptr,
     "interlace",
     {{"progressive", H264PicCodingProgressive},
      {"tff", H264PicCodingFieldTFF},
      {"bff", H264PicCodingFieldBFF}},
     3,
     "picture coding: progressive, or fields with the top or the bottom field first",
     "progressive, tff or bff",
     "picCodingMode",
     nullptr,
     nullptr,
     0,
     HostDefault::kLibrary,
     "a Y4M header's It/Ib, else progressive",
     StreamFact::kNone},
    {&H264PropSearchMode,
     "H264PropSearchMode",
     &H264EncoderConfig::searchMode,
     H264SearchModeQuality,
     true,
     Between(0, 2),
     PropertyKind::kWord,
     nullptr,
     "speed",
     {{"quality", H264SearchModeQuality},
      {"balanced", H264SearchModeBalanced},
      {"speed", H264SearchModeSpeed}},
     3,
     "speed/quality trade-off (the video API's target usage)",
     "quality, balanced or speed",
     "searchMode",
     "--preset -preset",
     kX264Presets,
     10,
     HostDefault::kLibrary,
     nullptr,
     StreamFact::kNone},
    {&H264PropWidth,
     "H264PropWidth",
     &H264EncoderConfig::width,
     320,
     false,
     AnyValue(),
     PropertyKind::kSize,
     "pixels",
     nullptr,
     {},
     0,
     "picture width in force (SetInputFormat sets it)",
     nullptr,
     "width",
     nullptr,
     nullptr,
     0,
     HostDefault::kLibrary,
     nullptr,
     StreamFact::kNone},
    {&H264PropHeight,
     "H264PropHeight",
     &H264EncoderConfig::height,
     240,
     false,
     AnyValue(),
     PropertyKind::kSize,
     "pixels",
     nullptr,
     {},
     0,
     "picture height in force (SetInputFormat sets it)",
     nullptr,
     "height",
     nullptr,
     nullptr,
     0,
     HostDefault::kLibrary,
     nullptr,
     StreamFact::kNone},
    {&H264PropFrameRate,
     "H264PropFrameRate",
     &H264EncoderConfig::frameRate,
     2997,
     false,
     AnyValue(),
     PropertyKind::kFrameRate,
     "fps x 100",
     nullptr,
     {},
     0,
     "frame rate in force, x 100 (SetInputFormat sets it)",
     nullptr,
     "frameRate",
     nullptr,
     nullptr,
     0,
     HostDefault::kLibrary,
     nullptr,
     StreamFact::kNone},
    {&H264PropAspectWidth,
     "H264PropAspectWidth",
     &H264EncoderConfig::aspectWidth,
     4,
     true,
     AnyValue(),
     PropertyKind::kRatio,
     nullptr,
     nullptr,
     {},
     0,
     "display aspect ratio, horizontal term, written into the stream as a sample aspect ratio (the tool's "
     "--aspect W:H; SetInputFormat also sets it)",
     nullptr,
     "aspectWidth",
     nullptr,
     nullptr,
     0,
     HostDefault::kLibrary,
     nullptr,
     StreamFact::kNone},
    {&H264PropAspectHeight,
     "H264PropAspectHeight",
     &H264EncoderConfig::aspectHeight,
     3,
     true,
     AnyValue(),
     PropertyKind::kRatio,
     nullptr,
     nullptr,
     {},
     0,
     "display aspect ratio, vertical term",
     nullptr,
     "aspectHeight",
     nullptr,
     nullptr,
     0,
     HostDefault::kLibrary,
     nullptr,
     StreamFact::kNone},
    {&H264PropHardwareAvailable,
     "H264PropHardwareAvailable",
     &H264EncoderConfig::hardwareAvailable,
     1,
     false,
     AnyValue(),
     PropertyKind::kFlag,
     nullptr,
     nullptr,
     {},
     0,
     "1 when the hardware probe at creation found an encoder, else 0",
     nullptr,
     "hardwareAvailable",
     nullptr,
     nullptr,
     0,
     HostDefault::kLibrary,
     nullptr,
     StreamFact::kNone},
    {&H264PropIOPattern,
     "H264PropIOPattern",
     &H264EncoderConfig::ioPattern,
     H264IOPatternSystemMemory,
     true,
     {false, {{1, 1}, {2, 2}}, 2, GopBound::kNone, kNoHardwareOnly},
     PropertyKind::kWord,
     nullptr,
     "memory",
     {{"system", H264IOPatternSystemMemory}, {"video", H264IOPatternVideoMemory}},
     2,
     "where input surfaces live (video: Direct3D 9)",
     "system or video",
     "ioPattern",
     nullptr,
     nullptr,
     0,
     HostDefault::kLibrary,
     nullptr,
     StreamFact::kNone},
    {&H264PropImplement,
     "H264PropImplement",
     &H264EncoderConfig::implement,
     H264ImplementAuto,
     true,
     {false, {{0, 1}}, 1, GopBound::kNone, H264ImplementHardware},
     PropertyKind::kWord,
     nullptr,
     "impl",
     {{"auto", H264ImplementAuto}, {"software", H264ImplementSoftware}, {"hardware", H264ImplementHardware}},
     3,
     "which implementation of the video API to open",
     "auto or software; hardware only where a hardware encoder was found",
     "implement",
     nullptr,
     nullptr,
     0,
     HostDefault::kLibrary,
     nullptr,
     StreamFact::kNone},
};

constexpr size_t kPropertyCount = sizeof(kPropertyTable) / sizeof(kPropertyTable[0]);
static_assert(kPropertyCount == 18, "eighteen properties");

// The row of key, or null. Keys are compared by value over all sixteen bytes.
// Static, like the table it returns rows of: an inline function of external
// linkage would let the linker pick one file's copy for all.
static inline const PropertyRow* FindProperty(const GUID* key) {
  if (!key) return nullptr;
  for (const PropertyRow& row : kPropertyTable)
    if (memcmp(row.key, key, sizeof(GUID)) == 0) return &row;
  return nullptr;
}

// The value a host gives row when its user gives none, where that value is
// fixed (the rates, which follow the picture, are the host's to work out).
inline int32_t HostStartValue(const PropertyRow& row) {
  return row.hostDefault == HostDefault::kBySpeed ? 0 : row.defaultValue;
}

// Whether the rule of row accepts value, with the GOP size stored now.
inline bool PropertyAccepts(const PropertyRow& row, int32_t value, int32_t gopSize, bool hardwareDetected) {
  const PropertyRule& rule = row.rule;
  if (rule.any) return true;
  bool inRange = rule.hardwareOnly != kNoHardwareOnly && value == rule.hardwareOnly && hardwareDetected;
  for (int i = 0; i < rule.rangeCount; ++i)
    inRange = inRange || (value >= rule.ranges[i].low && value <= rule.ranges[i].high);
  if (!inRange) return false;
  switch (rule.gop) {
    case GopBound::kNone:
      return true;
    case GopBound::kBelowGopUnlessZero:
      return value == 0 || value < gopSize;
    case GopBound::kBelowGop:
      return value < gopSize;
  }
  return false;
}

#endif  // KESTREL_CONFIG_PROPERTY_TABLE_H
