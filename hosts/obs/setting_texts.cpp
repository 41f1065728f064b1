#include "hosts/obs/setting_texts.h"

#include <ctype.h>

#include "client/property_text.h"

namespace {

constexpr PaneChoice kRateControlChoices[] = {
    {"CBR", nullptr, H264RCModeCBR, true},
    {"VBR", nullptr, H264RCModeVBR, true},
    {"CRF", nullptr, H264RCModeCRF, true},
};

// obs_x264's list; the unrestricted profile codes High. Extended is not
// among them: the encoder codes it as Main.
constexpr PaneChoice kProfileChoices[] = {
    {"baseline", nullptr, H264ProfileBaseline, true},
    {"main", nullptr, H264ProfileMain, true},
    {"high", nullptr, H264ProfileUnrestricted, true},
};

// obs_x264's tune words that the library honours: none, and zerolatency,
// its lowest delay. The library's own words are taken too, for a profile
// or a script that asks for one of them by name.
constexpr PaneChoice kTuneChoices[] = {
    {"", "Tune.None", kLatencyWithoutTune, true},          {"zerolatency", nullptr, H264LatencyLowest, true},
    {"default", nullptr, H264LatencyDefault, false},       {"lowest", nullptr, H264LatencyLowest, false},
    {"throughput", nullptr, H264LatencyThroughput, false},
};

// OBS's own words for the field order.
constexpr PaneChoice kInterlacedChoices[] = {
    {"progressive", "Interlaced.No", H264PicCodingProgressive, true},
    {"tff", "Interlaced.TopFieldFirst", H264PicCodingFieldTFF, true},
    {"bff", "Interlaced.BottomFieldFirst", H264PicCodingFieldBFF, true},
};

constexpr PaneChoice kHardwareChoices[] = {
    {"auto", "Hardware.Auto", H264ImplementAuto, true},
    {"hardware", "Hardware.On", H264ImplementHardware, true},
    {"software", "Hardware.Off", H264ImplementSoftware, true},
};

// The settings the pane words itself, in the order it shows them.
const struct {
  const GUID* key;
  const char* name;  // the settings key; null: the row's setting name
  PaneGroup group;
  PaneForm form;
  std::span<const PaneChoice> choices;
  const char* labelKey;  // and its tooltip under labelKey.Description; null: none
} kWorded[] = {
    {&H264PropRCMode, kRateControlKey, PaneGroup::kMain, PaneForm::kChoices, kRateControlChoices,
     "RateControl"},
    {&H264PropTargetKbps, kBitrateKey, PaneGroup::kMain, PaneForm::kRow, {}, "Bitrate"},
    {&H264PropMaxKbps, kMaxBitrateKey, PaneGroup::kMain, PaneForm::kRow, {}, "MaxBitrate"},
    {&H264PropQuality, kCrfKey, PaneGroup::kMain, PaneForm::kRow, {}, "CRF"},
    {&H264PropQualityMaxKbps, kCrfMaxBitrateKey, PaneGroup::kMain, PaneForm::kRow, {}, "CRFMaxBitrate"},
    {&H264PropGopSize, kKeyintKey, PaneGroup::kMain, PaneForm::kSeconds, {}, "KeyframeIntervalSec"},
    {&H264PropSearchMode, kSpeedKey, PaneGroup::kMain, PaneForm::kRow, {}, "Speed"},
    {&H264PropLatency, kTuneKey, PaneGroup::kMain, PaneForm::kChoices, kTuneChoices, "Tune"},
    {&H264PropProfile, kProfileKey, PaneGroup::kMain, PaneForm::kChoices, kProfileChoices, "Profile"},
    {&H264PropBFrames, kBFramesKey, PaneGroup::kMain, PaneForm::kRow, {}, "BFrames"},
    {&H264PropLevel, nullptr, PaneGroup::kAdvanced, PaneForm::kLevelOrAuto, {}, "Level"},
    {&H264PropRefFrames, nullptr, PaneGroup::kAdvanced, PaneForm::kCountOrAuto, {}, "RefFrames"},
    {&H264PropPicCodingMode, nullptr, PaneGroup::kAdvanced, PaneForm::kChoices, kInterlacedChoices,
     "Interlaced"},
    {&H264PropAspectWidth,
     kAspectKey,
     PaneGroup::kAdvanced,
     PaneForm::kAspectOrAuto,
     {},
     "SampleAspectRatio"},
    {&H264PropImplement, nullptr, PaneGroup::kAdvanced, PaneForm::kHardwareChoice, kHardwareChoices,
     "Hardware"},
    // The sample aspect ratio gives both terms.
    {&H264PropAspectHeight, nullptr, PaneGroup::kHidden, PaneForm::kRow, {}, nullptr},
    // Frame memory means Direct3D 9, which Linux has not.
    {&H264PropIOPattern, nullptr, PaneGroup::kHidden, PaneForm::kRow, {}, nullptr},
    // The colour description follows OBS's Color Space and Color Range
    // (Settings, Advanced, Video).
    {&H264PropColourRange, nullptr, PaneGroup::kHidden, PaneForm::kRow, {}, nullptr},
    {&H264PropColourPrimaries, nullptr, PaneGroup::kHidden, PaneForm::kRow, {}, nullptr},
    {&H264PropTransferCharacteristics, nullptr, PaneGroup::kHidden, PaneForm::kRow, {}, nullptr},
    {&H264PropMatrixCoefficients, nullptr, PaneGroup::kHidden, PaneForm::kRow, {}, nullptr},
};

}  // namespace

