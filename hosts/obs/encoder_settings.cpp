#include "hosts/obs/encoder_settings.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <numeric>

#include "hosts/obs/setting_texts.h"

namespace {

// The row of a key of Kestrel.h.
const PropertyRow& Row(const GUID& key) {
  return *FindProperty(&key);
}

// The setting of a key of Kestrel.h.
const PaneSetting& Setting(const GUID& key) {
  return *PaneSettingOf(Row(key));
}

// The lowest and highest value a rule accepts, for a slider or a spin box.
void RuleBounds(const PropertyRow& row, int* low, int* high) {
  if (row.rule.accepts == Accepts::kAny) {
    *low = 0;
    *high = INT_MAX;
    return;
  }
  const PropertyRange bounds = PropertyBounds(row);
  *low = bounds.low;
  *high = bounds.high;
}

// The value of the row's ranges nearest to value. A range of 0 alone, where
// there are others, means none or the encoder's own choice rather than a
// small number: only a value at or below 0 goes to it.
int32_t NearestTaken(const PropertyRow& row, long long value) {
  long long best = 0, distance = LLONG_MAX;
  for (const PropertyRange& range : row.rule.ranges) {
    if (range.low == 0 && range.high == 0 && row.rule.ranges.size() > 1 && value > 0) continue;
    const long long near = value < range.low ? range.low : value > range.high ? range.high : value;
    if (llabs(near - value) < distance) best = near, distance = llabs(near - value);
  }
  return static_cast<int32_t>(best);
}

const char* Label(const PaneSetting& setting) {
  return obs_module_text(LabelKey(setting).c_str());
}

std::string WithUnit(long long value, const PropertyRow& row) {
  return std::to_string(value) + (row.unit ? std::string(" ") + row.unit : "");
}

// What a list shows for value.
std::string ChoiceText(const PaneSetting& setting, int32_t value) {
  for (const PaneChoice& choice : setting.choices)
    if (choice.listed && choice.value == value)
      return choice.textKey ? obs_module_text(choice.textKey) : choice.stored;
  return std::to_string(value);
}

// The words a list shows, for a refusal: its choices, or the row's words.
std::string ChoicesText(const PaneSetting& setting) {
  std::string text;
  auto add = [&](const char* word) { text += (text.empty() ? "" : ", ") + std::string(word); };
  if (setting.choices.empty()) {
    for (const PropertyWord& word : setting.row->words) add(word.word);
    return text;
  }
  for (const PaneChoice& choice : setting.choices)
    if (choice.listed) add(choice.textKey ? obs_module_text(choice.textKey) : choice.stored);
  return text;
}

// Reads one settings object into a request.
class Reader {
 public:
  Reader(obs_data_t* settings, EncoderRequest* request) : settings(settings), request(request) {}

  void Add(const PropertyRow& row, int32_t value) { request->values.push_back({&row, value}); }

  void Refuse(const std::string& reason) {
    if (request->refusal.empty()) request->refusal = reason;
  }

  // A number within the row's ranges, else the nearest there, said as a warning.
  int32_t Number(const PaneSetting& setting, bool warn = true) {
    const PropertyRow& row = *setting.row;
    const long long asked = obs_data_get_int(settings, setting.key.c_str());
    const int32_t used = NearestTaken(row, asked);
    if (used != asked && warn)
      request->warnings.push_back(std::string(Label(setting)) + " " + WithUnit(asked, row) +
                                  ": Kestrel takes " + (row.accepted ? row.accepted : "") + "; " +
                                  WithUnit(used, row) + " instead");
    return used;
  }

