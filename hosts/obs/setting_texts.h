// What the settings pane shows of each row and under which keys, without
// OBS: the settings key, the label and the tooltip, and the keys under which
// obs_module_text finds them in the locale. The English texts come from the
// row, so that the build writes them into data/locale/en-US.ini (the main
// labels there are written by hand) and a new row needs no edit of it.
#ifndef KESTREL_HOSTS_OBS_SETTING_TEXTS_H
#define KESTREL_HOSTS_OBS_SETTING_TEXTS_H

#include <string>
#include <vector>

#include "config/property_table.h"

// The main settings' keys, as obs_x264 names them.
constexpr char kRateControlKey[] = "rate_control";
constexpr char kBitrateKey[] = "bitrate";
constexpr char kMaxBitrateKey[] = "max_bitrate";
constexpr char kKeyintKey[] = "keyint_sec";  // the GOP size, in seconds
constexpr char kSpeedKey[] = "speed";
constexpr char kProfileKey[] = "profile";
constexpr char kBFramesKey[] = "bframes";

// One setting of the pane that a row backs.
struct PaneSetting {
  const PropertyRow* row;
  std::string key;  // the settings key
  bool main;        // among the main settings (its label written by hand), else in the advanced group
  // Shown as the row's kind says, with the row's tooltip; false for the
  // rate control's CBR and VBR and the keyframe interval in seconds, which
  // the pane words itself.
  bool asRow;
};

// The main settings under obs_x264's names (where the meaning is the same),
// in the order the pane shows them, then every other settable row, in
// table order, in the advanced group.
const std::vector<PaneSetting>& PaneSettings();
// The setting of row, or null when the pane does not show it.
const PaneSetting* PaneSettingOf(const PropertyRow& row);

// The keys of the locale: "Setting.<key>" for an advanced setting's label,
// "Setting.<key>.Description" for any setting's tooltip.
std::string LabelKey(const PaneSetting& setting);
std::string DescriptionKey(const PaneSetting& setting);

// The English label of an advanced setting (the key's name in words) and
// the tooltip of any (what the row does, and how the pane reads 0).
std::string LabelText(const PaneSetting& setting);
std::string DescriptionText(const PaneSetting& setting);

// The lines of en-US.ini that come from the rows: each advanced label and
// the tooltip of each setting shown as its row, KEY="TEXT".
std::string RowLocaleLines();

#endif  // KESTREL_HOSTS_OBS_SETTING_TEXTS_H
