#include "hosts/obs/encoder_settings.h"

#include <limits.h>
#include <math.h>
#include <string.h>
#include <strings.h>

#include "hosts/obs/setting_texts.h"

namespace {

// The row of a key of Kestrel.h.
const PropertyRow& Row(const GUID& key) {
  return *FindProperty(&key);
}

// The main setting of a key of Kestrel.h.
const PaneSetting& Main(const GUID& key) {
  return *PaneSettingOf(Row(key));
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

const char* SuffixOf(const PropertyRow& row) {
  if (row.kind == PropertyKind::kRate) return " Kbps";  // as obs_x264 shows bit rates
  return nullptr;
}

// Adds the row of setting to props, shown as its kind asks, with its label
// (given for a main setting) and tooltip from the locale.
obs_property_t* AddRow(obs_properties_t* props, const PaneSetting& setting, const char* label = nullptr) {
  const PropertyRow& row = *setting.row;
  const char* key = setting.key.c_str();
  if (!label) label = obs_module_text(LabelKey(setting).c_str());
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
          obs_property_list_add_int(property, kestrel_client::LevelText(v).c_str(), v);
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
  obs_property_set_long_description(property, obs_module_text(DescriptionKey(setting).c_str()));
  if (const char* suffix = SuffixOf(row)) obs_property_int_set_suffix(property, suffix);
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

bool IsMainProperty(const PropertyRow& row) {
  const PaneSetting* setting = PaneSettingOf(row);
  return setting && setting->main;
}

void SetEncoderDefaults(obs_data_t* settings) {
  obs_data_set_default_string(settings, kRateControlKey, "CBR");
  obs_data_set_default_int(settings, kBitrateKey, kDefaultBitrate);
  obs_data_set_default_int(settings, kMaxBitrateKey, kDefaultMaxBitrate);
  obs_data_set_default_int(settings, kKeyintKey, kDefaultKeyintSec);
  obs_data_set_default_string(settings, kSpeedKey, WordOf(Row(H264PropSearchMode), H264SearchModeBalanced));
  SetRowDefault(settings, Row(H264PropProfile), kProfileKey);
  SetRowDefault(settings, Row(H264PropBFrames), kBFramesKey);
  for (const PaneSetting& setting : PaneSettings())
    if (!setting.main) SetRowDefault(settings, *setting.row, setting.key.c_str());
}

obs_properties_t* MakeEncoderProperties() {
  obs_properties_t* props = obs_properties_create();
  obs_property_t* rc = obs_properties_add_list(props, kRateControlKey, obs_module_text("RateControl"),
                                               OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
  obs_property_list_add_string(rc, "CBR", "CBR");
  obs_property_list_add_string(rc, "VBR", "VBR");
  obs_property_set_modified_callback(rc, RateControlChanged);
  AddRow(props, Main(H264PropTargetKbps), obs_module_text("Bitrate"));
  AddRow(props, Main(H264PropMaxKbps), obs_module_text("MaxBitrate"));
  obs_property_t* keyint =
      obs_properties_add_int(props, kKeyintKey, obs_module_text("KeyframeIntervalSec"), 0, 20, 1);
  obs_property_int_set_suffix(keyint, " s");
  obs_property_set_long_description(keyint, obs_module_text("KeyframeIntervalSec.Description"));
  AddRow(props, Main(H264PropSearchMode), obs_module_text("Speed"));
  AddRow(props, Main(H264PropProfile), obs_module_text("Profile"));
  AddRow(props, Main(H264PropBFrames), obs_module_text("BFrames"));

  obs_properties_t* advanced = obs_properties_create();
  for (const PaneSetting& setting : PaneSettings())
    if (!setting.main) AddRow(advanced, setting);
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
  for (const PaneSetting& setting : PaneSettings()) {
    if (setting.main) continue;
    const char* key = setting.key.c_str();
    bool fromPicture = setting.row->kind == PropertyKind::kRatio && obs_data_get_int(settings, key) == 0;
    if (obs_data_has_user_value(settings, key) && !fromPicture) readInto(*setting.row, key);
  }
  // Table order, so that the GOP size is in place before what it bounds.
  std::vector<PropertySetting> ordered;
  for (const PropertyRow& row : kPropertyTable)
    for (const PropertySetting& setting : wanted)
      if (setting.row == &row) ordered.push_back(setting);
  return ordered;
}
