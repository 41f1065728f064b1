/*
 * Offers tune, pass and quantizer as x264enc spells them and translates them into the library's
 * own settings. Setting a property only stores it in X264encValues; AddX264encSettings later turns
 * the stored values into rows of the asked list, or refuses them with a reason. That list must
 * already hold what the user set through the element's own properties, because conflicts and
 * defaults are judged against it.
 */
#include "hosts/gstreamer/x264enc_properties.h"

#include <gst/gst.h>

#include <algorithm>

#include "Kestrel.h"
#include "client/property_text.h"

namespace {

// Offsets from firstId, and the index that the set and get functions expect: the class must keep
// three consecutive ids free from firstId on.
enum { kTuneIndex, kPassIndex, kQuantizerIndex };

GType TuneType() {
  static const GFlagsValue kValues[] = {
      {kTuneStillImage, "Still image", "stillimage"},
      {kTuneFastDecode, "Fast decode", "fastdecode"},
      {kTuneZeroLatency, "Zero latency", "zerolatency"},
      {0, nullptr, nullptr},
  };
  // A type name can be registered only once per process; the static local does it on the first
  // call, even with several threads. The type keeps pointing to kValues, which is therefore static
  // too.
  static const GType type = g_flags_register_static("GstKestrelTune", kValues);
  return type;
}

GType PassType() {
  static const GEnumValue kValues[] = {
      {kPassCbr, "Constant Bitrate Encoding", "cbr"},
      {kPassQuant, "Constant Quantizer", "quant"},
      {kPassQual, "Constant Quality", "qual"},
      {kPass1, "VBR Encoding - Pass 1", "pass1"},
      {kPass2, "VBR Encoding - Pass 2", "pass2"},
      {kPass3, "VBR Encoding - Pass 3", "pass3"},
      {0, nullptr, nullptr},
  };
  static const GType type = g_enum_register_static("GstKestrelPass", kValues);
  return type;
}

const char* PassWord(gint pass) {
  GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(PassType()));
  const GEnumValue* value = g_enum_get_value(klass, pass);
  g_type_class_unref(klass);
  // The nick is a literal in PassType's table, so it stays valid after the class is released. A
  // number outside the enum gives "?".
  return value ? value->value_nick : "?";
}

// Puts row = value into asked, unless the user asked the row for another
// value through its own property: false then, with the refusal.
bool Ask(std::vector<kestrel_client::Setting>* asked, const GUID& key, int32_t value, const std::string& what,
         SettingRefusal* refusal) {
  const PropertyRow* row = FindProperty(&key);
  // A key without a row adds nothing and counts as agreed.
  if (!row) return true;
  for (const kestrel_client::Setting& setting : *asked) {
    if (setting.row != row) continue;
    // The same value from both sides is no conflict: pass=cbr beside rate-control=cbr passes and
    // adds no second row.
    if (setting.value == value) return true;
    const std::string name = row->elementName ? row->elementName : kestrel_client::SettingName(*row, '-');
    *refusal = {what,
                "it asks for " + name + "=" + kestrel_client::ValueText(*row, value) + ", and " + name + "=" +
                    kestrel_client::ValueText(*row, setting.value) + " was set",
                "one of the two, or both alike"};
    return false;
  }
  asked->push_back({row, value});
  return true;
}

}  // namespace

void InstallX264encProperties(GObjectClass* klass, guint firstId) {
  // G_PARAM_STATIC_STRINGS makes GObject keep the pointers instead of copying, so names and
  // descriptions must be literals. GST_PARAM_MUTABLE_READY tells applications to change these in
  // READY or below.
  const GParamFlags ready =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      klass, firstId + kTuneIndex,
      g_param_spec_flags(
          "tune", "Content tuning preset",
          "x264enc's tune: zerolatency gives each frame out as soon as it is coded (latency=lowest, and "
          "no B frames unless bframes is set); without it the encoder codes for throughput "
          "(latency=throughput), as x264enc does. "
          "stillimage and fastdecode are refused: the library has no switch for x264's "
          "psychovisual settings, CABAC or the deblocking filter",
          TuneType(), 0, ready));
  g_object_class_install_property(
      klass, firstId + kPassIndex,
      g_param_spec_enum(
          "pass", "Encoding pass/type",
          "x264enc's rate control: cbr is rate-control=cbr, qual the constant quality "
          "(rate-control=crf, quantizer its rate factor); quant and the passes are refused: the "
          "library codes no constant quantizer and in one pass. Unset, rate-control decides",
          PassType(), kPassCbr, ready));
  // The spec lets through the whole range of guint; AddX264encSettings checks the number against
  // the quality row, so a bad one gets a refusal that names what is accepted.
  g_object_class_install_property(
      klass, firstId + kQuantizerIndex,
      g_param_spec_uint(
          "quantizer", "Constant Quantizer",
          "x264enc's quantizer: the rate factor of pass=qual (the quality property), 1 to 51, lower "
          "is better and larger",
          0, G_MAXUINT, 21, ready));
}

