// The values the element asks of the library when it starts (or takes a new
// format): the properties given, what the input caps say (interlacing,
// colour), x264enc's properties, and the profile and level downstream
// takes, with the rates held within that level. What cannot be honoured is
// a refusal that names it; what is honoured otherwise than asked, a warning.
#ifndef KESTREL_HOSTS_GSTREAMER_ELEMENT_SETTINGS_H
#define KESTREL_HOSTS_GSTREAMER_ELEMENT_SETTINGS_H

#include <gst/video/video.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "client/host_session.h"
#include "hosts/gstreamer/downstream_caps.h"
#include "hosts/gstreamer/x264enc_properties.h"

// What the settings are made from.
struct SettingsInput {
  // The element's properties, in ElementProperties() order: each value as
  // the element holds it, and whether it was set.
  std::vector<int32_t> values;
  std::vector<bool> given;
  X264encValues x264enc;
  FrameFormat format{};
  int64_t rateNum = 0, rateDen = 1;  // the exact frame rate; 0: variable
  bool fields = false;
  GstVideoFieldOrder fieldOrder = GST_VIDEO_FIELD_ORDER_UNKNOWN;
  GstVideoColorimetry colorimetry{};
  Downstream downstream;
};

struct ElementSettings {
  std::vector<kestrel_client::Setting> asked;
  // The word of downstream's profile the stream is to carry in the caps
  // (a constrained baseline stream for "baseline"); empty: the stream's own.
  std::string profileWord;
  int levelAsked = 0;  // the level the stream opens with; 0: the library's choice (5.2 and above)
  std::vector<std::string> warnings;
};

// False with *refusal when a value cannot be honoured.
bool MakeElementSettings(const SettingsInput& in, ElementSettings* out, SettingRefusal* refusal);

// The rates a list of values puts in force, worked out as the library and
// the session will have them: those asked, the host defaults of the rest.
struct RatesInForce {
  int32_t mode = 0;  // H264RCMode
  int32_t target = 0;
  int32_t maximum = 0;
  int32_t cap = 0;  // of a constant quality; 0: none
  // What the level must hold: the target of CBR, the maximum of VBR, the
  // cap of a constant quality.
  int64_t Peak() const;
};
RatesInForce RatesOf(const std::vector<kestrel_client::Setting>& asked, const FrameFormat& format,
                     int64_t rateNum, int64_t rateDen, int32_t mode);

// Keeps the rates within `limitKbps` (a level's most) by asking lower ones
// in `asked`; false when they were within it already. *said gets the
// warning's words: the rate asked and the one held.
bool HoldRates(int64_t limitKbps, const RatesInForce& rates, std::vector<kestrel_client::Setting>* asked,
               std::string* said);

// The value asked for a row in a list, or null.
const kestrel_client::Setting* AskedFor(const std::vector<kestrel_client::Setting>& asked, const GUID& key);
// Puts row = value into the list, in place of what it asked before.
void Put(std::vector<kestrel_client::Setting>* asked, const GUID& key, int32_t value);

#endif  // KESTREL_HOSTS_GSTREAMER_ELEMENT_SETTINGS_H
