#include "hosts/gstreamer/element_settings.h"

#include <algorithm>

#include "Kestrel.h"
#include "client/property_text.h"
#include "hosts/gstreamer/colour_caps.h"
#include "hosts/gstreamer/element_properties.h"
#include "hosts/gstreamer/h264_levels.h"

using kestrel_client::Setting;

namespace {

std::string NameOf(const GUID& key) {
  const PropertyRow* row = FindProperty(&key);
  return row ? ElementPropertyName(*row) : "?";
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

bool BaselineWord(const std::string& word) {
  return word == "baseline" || word == "constrained-baseline";
}

int32_t ProfileFor(const std::string& word) {
  return word == "high" ? H264ProfileUnrestricted : word == "main" ? H264ProfileMain : H264ProfileBaseline;
}

// Whether a stream coded at the library's profile is one of the caps' word
// (a subset of it, as downstream_caps counts them).
bool Satisfies(int32_t profile, const std::string& word) {
  switch (profile) {
    case H264ProfileBaseline:
      return true;
    case H264ProfileMain:
      return word == "main" || word == "high";
    default:
      return word == "high";
  }
}

bool ChooseProfile(const SettingsInput& in, ElementSettings* out, SettingRefusal* refusal) {
  const std::vector<std::string>& offered = in.downstream.profiles;
  if (offered.empty()) return true;
  // Field coding needs main or high.
  auto inputTakes = [&](const std::string& word) { return !(in.fields && BaselineWord(word)); };
  const Setting* user = AskedFor(out->asked, H264PropProfile);
  std::string pick;
  if (user) {
    // Downstream's word for the profile itself first, then one it is a
    // subset of.
    for (const bool exact : {true, false})
      for (const std::string& word : offered)
        if (pick.empty() && Satisfies(user->value, word) && inputTakes(word) &&
            (!exact || ProfileFor(word) == user->value))
          pick = word;
    if (pick.empty())
      out->warnings.push_back(NameOf(H264PropProfile) + "=" +
                              kestrel_client::ValueText(*user->row, user->value) +
                              " is not among the profiles downstream takes (" + Joined(offered) + ")");
  }
  if (pick.empty()) {
    for (const std::string& word : offered)
      if (inputTakes(word)) {
        pick = word;
        Put(&out->asked, H264PropProfile, ProfileFor(word));
        break;
      }
  }
  if (pick.empty()) {
    *refusal = {"interlaced input", "downstream takes only " + Joined(offered) + ", which codes no fields",
                "progressive input, or main or high downstream"};
    return false;
  }
  out->profileWord = pick;
  return true;
}

// The decoded picture buffer the stream may need: as many frames as it
// references, never fewer than the speeds choose (3 at the most), and two
// with B frames between anchors.
int32_t DpbFrames(const std::vector<Setting>& asked) {
  const Setting* refs = AskedFor(asked, H264PropRefFrames);
  const Setting* bFrames = AskedFor(asked, H264PropBFrames);
  const int32_t references = refs && refs->value > 0 ? refs->value : 3;
  const PropertyRow* bRow = FindProperty(&H264PropBFrames);
  const int32_t b = bFrames ? bFrames->value : bRow ? bRow->defaultValue : 0;
  return std::max(references, b >= 2 ? 2 : 1);
}

// The level the stream opens with, asked for by the element so that it
// knows it before the first frame is out (a rate asked before then must not
// raise it either): the lowest that holds the stream, or the one asked for
// where it holds. Or the first of downstream's that holds the stream.
bool ChooseLevel(const SettingsInput& in, ElementSettings* out, SettingRefusal* refusal) {
  const std::vector<int>& offered = in.downstream.levels;
  const PropertyRow* levelRow = FindProperty(&H264PropLevel);
  const Setting* profile = AskedFor(out->asked, H264PropProfile);
  const Setting* mode = AskedFor(out->asked, H264PropRCMode);
  const PropertyRow* modeRow = FindProperty(&H264PropRCMode);
  const RatesInForce rates = RatesOf(out->asked, in.format, in.rateNum, in.rateDen,
                                     mode      ? mode->value
                                     : modeRow ? modeRow->defaultValue
                                               : H264RCModeVBR);
  LevelDemand picture{in.format.width,
                      in.format.height,
                      in.fields,
                      in.rateNum > 0 ? double(in.rateNum) / double(in.rateDen) : in.format.frameRate / 100.0,
                      0,
                      DpbFrames(out->asked),
                      !profile || profile->value == H264ProfileUnrestricted};
  LevelDemand stream = picture;
  stream.peakKbps = rates.Peak();
  if (offered.empty()) {
    const Setting* user = AskedFor(out->asked, H264PropLevel);
    // One the library refuses is for it to refuse; one too low for the
    // stream the library raises, as the element does here.
    if (user && levelRow && !PropertyAccepts(*levelRow, user->value, INT32_MAX, true)) return true;
    int level = user && user->value != H264Level52 ? user->value : 0;
    if (!level || !LevelHolds(level, stream)) level = LowestLevel(stream);
    // 5.2 and above: the library's own choice, which holds any rate.
    if (level && level < H264Level52) {
      Put(&out->asked, H264PropLevel, level);
      out->levelAsked = level;
    }
    return true;
  }
  // Levels the library can be asked for: 5.2 means "the encoder's choice"
  // to it, and it has no 1b or 6.
  std::vector<int> askable;
  std::vector<std::string> names;
  for (int level : offered) {
    names.push_back(kestrel_client::LevelText(level));
    if (levelRow && level != H264Level52 && PropertyAccepts(*levelRow, level, INT32_MAX, true))
      askable.push_back(level);
  }
  int pick = 0;
  if (const Setting* user = AskedFor(out->asked, H264PropLevel); user && user->value != H264Level52) {
    if (std::find(askable.begin(), askable.end(), user->value) != askable.end() &&
        LevelHolds(user->value, picture))
      pick = user->value;
    else
      out->warnings.push_back(NameOf(H264PropLevel) + "=" + kestrel_client::LevelText(user->value) +
                              " is not among the levels downstream takes (" + Joined(names) + ")");
  }
  for (int level : askable)
    if (!pick && LevelHolds(level, stream)) pick = level;
  for (int level : askable)
    if (!pick && LevelHolds(level, picture)) pick = level;
  if (!pick) {
    const int lowest = LowestLevel(picture);
    const std::string picked = std::to_string(in.format.width) + "x" + std::to_string(in.format.height) +
                               (in.fields ? " in fields" : "") + " at " +
                               std::to_string(in.format.frameRate / 100) + " fps";
    *refusal = {"the levels downstream takes (" + Joined(names) + ")",
                askable.empty() ? "the library cannot be asked for any of them (it takes 1.0 to 5.1)"
                : lowest        ? picked + " needs level " + kestrel_client::LevelText(lowest)
                                : picked + " needs more than any level",
                lowest ? "level " + kestrel_client::LevelText(lowest) + " or higher downstream"
                       : "a smaller picture"};
    return false;
  }
  Put(&out->asked, H264PropLevel, pick);
  out->levelAsked = pick;
  std::string said;
  if (HoldRates(LevelMaxKbps(pick, picture.high), rates, &out->asked, &said))
    out->warnings.push_back(said + ", the most of level " + kestrel_client::LevelText(pick) +
                            ", which downstream asks for");
  return true;
}

}  // namespace

const Setting* AskedFor(const std::vector<Setting>& asked, const GUID& key) {
  const PropertyRow* row = FindProperty(&key);
  for (const Setting& setting : asked)
    if (setting.row == row) return &setting;
  return nullptr;
}

void Put(std::vector<Setting>* asked, const GUID& key, int32_t value) {
  const PropertyRow* row = FindProperty(&key);
  if (!row) return;
  for (Setting& setting : *asked)
    if (setting.row == row) return void(setting.value = value);
  asked->push_back({row, value});
}

int64_t RatesInForce::Peak() const {
  return mode == H264RCModeCBR ? target : mode == H264RCModeCRF ? cap : std::max(target, maximum);
}

RatesInForce RatesOf(const std::vector<Setting>& asked, const FrameFormat& format, int64_t rateNum,
                     int64_t rateDen, int32_t mode) {
  RatesInForce rates;
  const Setting* modeAsked = AskedFor(asked, H264PropRCMode);
  rates.mode = modeAsked ? modeAsked->value : mode;
  const int64_t num = rateNum > 0 ? rateNum : format.frameRate, den = rateNum > 0 ? rateDen : 100;
  const Setting* target = AskedFor(asked, H264PropTargetKbps);
  const Setting* maximum = AskedFor(asked, H264PropMaxKbps);
  const Setting* cap = AskedFor(asked, H264PropQualityMaxKbps);
  // As the session makes the defaults: the target from the picture, no
  // higher than a maximum asked; the maximum from the target.
  if (target) {
    rates.target = target->value;
  } else if (const PropertyRow* row = FindProperty(&H264PropTargetKbps)) {
    rates.target = HostDefaultValue(*row, format.width, format.height, num, den, 0);
    if (maximum && maximum->value < rates.target) rates.target = maximum->value;
  }
  if (maximum)
    rates.maximum = maximum->value;
  else if (const PropertyRow* row = FindProperty(&H264PropMaxKbps))
    rates.maximum = HostDefaultValue(*row, 0, 0, 0, 1, rates.target);
  rates.maximum = std::max(rates.maximum, rates.target);
  rates.cap = cap ? cap->value : 0;
  return rates;
}

bool HoldRates(int64_t limitKbps, const RatesInForce& rates, std::vector<Setting>* asked, std::string* said) {
  if (limitKbps <= 0 || rates.Peak() <= limitKbps) return false;
  const int32_t limit = static_cast<int32_t>(std::min<int64_t>(limitKbps, INT32_MAX));
  const GUID& key = rates.mode == H264RCModeCBR   ? H264PropTargetKbps
                    : rates.mode == H264RCModeCRF ? H264PropQualityMaxKbps
                                                  : H264PropMaxKbps;
  *said = NameOf(key) + " " + std::to_string(rates.Peak()) + " kbit/s is held at " + std::to_string(limit) +
          " kbit/s";
  Put(asked, key, limit);
  if (rates.mode == H264RCModeVBR && rates.target > limit) Put(asked, H264PropTargetKbps, limit);
  return true;
}

bool MakeElementSettings(const SettingsInput& in, ElementSettings* out, SettingRefusal* refusal) {
  *out = ElementSettings{};
  const std::vector<ElementProperty>& all = ElementProperties();
  for (size_t i = 0; i < all.size() && i < in.values.size(); ++i) {
    if (!in.given[i] || (all[i].automatic && in.values[i] == 0)) continue;
    const int32_t value = LibraryValue(all[i], in.values[i]);
    // The library takes it, and codes main.
    if (all[i].row == FindProperty(&H264PropProfile) && value == H264ProfileExtended) {
      *refusal = {all[i].name + "=extended", "the encoder has no extended profile",
                  "baseline, main or high (unrestricted codes High)"};
      return false;
    }
    out->asked.push_back({all[i].row, value});
  }
  // The caps' interlacing overrides the property.
  if (in.fields)
    Put(&out->asked, H264PropPicCodingMode,
        in.fieldOrder == GST_VIDEO_FIELD_ORDER_BOTTOM_FIELD_FIRST ? H264PicCodingFieldBFF
                                                                  : H264PicCodingFieldTFF);
  // The caps' colour description, where the properties give none.
  std::string lost;
  for (const ColourPart& part : ColourPartsOf(in.colorimetry)) {
    if (AskedFor(out->asked, *part.key)) continue;
    Put(&out->asked, *part.key, part.code);
    if (!part.lost.empty()) lost += (lost.empty() ? "" : ", ") + part.lost;
  }
  if (!lost.empty())
    out->warnings.push_back("the stream has no code for the input's " + lost + ": it says unspecified there");
  if (!AddX264encSettings(in.x264enc, &out->asked, refusal)) return false;
  return ChooseProfile(in, out, refusal) && ChooseLevel(in, out, refusal);
}