void SetX264encProperty(X264encValues* values, guint index, const GValue* value) {
  switch (index) {
    case kTuneIndex:
      values->tune = g_value_get_flags(value);
      break;
    case kPassIndex:
      values->pass = g_value_get_enum(value);
      // The default of pass is also cbr, so the value alone can't tell whether the user chose it.
      // Only a given pass may touch the rate control.
      values->passGiven = true;
      break;
    case kQuantizerIndex:
      values->quantizer = g_value_get_uint(value);
      values->quantizerGiven = true;
      break;
  }
}

// Reads back the stored values, so a property shows what was set even if AddX264encSettings
// refuses it.
void GetX264encProperty(const X264encValues& values, guint index, GValue* value) {
  switch (index) {
    case kTuneIndex:
      g_value_set_flags(value, values.tune);
      break;
    case kPassIndex:
      g_value_set_enum(value, values.pass);
      break;
    case kQuantizerIndex:
      g_value_set_uint(value, values.quantizer);
      break;
  }
}

// Rows are appended as the checks go along. On false, asked may already hold some, such as the
// latency row of tune=zerolatency when pass=quant is refused after it, so the list is not to be
// used then.
bool AddX264encSettings(const X264encValues& values, std::vector<kestrel_client::Setting>* asked,
                        SettingRefusal* refusal) {
  const char* tuneAccepted = "zerolatency, or no tune";
  // Tunes are flags and can be combined: stillimage together with zerolatency is refused here,
  // before anything is added.
  if (values.tune & kTuneStillImage) {
    *refusal = {"tune=stillimage",
                "the library has no tuning of x264's psychovisual settings for still pictures", tuneAccepted};
    return false;
  }
  if (values.tune & kTuneFastDecode) {
    *refusal = {"tune=fastdecode",
                "the library has no switch for what it turns off (CABAC, the deblocking filter, weighted "
                "prediction); speed-preset=ultrafast codes without CABAC",
                tuneAccepted};
    return false;
  }
  // Without tune=zerolatency x264enc codes for throughput: so does the
  // element, unless its latency property says otherwise.
  const PropertyRow* latency = FindProperty(&H264PropLatency);
  if (values.tune & kTuneZeroLatency) {
    if (!Ask(asked, H264PropLatency, H264LatencyLowest, "tune=zerolatency", refusal)) {
      // Replaces the general advice from Ask with the combinations that work for this tune.
      refusal->accepted = "tune=zerolatency alone, or with latency=lowest";
      return false;
    }
    // As x264's tune: no B frames, which would wait for their anchor
    // picture, unless they were asked for.
    const PropertyRow* bFrames = FindProperty(&H264PropBFrames);
    // A default, not a demand, so it doesn't go through Ask: a B frame count already asked for
    // stays and causes no refusal.
    if (bFrames && std::none_of(asked->begin(), asked->end(),
                                [&](const kestrel_client::Setting& s) { return s.row == bFrames; }))
      asked->push_back({bFrames, 0});
  } else if (latency && std::none_of(asked->begin(), asked->end(),
                                     [&](const kestrel_client::Setting& s) { return s.row == latency; })) {
    // Reached only when no latency was asked for; an explicit latency=lowest without a tune is
    // kept.
    asked->push_back({latency, H264LatencyThroughput});
  }
  if (values.passGiven) {
    const std::string what = std::string("pass=") + PassWord(values.pass);
    const char* passAccepted = "cbr or qual";
    switch (values.pass) {
      case kPassCbr:
        // Ask refuses a contradiction, such as pass=cbr with rate-control=crf, and names both
        // settings.
        if (!Ask(asked, H264PropRCMode, H264RCModeCBR, what, refusal)) return false;
        break;
      case kPassQual:
        if (!Ask(asked, H264PropRCMode, H264RCModeCRF, what, refusal)) return false;
        break;
      case kPassQuant:
        *refusal = {
            what,
            "the library codes no constant quantizer; pass=qual codes at a constant quality, quantizer "
            "its rate factor",
            passAccepted};
        return false;
      // Takes pass1, pass2 and pass3, and any number outside the enum.
      default:
        *refusal = {what, "the library codes in one pass", passAccepted};
        return false;
    }
  }
  if (values.quantizerGiven) {
    const std::string what = "quantizer=" + std::to_string(values.quantizer);
    const PropertyRow* quality = FindProperty(&H264PropQuality);
    // The comparison with G_MAXINT comes first because the cast would turn 4294967295 into -1.
    if (quality && (values.quantizer > G_MAXINT ||
                    !PropertyAccepts(*quality, static_cast<int32_t>(values.quantizer), INT32_MAX, true))) {
      *refusal = {what, "it is the rate factor of the constant quality",
                  quality->accepted ? quality->accepted : ""};
      return false;
    }
    // quantizer=23 agrees with quality=23 and conflicts with quality=30. It sets only the quality
    // row; the rate control mode stays as pass or rate-control left it.
    if (!Ask(asked, H264PropQuality, static_cast<int32_t>(values.quantizer), what, refusal)) return false;
  }
  return true;
}
