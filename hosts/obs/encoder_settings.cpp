#include "hosts/obs/encoder_settings.h"

#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <string.h>
#include <strings.h>

namespace {

// The row of a key of Kestrel.h.
const PropertyRow& Row(const GUID& key) {
  return *FindProperty(&key);
}

// The lowest and highest value a rule accepts, for a slider or a spin box.
void RuleBounds(const PropertyRow& row, int* low, int* high) {
  if (row.rule.accepts == Accepts::kAny) {
    *low = 0;  // a ratio's 0: the one the picture size gives
    *high = row.kind == PropertyKind::kRatio ? 65535 : INT_MAX;
    return;
  }
  const PropertyRange bounds = PropertyBounds(row);
  *low = bounds.low;
  *high = bounds.high;
}

// A level's words as people write them: 41 is "4.1".
std::string LevelText(int32_t levelIdc) {
  return std::to_string(levelIdc / 10) + "." + std::to_string(levelIdc % 10);
}

const char* SuffixOf(const PropertyRow& row) {
  if (row.kind == PropertyKind::kRate) return " Kbps";  // as obs_x264 shows bit rates
  return nullptr;
}

// What OBS shows for a ratio term left at 0: the input format sets the
// display aspect from the picture size, which a table default would override.
constexpr char kRatioFromPicture[] = "; 0: from the picture size";

void Describe(obs_property_t* property, const PropertyRow& row) {
  std::string help = row.help;
  if (row.kind == PropertyKind::kRatio) help += kRatioFromPicture;
  if (row.hostDefault == HostDefault::kBySpeed) help += std::string("; default ") + row.defaultText;
  obs_property_set_long_description(property, help.c_str());
  if (const char* suffix = SuffixOf(row)) obs_property_int_set_suffix(property, suffix);
}

// Adds row to props under key, shown as its kind asks.
obs_property_t* AddRow(obs_properties_t* props, const PropertyRow& row, const char* key, const char* label) {
  obs_property_t* property = nullptr;
  int low = 0, high = 0;
  RuleBounds(row, &low, &high);
  switch (row.kind) {
    case PropertyKind::kWord:
      property = obs_properties_add_list(props, key, label, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
      for (const PropertyWord& word : row.words) obs_property_list_add_string(property, word.word, word.word);
      break;
    case PropertyKind::kLevel:
      property = obs_properties_add_list(props, key, label, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
      for (const PropertyRange& range : row.rule.ranges)
        for (int32_t v = range.low; v <= range.high; ++v)
          obs_property_list_add_int(property, LevelText(v).c_str(), v);
      break;
    case PropertyKind::kFlag:
      property = obs_properties_add_bool(props, key, label);
      break;
    case PropertyKind::kCount:
    case PropertyKind::kRate:
    case PropertyKind::kRatio:
    case PropertyKind::kSize:
    case PropertyKind::kFrameRate:
      property = obs_properties_add_int(props, key, label, low, high, 1);
      break;
  }
  Describe(property, row);
  return property;
}

void SetRowDefault(obs_data_t* settings, const PropertyRow& row, const char* key) {
  if (row.kind == PropertyKind::kWord) {
    const char* word = WordOf(row, HostStartValue(row));
    obs_data_set_default_string(settings, key, word ? word : "");
  } else if (row.kind == PropertyKind::kFlag) {
    obs_data_set_default_bool(settings, key, HostStartValue(row) != 0);
  } else if (row.kind == PropertyKind::kRatio) {
    obs_data_set_default_int(settings, key, 0);
  } else {
    obs_data_set_default_int(settings, key, HostStartValue(row));
  }
}

// The value settings hold for row under key; false when it is no value the
// row knows (a word of another version, a number out of the int32 range).
bool ReadRow(obs_data_t* settings, const PropertyRow& row, const char* key, int32_t* value) {
  if (row.kind == PropertyKind::kWord) {
    const char* word = obs_data_get_string(settings, key);
    for (const PropertyWord& known : row.words)
      if (word && strcasecmp(word, known.word) == 0) return *value = known.value, true;
    return false;
  }
  if (row.kind == PropertyKind::kFlag) return *value = obs_data_get_bool(settings, key) ? 1 : 0, true;
  long long number = obs_data_get_int(settings, key);
  if (number < INT32_MIN || number > INT32_MAX) return false;
  *value = static_cast<int32_t>(number);
  return true;
}

bool RateControlChanged(obs_properties_t* props, obs_property_t*, obs_data_t* settings) {
  const char* mode = obs_data_get_string(settings, kRateControlKey);
  obs_property_set_visible(obs_properties_get(props, kMaxBitrateKey), strcasecmp(mode, "VBR") == 0);
  return true;
}

}  // namespace

const char* WordOf(const PropertyRow& row, int32_t value) {
  for (const PropertyWord& word : row.words)
    if (word.value == value) return word.word;
  return nullptr;
}

bool IsMainProperty(const PropertyRow& row) {
  static const GUID* const kMain[] = {&H264PropRCMode,  &H264PropTargetKbps, &H264PropMaxKbps,
                                      &H264PropGopSize, &H264PropSearchMode, &H264PropProfile,
                                      &H264PropBFrames};
  for (const GUID* key : kMain)
    if (&Row(*key) == &row) return true;
  return false;
}

std::string AdvancedKey(const PropertyRow& row) {
  if (row.option) return row.option;
  std::string key;
  const char* name = row.name;
  if (strncmp(name, "H264Prop", 8) == 0) name += 8;
  for (const char* c = name; *c; ++c) {
    bool wordStart =
        isupper(static_cast<unsigned char>(*c)) && c != name &&
        (islower(static_cast<unsigned char>(c[-1])) || islower(static_cast<unsigned char>(c[1])));
    if (wordStart) key += '_';
    key += static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  }
  return key;
}

std::string AdvancedLabel(const PropertyRow& row) {
  std::string words;
  const char* name = row.name;
  if (strncmp(name, "H264Prop", 8) == 0) name += 8;
  for (const char* c = name; *c; ++c) {
    bool upper = isupper(static_cast<unsigned char>(*c));
    bool wordStart = upper && c != name && islower(static_cast<unsigned char>(c[-1]));
    bool nextUpper = c[1] && isupper(static_cast<unsigned char>(c[1]));
    bool nextLower = c[1] && islower(static_cast<unsigned char>(c[1]));
    bool prevUpper = c != name && isupper(static_cast<unsigned char>(c[-1]));
    // IOPattern: "IO" stays as it is, "Pattern" starts a word of its own.
    bool acronym = upper && (nextUpper || (prevUpper && !nextLower));
    wordStart = wordStart || (upper && prevUpper && nextLower);
    if (wordStart) words += ' ';
    words += (c == name || acronym) ? *c : static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  }
  return words;
}

void SetEncoderDefaults(obs_data_t* settings) {
  obs_data_set_default_string(settings, kRateControlKey, "CBR");
  obs_data_set_default_int(settings, kBitrateKey, kDefaultBitrate);
  obs_data_set_default_int(settings, kMaxBitrateKey, kDefaultMaxBitrate);
  obs_data_set_default_int(settings, kKeyintKey, kDefaultKeyintSec);
  obs_data_set_default_string(settings, kSpeedKey, WordOf(Row(H264PropSearchMode), H264SearchModeBalanced));
  SetRowDefault(settings, Row(H264PropProfile), kProfileKey);
  SetRowDefault(settings, Row(H264PropBFrames), kBFramesKey);
  for (const PropertyRow& row : kPropertyTable)
    if (row.settable && !IsMainProperty(row)) SetRowDefault(settings, row, AdvancedKey(row).c_str());
}

obs_properties_t* MakeEncoderProperties() {
  obs_properties_t* props = obs_properties_create();
  obs_property_t* rc = obs_properties_add_list(props, kRateControlKey, obs_module_text("RateControl"),
                                               OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
  obs_property_list_add_string(rc, "CBR", "CBR");
  obs_property_list_add_string(rc, "VBR", "VBR");
  obs_property_set_modified_callback(rc, RateControlChanged);
  AddRow(props, Row(H264PropTargetKbps), kBitrateKey, obs_module_text("Bitrate"));
  AddRow(props, Row(H264PropMaxKbps), kMaxBitrateKey, obs_module_text("MaxBitrate"));
  obs_property_t* keyint =
      obs_properties_add_int(props, kKeyintKey, obs_module_text("KeyframeIntervalSec"), 0, 20, 1);
  obs_property_int_set_suffix(keyint, " s");
  obs_property_set_long_description(keyint, obs_module_text("KeyframeIntervalSec.Description"));
  AddRow(props, Row(H264PropSearchMode), kSpeedKey, obs_module_text("Speed"));
  AddRow(props, Row(H264PropProfile), kProfileKey, obs_module_text("Profile"));
  AddRow(props, Row(H264PropBFrames), kBFramesKey, obs_module_text("BFrames"));

  obs_properties_t* advanced = obs_properties_create();
  for (const PropertyRow& row : kPropertyTable)
    if (row.settable && !IsMainProperty(row))
      AddRow(advanced, row, AdvancedKey(row).c_str(), AdvancedLabel(row).c_str());
  obs_properties_add_group(props, kAdvancedGroupKey, obs_module_text("Advanced"), OBS_GROUP_NORMAL, advanced);
  return props;
}

std::vector<PropertySetting> ReadBitrateSettings(obs_data_t* settings) {
  std::vector<PropertySetting> out;
  int32_t mode = H264RCModeCBR, target = 0, maximum = 0;
  ReadRow(settings, Row(H264PropRCMode), kRateControlKey, &mode);
  ReadRow(settings, Row(H264PropTargetKbps), kBitrateKey, &target);
  ReadRow(settings, Row(H264PropMaxKbps), kMaxBitrateKey, &maximum);
  // Constant rate has no separate peak: the library's maximum is the target.
  if (mode == H264RCModeCBR || maximum < target) maximum = target;
  out.push_back({&Row(H264PropMaxKbps), maximum});
  out.push_back({&Row(H264PropTargetKbps), target});
  return out;
}

std::vector<PropertySetting> ReadEncoderSettings(obs_data_t* settings, double framesPerSecond,
                                                 std::vector<std::string>* notes) {
  std::vector<PropertySetting> wanted;
  auto readInto = [&](const PropertyRow& row, const char* key) {
    int32_t value = 0;
    if (ReadRow(settings, row, key, &value))
      wanted.push_back({&row, value});
    else
      notes->push_back(std::string(key) + ": not a value Kestrel takes (" +
                       (row.accepted ? row.accepted : "") + "); the default stays");
  };
  readInto(Row(H264PropRCMode), kRateControlKey);
  for (const PropertySetting& rate : ReadBitrateSettings(settings)) wanted.push_back(rate);
  long long keyintSec = obs_data_get_int(settings, kKeyintKey);
  if (keyintSec > 0) {
    const PropertyRow& gop = Row(H264PropGopSize);
    double pictures = floor(static_cast<double>(keyintSec) * framesPerSecond + 0.5);
    int32_t largest = PropertyBounds(gop).high;
    if (pictures > largest) {
      notes->push_back("keyint_sec " + std::to_string(keyintSec) + " is " +
                       std::to_string(static_cast<long long>(pictures)) +
                       " pictures; Kestrel's longest GOP is " + std::to_string(largest));
      pictures = largest;
    }
    wanted.push_back({&gop, static_cast<int32_t>(pictures)});
  }
  readInto(Row(H264PropSearchMode), kSpeedKey);
  readInto(Row(H264PropProfile), kProfileKey);
  readInto(Row(H264PropBFrames), kBFramesKey);
  for (const PropertyRow& row : kPropertyTable) {
    if (!row.settable || IsMainProperty(row)) continue;
    std::string key = AdvancedKey(row);
    bool fromPicture = row.kind == PropertyKind::kRatio && obs_data_get_int(settings, key.c_str()) == 0;
    if (obs_data_has_user_value(settings, key.c_str()) && !fromPicture) readInto(row, key.c_str());
  }
  // Table order, so that the GOP size is in place before what it bounds.
  std::vector<PropertySetting> ordered;
  for (const PropertyRow& row : kPropertyTable)
    for (const PropertySetting& setting : wanted)
      if (setting.row == &row) ordered.push_back(setting);
  return ordered;
}