const std::vector<PaneSetting>& PaneSettings() {
  static const std::vector<PaneSetting> settings = [] {
    std::vector<PaneSetting> made;
    for (const auto& worded : kWorded) {
      const PropertyRow* row = FindProperty(worded.key);
      if (!row) continue;
      const std::string label = worded.labelKey ? worded.labelKey : "";
      made.push_back({row, worded.name ? worded.name : kestrel_client::SettingName(*row, '_'), worded.group,
                      worded.form, worded.choices, label, label.empty() ? "" : label + ".Description"});
    }
    for (const PropertyRow& row : kPropertyTable) {
      bool known = false;
      for (const PaneSetting& m : made) known = known || m.row == &row;
      if (row.settable && !known)
        made.push_back(
            {&row, kestrel_client::SettingName(row, '_'), PaneGroup::kAdvanced, PaneForm::kRow, {}, "", ""});
    }
    return made;
  }();
  return settings;
}

const PaneSetting* PaneSettingOf(const PropertyRow& row) {
  for (const PaneSetting& setting : PaneSettings())
    if (setting.row == &row) return &setting;
  return nullptr;
}

const PaneSetting* PaneSettingByKey(const std::string& key) {
  for (const PaneSetting& setting : PaneSettings())
    if (setting.group != PaneGroup::kHidden && setting.key == key) return &setting;
  return nullptr;
}

std::string LabelKey(const PaneSetting& setting) {
  return setting.labelKey.empty() ? "Setting." + setting.key : setting.labelKey;
}

std::string DescriptionKey(const PaneSetting& setting) {
  return setting.tooltipKey.empty() ? "Setting." + setting.key + ".Description" : setting.tooltipKey;
}

std::string LabelText(const PaneSetting& setting) {
  return kestrel_client::KeyNameInWords(*setting.row);
}

std::string DescriptionText(const PaneSetting& setting) {
  const PropertyRow& row = *setting.row;
  std::string help = row.help;
  if (!help.empty()) help[0] = static_cast<char>(toupper(static_cast<unsigned char>(help[0])));
  if (row.hostDefault == HostDefault::kBySpeed) help += std::string("; default ") + row.defaultText;
  return WrapForTooltip(help);
}

std::string WrapForTooltip(const std::string& text, size_t width) {
  std::string out, line;
  size_t at = 0;
  while (at < text.size()) {
    size_t space = text.find(' ', at);
    if (space == std::string::npos) space = text.size();
    const std::string word = text.substr(at, space - at);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    at = space + 1;
  }
  return out + line;
}

std::string RowLocaleLines() {
  std::string lines;
  for (const PaneSetting& setting : PaneSettings()) {
    if (setting.group == PaneGroup::kHidden || !setting.labelKey.empty()) continue;
    lines += LabelKey(setting) + "=\"" + LabelText(setting) + "\"\n";
    lines += DescriptionKey(setting) + "=\"" + DescriptionText(setting) + "\"\n";
  }
  // Without an interval the library keeps its own GOP size, which is not
  // x264's automatic one: the label says how long it is.
  const PropertyRow* gop = FindProperty(&H264PropGopSize);
  if (gop)
    lines += "KeyframeIntervalSec=\"Keyframe Interval (0=every " + std::to_string(gop->defaultValue) +
             " frames)\"\n";
  return lines;
}
