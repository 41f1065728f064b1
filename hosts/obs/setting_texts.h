// What the settings pane shows of each row and under which keys, without
// OBS: the settings key, where it sits, the choices of a list, and the keys
// under which obs_module_text finds each label, tooltip and choice in the
// locale. The pane speaks OBS's words: the settings that obs_x264 has carry
// its keys, and the rows the pane words itself have their texts written by
// hand in data/locale/en-US.ini. Any other settable row appears in the
// advanced group by itself, its label and tooltip made from the row, which
// the build writes into the same file, so a new row needs no edit here.
#ifndef KESTREL_HOSTS_OBS_SETTING_TEXTS_H
#define KESTREL_HOSTS_OBS_SETTING_TEXTS_H

#include <stdint.h>

#include <span>
#include <string>
#include <vector>

#include "config/property_table.h"

// The main settings' keys, as obs_x264 names them.
constexpr char kRateControlKey[] = "rate_control";
constexpr char kBitrateKey[] = "bitrate";
constexpr char kMaxBitrateKey[] = "max_bitrate";
constexpr char kCrfKey[] = "crf";
constexpr char kKeyintKey[] = "keyint_sec";  // the GOP size, in seconds
constexpr char kSpeedKey[] = "speed";
constexpr char kTuneKey[] = "tune";
constexpr char kProfileKey[] = "profile";
constexpr char kBFramesKey[] = "bframes";
// Kestrel's own: the cap of CRF (the row's option), the sample aspect ratio
// ("auto" or W:H, for the two terms of the display aspect).
constexpr char kCrfMaxBitrateKey[] = "crf-maxrate";
constexpr char kAspectKey[] = "sar";

enum class PaneGroup {
  kMain,      // among obs_x264's settings
  kAdvanced,  // in the advanced group
  kHidden,    // not shown: OBS's own settings give the value, or it means nothing here
};

// How the pane shows and reads a setting.
enum class PaneForm {
  kRow,             // as the row's kind says
  kChoices,         // a list of the choices below, stored as words
  kLevelOrAuto,     // "Auto" (stored as 0, the library's own choice), then the levels the row takes
  kCountOrAuto,     // "Auto" (0, the encoder's choice), then the other counts the row takes: a list,
                    // since OBS shows no tooltip for a number
  kSeconds,         // the GOP size as seconds of the frame rate; 0: the library's own
  kAspectOrAuto,    // "auto" (square pixels) or W:H, an editable list
  kHardwareChoice,  // kChoices, shown only where a hardware encoder was found
};

// One choice of a list the pane words itself: the word the settings store,
// the locale key of what the list shows (null: the word as it is), the
// row's value it stands for, and whether the list shows it (the others are
// words taken from profiles and scripts).
struct PaneChoice {
  const char* stored;
  const char* textKey;
  int32_t value;
  bool listed;
};

// What the tune (None) gives, the delay the library holds without one,
// chosen by what OBS users judge an encoder by first: its CPU time beside
// obs_x264's (bench/obs/side_by_side.py --scenario tunes). Of the layouts
// that code the stream (None) asks for, with B frames and look-ahead, the
// library's own spent the least: throughput's frame threads spent more in 9
// of 10 cases (docs/PERFORMANCE.md, "OBS Studio: the tune").
constexpr int32_t kLatencyWithoutTune = H264LatencyDefault;

// One setting of the pane that a row backs.
struct PaneSetting {
  const PropertyRow* row;
  std::string key;  // the settings key
  PaneGroup group;
  PaneForm form;
  std::span<const PaneChoice> choices;  // kChoices and kHardwareChoice
  // Label and tooltip written by hand in en-US.ini under these keys; empty:
  // made from the row ("Setting.<key>", "Setting.<key>.Description").
  std::string labelKey;
  std::string tooltipKey;
};

// The main settings in the order the pane shows them, then the advanced
// ones, then the hidden ones, and every other settable row in table order
// in the advanced group. A row appears once.
const std::vector<PaneSetting>& PaneSettings();
// The setting of row, or null when the pane does not know it.
const PaneSetting* PaneSettingOf(const PropertyRow& row);
// The setting of the settings key, or null.
const PaneSetting* PaneSettingByKey(const std::string& key);

// Where obs_module_text finds a setting's label and tooltip.
std::string LabelKey(const PaneSetting& setting);
std::string DescriptionKey(const PaneSetting& setting);
// The locale key of what the lists of a level or a count show for the
// library's own choice.
constexpr char kAutoTextKey[] = "Auto";

// The English label of a setting made from its row (the key's name in
// words) and its tooltip (what the row does, wrapped for a tooltip).
std::string LabelText(const PaneSetting& setting);
std::string DescriptionText(const PaneSetting& setting);

// text broken into lines of at most width characters where it has spaces,
// written as OBS's locale files write a line break ("\n", two characters).
std::string WrapForTooltip(const std::string& text, size_t width = 64);

// The lines of en-US.ini that come from the rows: the label and tooltip of
// each setting made from its row, and the keyframe interval's label, which
// says the library's own GOP size; KEY="TEXT".
std::string RowLocaleLines();

#endif  // KESTREL_HOSTS_OBS_SETTING_TEXTS_H
