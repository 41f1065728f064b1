// The encoder's properties, once: key, field, default, who may set it, which
// values it accepts, and how hosts name, describe and start it. The rows are
// defined in property_table.cpp, one designated initializer each. The
// property store is built from them (CPTConfig), IsSupported and Validate
// answer from them (property_rules.h), kestrel-encode and the plug-ins make
// their options, help and settings from them, and a test checks the README's
// table against them.
//
// Free of the library's internals beyond the settings record, so that the
// tool and the plug-ins, which use nothing else of the library, link the
// table alone (kestrel_property_table). Row order is catalogue order: the
// order the store builds and resets the values in, and the order hosts set
// them in (the GOP size before the B frames and reference frames that are
// checked against it).
//
// A row is one object for the whole program: rows are told apart by address,
// and FindProperty turns a key a host passes, whichever copy of Kestrel.h's
// constant it points at, into its row.
#ifndef KESTREL_CONFIG_PROPERTY_TABLE_H
#define KESTREL_CONFIG_PROPERTY_TABLE_H

#include <stdint.h>

#include <optional>
#include <span>
#include <variant>

#include "config/h264_encoder_config.h"

// The field a property binds; its type is the value type of the store. A row
// that binds none (std::monostate) has its value kept by the store alone,
// for what no part of the pipeline reads.
using PropertyField =
    std::variant<std::monostate, int32_t H264EncoderConfig::*, H264Profile H264EncoderConfig::*,
                 H264Level H264EncoderConfig::*, H264PicCodingMode H264EncoderConfig::*,
                 H264RCMode H264EncoderConfig::*, H264SearchMode H264EncoderConfig::*,
                 H264IOPattern H264EncoderConfig::*, H264Implement H264EncoderConfig::*>;

struct PropertyRange {
  int32_t low;
  int32_t high;  // inclusive
};

// Which values a rule takes before its GOP bound and its hardware value.
enum class Accepts {
  kRanges,  // a value in one of the rule's ranges
  kWords,   // the value of one of the row's words
  kAny,     // every value
};

// How a value relates to the GOP size stored when it is set.
enum class GopBound {
  kNone,
  kBelowGopUnlessZero,  // 0, or less than the GOP size
  kBelowGop,            // less than the GOP size, 0 included
};

// Values are compared as signed 32-bit integers.
struct PropertyRule {
  Accepts accepts = Accepts::kRanges;
  std::span<const PropertyRange> ranges = {};
  GopBound gop = GopBound::kNone;
  // A value taken only while the hardware probe found an encoder.
  std::optional<int32_t> hardwareOnly = std::nullopt;
};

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

// A word hosts take for a value.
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

// Members left out of a row's initializer take the value given here.
struct PropertyRow {
  const GUID* key;   // the constant of Kestrel.h
  const char* name;  // the key's name in Kestrel.h
  PropertyField field = {};
  int32_t defaultValue = 0;
  bool settable = true;  // a setting the host may set (IsSupported accepts it); the others are read only
  PropertyRule rule = {};
  PropertyKind kind = PropertyKind::kCount;
  const char* unit = nullptr;                // for help texts and reports; null: none
  const char* option = nullptr;              // kestrel-encode's option, without dashes; null: none
  std::span<const PropertyWord> words = {};  // empty: hosts take a number
  const char* help = "";                     // what it does
  const char* accepted = nullptr;            // what the tool takes, for its refusal message
  const char* fieldName = "";                // the settings field, as reports name it
  // Other programs' names for the option (x264's, ffmpeg's), as typed and
  // separated by spaces; null: none.
  const char* aliases = nullptr;
  // The name GStreamer's H.264 encoders (x264enc and the others) give the
  // setting, which the plug-in's property takes; null: one made from the
  // option (or the key's name).
  const char* elementName = nullptr;
  // Words taken on input beside `words` (x264's preset names), never shown
  // as a value's name.
  std::span<const PropertyWord> moreWords = {};
  HostDefault hostDefault = HostDefault::kLibrary;
  const char* defaultText = nullptr;  // the default in words where it is not the plain value; null: the value
  StreamFact inStream = StreamFact::kNone;
  // A request, not a setting (with `.settable = false`): the host writes it
  // (IsSupported accepts it) to ask for something once, which happens
  // without a commit; it reads back whether the request still waits. Hosts
  // offer it as an action of their own (a key unit asked for), never among
  // the settings.
  bool request = false;
};

// Every row, in catalogue order.
extern const std::span<const PropertyRow> kPropertyTable;

// The row of key, or null. Keys are compared by value over all sixteen bytes.
const PropertyRow* FindProperty(const GUID* key);

// Whether the rule of row accepts value, with the GOP size stored now.
bool PropertyAccepts(const PropertyRow& row, int32_t value, int32_t gopSize, bool hardwareDetected);

// The lowest and the highest value the rule of row accepts, for a slider,
// a spin box or a clamp; the whole int32 range for a rule that takes any.
PropertyRange PropertyBounds(const PropertyRow& row);

// Whether a host works out the row's start value from the picture it
// encodes (the rates), rather than taking a fixed one.
bool HostDefaultFollowsPicture(const PropertyRow& row);

// The value a host gives row when its user gives none, where that value is
// fixed: the library's default, or 0 for the speed's choice.
int32_t HostStartValue(const PropertyRow& row);

// The value a host gives row when its user gives none, by the row's own
// rule: HostStartValue for a fixed one, else worked out from the picture
// (kPerPixel) or from the kPerPixel value in force (kAboveTarget), kept
// within what the row accepts.
int32_t HostDefaultValue(const PropertyRow& row, int32_t width, int32_t height, int64_t rateNum,
                         int64_t rateDen, int32_t perPixelInForce);

#endif  // KESTREL_CONFIG_PROPERTY_TABLE_H
