// The settings pane of the Kestrel encoder in OBS and what it asks of the
// library. The main settings carry obs_x264's names and units where they mean
// the same (rate_control, bitrate, max_bitrate, keyint_sec, profile); every
// other settable row of the property table appears in the advanced
// group by itself, shown and read according to its kind, its label and
// tooltip through obs_module_text (setting_texts.h says under which keys).
#ifndef KESTREL_HOSTS_OBS_ENCODER_SETTINGS_H
#define KESTREL_HOSTS_OBS_ENCODER_SETTINGS_H

#include <obs-module.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "client/host_session.h"
#include "client/property_text.h"
#include "config/property_table.h"
#include "hosts/obs/setting_texts.h"

constexpr char kAdvancedGroupKey[] = "advanced";

constexpr int kDefaultBitrate = 2500;     // kbit/s, as obs_x264
constexpr int kDefaultMaxBitrate = 3000;  // kbit/s
constexpr int kDefaultKeyintSec = 2;      // 0: the library's own GOP size

using PropertySetting = kestrel_client::Setting;

// Whether row is one of the main settings rather than the advanced group.
bool IsMainProperty(const PropertyRow& row);

void SetEncoderDefaults(obs_data_t* settings);
obs_properties_t* MakeEncoderProperties();

// The values settings ask for, in table order (the GOP size before the B
// frames checked against it). The keyframe interval in seconds becomes
// pictures at framesPerSecond, at most the largest GOP the library takes.
// Advanced settings the user left alone are not included, so that what the
// input format sets (the display aspect) stands. Problems go to notes.
std::vector<PropertySetting> ReadEncoderSettings(obs_data_t* settings, double framesPerSecond,
                                                 std::vector<std::string>* notes);

// The bit rates alone, for a change while encoding.
std::vector<PropertySetting> ReadBitrateSettings(obs_data_t* settings);

using kestrel_client::WordOf;

#endif  // KESTREL_HOSTS_OBS_ENCODER_SETTINGS_H
