// The settings pane of the Kestrel encoder in OBS and what it asks of the
// library. The main settings carry obs_x264's names and units where they mean
// the same (rate_control, bitrate, max_bitrate, crf, keyint_sec, profile);
// the rows the pane words itself and every other settable row of the
// property table are in the advanced group (setting_texts.h says which and
// under which keys), their labels and tooltips through obs_module_text.
//
// A value the library does not take is never replaced in silence: a number
// outside what it takes becomes the nearest it takes, with a warning that
// names both; a value no number can stand for (a word it does not know, a
// profile it does not code, hardware where none was found) refuses the
// start with the reason.
#ifndef KESTREL_HOSTS_OBS_ENCODER_SETTINGS_H
#define KESTREL_HOSTS_OBS_ENCODER_SETTINGS_H

#include <media-io/video-io.h>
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
constexpr int kDefaultCrf = 23;           // as obs_x264

using PropertySetting = kestrel_client::Setting;

// What the plug-in knows of the picture it encodes when it reads settings.
struct EncoderContext {
  double framesPerSecond = 30;
  int32_t width = 0;  // for the sample aspect ratio
  int32_t height = 0;
  bool hardwareFound = false;
  video_colorspace colourSpace = VIDEO_CS_DEFAULT;  // OBS's Color Space
  video_range_type range = VIDEO_RANGE_DEFAULT;     // OBS's Color Range
};

// What settings ask of the library.
struct EncoderRequest {
  // In table order (the GOP size before the B frames checked against it).
  // Advanced settings the user left alone are not included, so that the
  // library's own choice (the level) and what the input format sets (the
  // display aspect) stand.
  std::vector<PropertySetting> values;
  // One line for each value that became another, naming both.
  std::vector<std::string> warnings;
  // Not empty: a value no other can stand for; the start is refused with it.
  std::string refusal;
};

// Whether row is one of the main settings rather than the advanced group.
bool IsMainProperty(const PropertyRow& row);

void SetEncoderDefaults(obs_data_t* settings);
// hardwareFound: whether the hardware choice is shown.
obs_properties_t* MakeEncoderProperties(bool hardwareFound);

EncoderRequest ReadEncoderSettings(obs_data_t* settings, const EncoderContext& context);

// Every rate row (the target, the maximum, the cap of CRF), for a change
// while encoding, each within what the library takes as at the start; the
// values that became others go to warnings.
std::vector<PropertySetting> ReadRateSettings(obs_data_t* settings, std::vector<std::string>* warnings);

// The colour description of OBS's colour space and range, as obs_x264
// writes it: range, primaries, transfer and matrix.
std::vector<PropertySetting> ColourSettings(video_colorspace space, video_range_type range);

using kestrel_client::WordOf;

#endif  // KESTREL_HOSTS_OBS_ENCODER_SETTINGS_H