  // A word of the setting's choices, or of the row's words standing for one
  // of them; false, refused, for any other.
  bool Word(const PaneSetting& setting, int32_t* value) {
    const char* word = obs_data_get_string(settings, setting.key.c_str());
    const PropertyRow& row = *setting.row;
    bool known = false;
    int32_t found = 0;
    for (const PaneChoice& choice : setting.choices)
      if (!known && strcasecmp(word, choice.stored) == 0) known = true, found = choice.value;
    for (std::span<const PropertyWord> words : {row.words, row.moreWords})
      for (const PropertyWord& w : words)
        if (!known && strcasecmp(word, w.word) == 0) known = true, found = w.value;
    // A word of the row's own that no choice stands for is one the pane
    // leaves out on purpose (extended, which the encoder codes as Main).
    bool offered = setting.choices.empty();
    for (const PaneChoice& choice : setting.choices) offered = offered || choice.value == found;
    if (known && offered) return *value = found, true;
    Refuse(std::string(Label(setting)) + " \"" + word + "\" is not a choice Kestrel takes (" +
           ChoicesText(setting) + ")");
    return false;
  }

  bool Given(const PaneSetting& setting) const {
    return obs_data_has_user_value(settings, setting.key.c_str());
  }

  obs_data_t* settings;
  EncoderRequest* request;
};

// The display aspect of W:H pixels on a picture of width x height, as the
// library takes it; false when text is not W:H with both terms positive.
bool AspectOfSampleRatio(const char* text, int32_t width, int32_t height, int32_t* aspectWidth,
                         int32_t* aspectHeight) {
  char* end = nullptr;
  const long long w = strtoll(text, &end, 10);
  if (end == text || *end != ':') return false;
  const char* second = end + 1;
  const long long h = strtoll(second, &end, 10);
  if (end == second || *end || w <= 0 || h <= 0 || w > 65535 || h > 65535 || width <= 0 || height <= 0)
    return false;
  long long across = w * width, down = h * height;
  const long long divisor = std::gcd(across, down);
  across /= divisor, down /= divisor;
  if (across > INT32_MAX || down > INT32_MAX) return false;
  *aspectWidth = static_cast<int32_t>(across);
  *aspectHeight = static_cast<int32_t>(down);
  return true;
}

// Common sample aspect ratios (H.264's table of them), for the list.
constexpr const char* kSampleRatios[] = {"1:1",    "12:11", "10:11", "16:11", "40:33", "24:11",
                                         "20:11",  "32:11", "80:33", "18:11", "15:11", "64:33",
                                         "160:99", "4:3",   "3:2",   "2:1"};

constexpr char kAutoWord[] = "auto";

// Adds setting to props, shown as its form asks, with its label and
// tooltip from the locale.
void AddSetting(obs_properties_t* props, const PaneSetting& setting, bool hardwareFound) {
  const PropertyRow& row = *setting.row;
  const char* key = setting.key.c_str();
  const char* label = Label(setting);
  obs_property_t* property = nullptr;
  int low = 0, high = 0;
  RuleBounds(row, &low, &high);
  switch (setting.form) {
    case PaneForm::kHardwareChoice:
      if (!hardwareFound) return;
      [[fallthrough]];
    case PaneForm::kChoices:
      property = obs_properties_add_list(props, key, label, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
      for (const PaneChoice& choice : setting.choices)
        if (choice.listed)
          obs_property_list_add_string(
              property, choice.textKey ? obs_module_text(choice.textKey) : choice.stored, choice.stored);
      break;
    case PaneForm::kLevelOrAuto:
    case PaneForm::kCountOrAuto: {
      property = obs_properties_add_list(props, key, label, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
      obs_property_list_add_int(property, obs_module_text(kAutoTextKey), 0);
      // The value "Auto" stands for: the level's default, the library's own
      // choice, or a count's 0.
      const bool level = setting.form == PaneForm::kLevelOrAuto;
      const int32_t automatic = level ? row.defaultValue : 0;
      for (const PropertyRange& range : row.rule.ranges)
        for (int32_t v = range.low; v <= range.high; ++v)
          if (v != automatic)
            obs_property_list_add_int(property,
                                      (level ? kestrel_client::LevelText(v) : std::to_string(v)).c_str(), v);
      break;
    }
    case PaneForm::kSeconds:
      property = obs_properties_add_int(props, key, label, 0, 20, 1);
      obs_property_int_set_suffix(property, " s");
      break;
    case PaneForm::kAspectOrAuto:
      property = obs_properties_add_list(props, key, label, OBS_COMBO_TYPE_EDITABLE, OBS_COMBO_FORMAT_STRING);
      obs_property_list_add_string(property, kAutoWord, kAutoWord);
      for (const char* ratio : kSampleRatios) obs_property_list_add_string(property, ratio, ratio);
      break;
    case PaneForm::kRow:
      switch (row.kind) {
        case PropertyKind::kWord:
          property = obs_properties_add_list(props, key, label, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
          for (const PropertyWord& word : row.words)
            obs_property_list_add_string(property, word.word, word.word);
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
      // As obs_x264 shows bit rates.
      if (row.kind == PropertyKind::kRate) obs_property_int_set_suffix(property, " Kbps");
      break;
  }
  obs_property_set_long_description(property, obs_module_text(DescriptionKey(setting).c_str()));
}

void SetDefault(obs_data_t* settings, const PaneSetting& setting) {
  const PropertyRow& row = *setting.row;
  const char* key = setting.key.c_str();
  switch (setting.form) {
    case PaneForm::kChoices:
    case PaneForm::kHardwareChoice: {
      // The first listed choice with the row's start value, else the first.
      const PaneChoice* chosen = nullptr;
      for (const PaneChoice& choice : setting.choices)
        if (choice.listed && !chosen && choice.value == HostStartValue(row)) chosen = &choice;
      for (const PaneChoice& choice : setting.choices)
        if (choice.listed && !chosen) chosen = &choice;
      if (chosen) obs_data_set_default_string(settings, key, chosen->stored);
      return;
    }
    case PaneForm::kLevelOrAuto:
    case PaneForm::kCountOrAuto:
      obs_data_set_default_int(settings, key, 0);
      return;
    case PaneForm::kSeconds:
      obs_data_set_default_int(settings, key, kDefaultKeyintSec);
      return;
    case PaneForm::kAspectOrAuto:
      obs_data_set_default_string(settings, key, kAutoWord);
      return;
    case PaneForm::kRow:
      break;
  }
  if (row.kind == PropertyKind::kWord) {
    const char* word = WordOf(row, HostStartValue(row));
    obs_data_set_default_string(settings, key, word ? word : "");
  } else if (row.kind == PropertyKind::kFlag) {
    obs_data_set_default_bool(settings, key, HostStartValue(row) != 0);
  } else {
    obs_data_set_default_int(settings, key, HostStartValue(row));
  }
}

// Shows the rate settings of the chosen rate control: bit rates for CBR
// and VBR, the peak for VBR, the quality and its cap for CRF.
bool RateControlChanged(obs_properties_t* props, obs_property_t*, obs_data_t* settings) {
  const char* mode = obs_data_get_string(settings, kRateControlKey);
  const bool crf = strcasecmp(mode, "CRF") == 0, vbr = strcasecmp(mode, "VBR") == 0;
  obs_property_set_visible(obs_properties_get(props, kBitrateKey), !crf);
  obs_property_set_visible(obs_properties_get(props, kMaxBitrateKey), vbr);
  obs_property_set_visible(obs_properties_get(props, kCrfKey), crf);
  obs_property_set_visible(obs_properties_get(props, kCrfMaxBitrateKey), crf);
  return true;
}

// The rates of settings under the rate control mode, warnings for those in
// use that became others.
std::vector<PropertySetting> ReadRates(Reader& reader, int32_t mode) {
  const bool crf = mode == H264RCModeCRF;
  const PropertyRow &target = Row(H264PropTargetKbps), &maximum = Row(H264PropMaxKbps),
                    &cap = Row(H264PropQualityMaxKbps);
  const int32_t targetValue = reader.Number(Setting(H264PropTargetKbps), !crf);
  int32_t maximumValue = reader.Number(Setting(H264PropMaxKbps), mode == H264RCModeVBR);
  const int32_t capValue = reader.Number(Setting(H264PropQualityMaxKbps), crf);
  if (mode == H264RCModeCBR) {
    // Constant rate has no separate peak: the library's maximum is the target.
    maximumValue = targetValue;
  } else if (maximumValue < targetValue) {
    if (mode == H264RCModeVBR)
      reader.request->warnings.push_back(
          std::string(Label(Setting(H264PropMaxKbps))) + " " + std::to_string(maximumValue) +
          " kbit/s is below the bitrate: " + std::to_string(targetValue) + " kbit/s instead");
    maximumValue = targetValue;
  }
  return {{&maximum, maximumValue}, {&target, targetValue}, {&cap, capValue}};
}

int32_t ReadMode(Reader& reader) {
  int32_t mode = H264RCModeCBR;
  if (!reader.Word(Setting(H264PropRCMode), &mode)) mode = H264RCModeCBR;
  return mode;
}

void ReadLevel(Reader& reader, const PaneSetting& setting) {
  const PropertyRow& row = *setting.row;
  const long long level = obs_data_get_int(reader.settings, setting.key.c_str());
  if (level == 0 || level == row.defaultValue) return;  // the library's own choice
  if (level > INT32_MIN && level < INT32_MAX && PropertyAccepts(row, static_cast<int32_t>(level), 0, false)) {
    reader.Add(row, static_cast<int32_t>(level));
    return;
  }
  reader.Refuse(std::string(Label(setting)) + " " + std::to_string(level) +
                " is no H.264 level Kestrel takes (Auto, or " + (row.accepted ? row.accepted : "") + ")");
}

void ReadAspect(Reader& reader, const PaneSetting& setting, const EncoderContext& context) {
  const char* text = obs_data_get_string(reader.settings, setting.key.c_str());
  if (!*text || strcasecmp(text, kAutoWord) == 0) return;  // square pixels, as the input format sets
  int32_t across = 0, down = 0;
  if (!AspectOfSampleRatio(text, context.width, context.height, &across, &down)) {
    reader.Refuse(std::string(Label(setting)) + " \"" + text +
                  "\" is neither auto nor W:H (such as 1:1 or 4:3)");
    return;
  }
  reader.Add(Row(H264PropAspectWidth), across);
  reader.Add(Row(H264PropAspectHeight), down);
}

// The keyframe interval in seconds as pictures at the frame rate, at most
// the largest GOP the library takes; 0 leaves the library's own.
void ReadKeyint(Reader& reader, const PaneSetting& setting, double framesPerSecond) {
  const PropertyRow& gop = *setting.row;
  long long seconds = obs_data_get_int(reader.settings, setting.key.c_str());
  if (seconds < 0) {
    reader.request->warnings.push_back(std::string(Label(setting)) + " " + std::to_string(seconds) +
                                       " s is less than Kestrel takes: 0 (every " +
                                       std::to_string(gop.defaultValue) + " frames) instead");
    seconds = 0;
  }
  if (seconds == 0) return;
  double pictures = floor(static_cast<double>(seconds) * framesPerSecond + 0.5);
  const int32_t largest = PropertyBounds(gop).high;
  if (pictures > largest) {
    reader.request->warnings.push_back(
        std::string(Label(setting)) + " " + std::to_string(seconds) + " s is " +
        std::to_string(static_cast<long long>(pictures)) +
        " frames, more than Kestrel's longest GOP: " + std::to_string(largest) + " frames instead");
    pictures = largest;
  }
  reader.Add(gop, static_cast<int32_t>(pictures));
}

// B frames and reference frames stay below the GOP size.
void KeepBelowGop(EncoderRequest* request) {
  const PropertyRow& gopRow = Row(H264PropGopSize);
  int32_t gop = gopRow.defaultValue;
  for (const PropertySetting& s : request->values)
    if (s.row == &gopRow) gop = s.value;
  for (PropertySetting& s : request->values) {
    const GopBound bound = s.row->rule.gop;
    if (bound == GopBound::kNone || PropertyAccepts(*s.row, s.value, gop, true) || gop < 1) continue;
    const int32_t below = gop - 1;
    const PaneSetting* setting = PaneSettingOf(*s.row);
    request->warnings.push_back(std::string(setting ? Label(*setting) : s.row->name) + " " +
                                std::to_string(s.value) + " is not fewer than the " + std::to_string(gop) +
                                " frames between keyframes: " + std::to_string(below) + " instead");
    s.value = below;
  }
}

}  // namespace

bool IsMainProperty(const PropertyRow& row) {
  const PaneSetting* setting = PaneSettingOf(row);
  return setting && setting->group == PaneGroup::kMain;
}

void SetEncoderDefaults(obs_data_t* settings) {
  for (const PaneSetting& setting : PaneSettings())
    if (setting.group != PaneGroup::kHidden) SetDefault(settings, setting);
  // obs_x264's defaults where the library's differ.
  obs_data_set_default_string(settings, kRateControlKey, "CBR");
  obs_data_set_default_int(settings, kBitrateKey, kDefaultBitrate);
  obs_data_set_default_int(settings, kMaxBitrateKey, kDefaultMaxBitrate);
  obs_data_set_default_int(settings, kCrfKey, kDefaultCrf);
  obs_data_set_default_string(settings, kSpeedKey, WordOf(Row(H264PropSearchMode), H264SearchModeBalanced));
}

obs_properties_t* MakeEncoderProperties(bool hardwareFound) {
  obs_properties_t* props = obs_properties_create();
  obs_properties_t* advanced = obs_properties_create();
  for (const PaneSetting& setting : PaneSettings()) {
    if (setting.group == PaneGroup::kHidden) continue;
    AddSetting(setting.group == PaneGroup::kMain ? props : advanced, setting, hardwareFound);
  }
  obs_property_set_modified_callback(obs_properties_get(props, kRateControlKey), RateControlChanged);
  obs_properties_add_group(props, kAdvancedGroupKey, obs_module_text("Advanced"), OBS_GROUP_NORMAL, advanced);
  return props;
}

std::vector<PropertySetting> ReadRateSettings(obs_data_t* settings, std::vector<std::string>* warnings) {
  EncoderRequest request;
  Reader reader(settings, &request);
  std::vector<PropertySetting> rates = ReadRates(reader, ReadMode(reader));
  warnings->insert(warnings->end(), request.warnings.begin(), request.warnings.end());
  return rates;
}

std::vector<PropertySetting> ColourSettings(video_colorspace space, video_range_type range) {
  int32_t primaries = H264PrimariesBT709, transfer = H264TransferBT709, matrix = H264MatrixBT709;
  switch (space) {
    case VIDEO_CS_DEFAULT:
    case VIDEO_CS_709:
      break;
    case VIDEO_CS_601:
      primaries = H264PrimariesSMPTE170M, transfer = H264TransferSMPTE170M, matrix = H264MatrixSMPTE170M;
      break;
    case VIDEO_CS_SRGB:
      transfer = H264TransferIEC61966_2_1;
      break;
    case VIDEO_CS_2100_PQ:
      primaries = H264PrimariesBT2020, transfer = H264TransferSMPTE2084, matrix = H264MatrixBT2020NC;
      break;
    case VIDEO_CS_2100_HLG:
      primaries = H264PrimariesBT2020, transfer = H264TransferARIBSTDB67, matrix = H264MatrixBT2020NC;
      break;
  }
  // OBS's default range for the YUV formats it gives an encoder is partial.
  const int32_t coded = range == VIDEO_RANGE_FULL ? H264ColourRangeFull : H264ColourRangeLimited;
  return {{&Row(H264PropColourRange), coded},
          {&Row(H264PropColourPrimaries), primaries},
          {&Row(H264PropTransferCharacteristics), transfer},
          {&Row(H264PropMatrixCoefficients), matrix}};
}

EncoderRequest ReadEncoderSettings(obs_data_t* settings, const EncoderContext& context) {
  EncoderRequest request;
  Reader reader(settings, &request);
  const int32_t mode = ReadMode(reader);
  reader.Add(Row(H264PropRCMode), mode);
  for (const PropertySetting& rate : ReadRates(reader, mode)) reader.Add(*rate.row, rate.value);
  for (const PropertySetting& colour : ColourSettings(context.colourSpace, context.range))
    reader.Add(*colour.row, colour.value);
  for (const PaneSetting& setting : PaneSettings()) {
    const PropertyRow& row = *setting.row;
    if (setting.group == PaneGroup::kHidden || row.kind == PropertyKind::kRate ||
        &row == &Row(H264PropRCMode))
      continue;
    // The advanced settings the user left alone leave the library's own.
    if (setting.group == PaneGroup::kAdvanced && !reader.Given(setting)) continue;
    int32_t value = 0;
    switch (setting.form) {
      case PaneForm::kSeconds:
        ReadKeyint(reader, setting, context.framesPerSecond);
        break;
      case PaneForm::kLevelOrAuto:
        ReadLevel(reader, setting);
        break;
      case PaneForm::kAspectOrAuto:
        ReadAspect(reader, setting, context);
        break;
      case PaneForm::kHardwareChoice:
        if (!reader.Word(setting, &value)) break;
        if (value == row.rule.hardwareOnly && !context.hardwareFound) {
          reader.Refuse(std::string(Label(setting)) + " " + obs_module_text("Hardware.On") +
                        ": no hardware H.264 encoder was found on this machine (choose " +
                        obs_module_text("Hardware.Auto") + " or " + obs_module_text("Hardware.Off") + ")");
          break;
        }
        reader.Add(row, value);
        break;
      case PaneForm::kChoices:
        if (reader.Word(setting, &value)) reader.Add(row, value);
        break;
      case PaneForm::kCountOrAuto:
        reader.Add(row, reader.Number(setting));
        break;
      case PaneForm::kRow:
        if (row.kind == PropertyKind::kWord) {
          if (reader.Word(setting, &value)) reader.Add(row, value);
        } else if (row.kind == PropertyKind::kFlag) {
          reader.Add(row, obs_data_get_bool(settings, setting.key.c_str()) ? 1 : 0);
        } else {
          // The quality is in use under CRF alone.
          const bool inUse = &row != &Row(H264PropQuality) || mode == H264RCModeCRF;
          reader.Add(row, reader.Number(setting, inUse));
        }
        break;
    }
  }
  // zerolatency, as x264's, codes no B-frames unless they were asked for.
  const PaneSetting& bFrames = Setting(H264PropBFrames);
  for (const PropertySetting& s : request.values)
    if (s.row == &Row(H264PropLatency) && s.value == H264LatencyLowest && !reader.Given(bFrames))
      for (PropertySetting& b : request.values)
        if (b.row == bFrames.row) b.value = 0;
  // Baseline has neither B-frames nor fields: the library turns them off,
  // and the log says so.
  const PaneSetting& profile = Setting(H264PropProfile);
  for (const PropertySetting& s : request.values) {
    if (s.row != profile.row || s.value != H264ProfileBaseline) continue;
    for (PropertySetting& other : request.values) {
      const bool frames = other.row == bFrames.row && other.value != 0;
      const bool fields = other.row == &Row(H264PropPicCodingMode) && other.value != H264PicCodingProgressive;
      if (!frames && !fields) continue;
      const PaneSetting& setting = *PaneSettingOf(*other.row);
      request.warnings.push_back(std::string(Label(setting)) + " " +
                                 (frames ? std::to_string(other.value) : ChoiceText(setting, other.value)) +
                                 ": the baseline profile has " +
                                 (frames ? "no B-frames; 0" : "no fields; progressive") + " instead");
      other.value = frames ? 0 : H264PicCodingProgressive;
    }
  }
  // Table order, so that the GOP size is in place before what it bounds.
  std::vector<PropertySetting> ordered;
  for (const PropertyRow& row : kPropertyTable)
    for (const PropertySetting& setting : request.values)
      if (setting.row == &row) ordered.push_back(setting);
  request.values = std::move(ordered);
  KeepBelowGop(&request);
  return request;
}
