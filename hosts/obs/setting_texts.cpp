#include "hosts/obs/setting_texts.h"

#include "client/property_text.h"

namespace {

// The main settings, by the key of the row behind each; the pane shows
// them in this order.
const struct {
  const GUID* key;
  const char* name;
  bool asRow;
} kMain[] = {
    {&H264PropRCMode, kRateControlKey, false}, {&H264PropTargetKbps, kBitrateKey, true},
    {&H264PropMaxKbps, kMaxBitrateKey, true},  {&H264PropGopSize, kKeyintKey, false},
    {&H264PropSearchMode, kSpeedKey, true},    {&H264PropProfile, kProfileKey, true},
    {&H264PropBFrames, kBFramesKey, true},
};

// What OBS shows for a ratio term left at 0: the input format sets the
// display aspect from the picture size, which a table default would override.
constexpr char kRatioFromPicture[] = "; 0: from the picture size";

}  // namespace

const std::vector<PaneSetting>& PaneSettings() {
  static const std::vector<PaneSetting> settings = [] {
    std::vector<PaneSetting> made;
    for (const auto& main : kMain)
      if (const PropertyRow* row = FindProperty(main.key)) made.push_back({row, main.name, true, main.asRow});
    for (const PropertyRow& row : kPropertyTable) {
      bool main = false;
      for (const PaneSetting& m : made) main = main || m.row == &row;
      if (row.settable && !main) made.push_back({&row, kestrel_client::SettingName(row, '_'), false, true});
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

std::string LabelKey(const PaneSetting& setting) {
  return "Setting." + setting.key;
}

std::string DescriptionKey(const PaneSetting& setting) {
  return "Setting." + setting.key + ".Description";
}

std::string LabelText(const PaneSetting& setting) {
  return kestrel_client::KeyNameInWords(*setting.row);
}

std::string DescriptionText(const PaneSetting& setting) {
  const PropertyRow& row = *setting.row;
  std::string help = row.help;
  if (row.kind == PropertyKind::kRatio) help += kRatioFromPicture;
  if (row.hostDefault == HostDefault::kBySpeed) help += std::string("; default ") + row.defaultText;
  return help;
}

std::string RowLocaleLines() {
  std::string lines;
  for (const PaneSetting& setting : PaneSettings()) {
    if (!setting.main) lines += LabelKey(setting) + "=\"" + LabelText(setting) + "\"\n";
    if (setting.asRow) lines += DescriptionKey(setting) + "=\"" + DescriptionText(setting) + "\"\n";
  }
  return lines;
}
