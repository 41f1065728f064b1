#include "hosts/gstreamer/element_properties.h"

#include <ctype.h>
#include <gst/gst.h>
#include <string.h>

#include "client/property_text.h"

namespace {

// x264enc numbers its speed-preset values in x264's order of its presets,
// 1 (ultrafast) to 10 (placebo), which x264enc users type as numbers too;
// the row's extra words are those presets in that order. The row's own
// words (quality, balanced, speed) follow, 11 to 13, each a number of its
// own: GLib and gst-inspect-1.0 name a value each their own way when two
// words share it.
constexpr const char* kX264PresetsProperty = "speed-preset";

std::vector<PropertyWord> WordsOf(const PropertyRow& row, const std::string& name) {
  std::vector<PropertyWord> words;
  if (row.kind != PropertyKind::kWord || row.words.empty()) return words;
  if (name != kX264PresetsProperty) {
    words.assign(row.words.begin(), row.words.end());
    words.insert(words.end(), row.moreWords.begin(), row.moreWords.end());
    return words;
  }
  for (size_t i = 0; i < row.moreWords.size(); ++i)
    words.push_back({row.moreWords[i].word, static_cast<int32_t>(i + 1)});
  for (size_t i = 0; i < row.words.size(); ++i)
    words.push_back({row.words[i].word, static_cast<int32_t>(row.moreWords.size() + 1 + i)});
  return words;
}

GType WordType(const ElementProperty& property) {
  std::string typeName = "GstKestrel";
  for (const std::string& word : kestrel_client::KeyNameWords(*property.row)) typeName += word;
  GType known = g_type_from_name(typeName.c_str());
  if (known) return known;
  // Registered types live as long as the process: so do their values.
  GEnumValue* values = g_new0(GEnumValue, property.words.size() + 1);
  for (size_t i = 0; i < property.words.size(); ++i) {
    values[i].value = property.words[i].value;
    values[i].value_name = g_intern_string(property.words[i].word);
    values[i].value_nick = values[i].value_name;
  }
  return g_enum_register_static(g_intern_string(typeName.c_str()), values);
}

// Where the row's text speaks of what the element says otherwise.
const char* ElementHelp(const PropertyRow& row) {
  // On Linux there is no Direct3D: video memory is the library's own frame
  // allocation behind the video API's allocator, held in system memory.
  if (FindProperty(&H264PropIOPattern) == &row)
    return "where the library keeps the frames it gives the encoder: system (its own buffers) or video "
           "(surfaces "
           "of the video API's frame allocator, for a hardware encoder; in system memory on Linux)";
  return row.help;
}

std::string Blurb(const ElementProperty& property) {
  const PropertyRow& row = *property.row;
  std::string text = ElementHelp(row);
  if (!text.empty()) text[0] = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
  if (row.unit && !strstr(text.c_str(), row.unit)) text += std::string(" (") + row.unit + ")";
  if (property.automatic) {
    if (row.hostDefault == HostDefault::kAboveTarget)
      text += "; 0: 1.5 x the target in force";
    else if (row.hostDefault == HostDefault::kPerPixel)
      text += "; 0: follows the picture, 0.1 bit per pixel (width x height x fps / 10000)";
    else
      text += "; 0: automatic, the library's " + std::to_string(row.defaultValue) + " " +
              (row.unit ? row.unit : "");
  }
  if (row.hostDefault == HostDefault::kBySpeed) text += std::string("; default ") + row.defaultText;
  if (FindProperty(&H264PropLatency) == &row)
    text += "; the element's default is throughput, as x264enc's without tune; tune=zerolatency is lowest";
  if (row.kind == PropertyKind::kRatio) text += "; set, it overrides the caps' pixel-aspect-ratio";
  if (property.name == kX264PresetsProperty)
    text +=
        "; x264's preset names and x264enc's numbers: 1-2 (ultrafast, superfast) code at speed, 3-5 "
        "(veryfast, faster, fast) at balanced, 6-10 (medium to placebo) at quality; Kestrel's own words "
        "are 11-13";
  if (row.accepted) text += std::string("; accepted: ") + row.accepted;
  return ElementWords(text);
}

GParamSpec* MakeParamSpec(const ElementProperty& property) {
  const PropertyRow& row = *property.row;
  const gchar* name = g_intern_string(property.name.c_str());
  const gchar* blurb = g_intern_string(Blurb(property).c_str());
  // The rates can change while playing: the element commits them between
  // two frames. Everything else rebuilds the stream, so it is set before.
  const GParamFlags flags = static_cast<GParamFlags>(
      G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
      (row.kind == PropertyKind::kRate ? GST_PARAM_MUTABLE_PLAYING : GST_PARAM_MUTABLE_READY));
  if (!property.words.empty())
    return g_param_spec_enum(name, name, blurb, WordType(property), InitialValue(property), flags);
  if (row.kind == PropertyKind::kFlag)
    return g_param_spec_boolean(name, name, blurb, InitialValue(property) != 0, flags);
  // Any value of the type reaches the element, which the library then
  // checks at the start: GLib would drop one outside the range with a
  // warning only. A count or a rate below 0 means nothing: GLib refuses it.
  const PropertyRange bounds = PropertyBounds(row);
  const int32_t low = bounds.low < 0 ? bounds.low : 0;
  const int32_t high = row.rule.accepts == Accepts::kAny ? bounds.high : G_MAXINT;
  return g_param_spec_int(name, name, blurb, low, high, InitialValue(property), flags);
}

// 0 is left to the element's rule for the rates, and for the GOP size, which
// x264enc users set to 0 for its automatic choice: no value then, and the
// library's own GOP.
bool Automatic(const PropertyRow& row) {
  return HostDefaultFollowsPicture(row) || &row == kestrel_client::GopSizeRow();
}

}  // namespace

std::string ElementWords(std::string text) {
  // The texts name the tool's options; here the element's names stand.
  for (const PropertyRow& other : kPropertyTable) {
    if (!other.option) continue;
    std::string option = "(--";
    option.append(other.option).append(")");
    std::string name = "(";
    name.append(ElementPropertyName(other)).append(")");
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option))
      text.replace(at, option.size(), name);
  }
  return text;
}

std::string ElementPropertyName(const PropertyRow& row) {
  return row.elementName ? row.elementName : kestrel_client::SettingName(row, '-');
}

const std::vector<ElementProperty>& ElementProperties() {
  static const std::vector<ElementProperty> properties = [] {
    std::vector<ElementProperty> made;
    for (const PropertyRow& row : kPropertyTable) {
      if (!row.settable) continue;
      const std::string name = ElementPropertyName(row);
      ElementProperty property{&row, name, Automatic(row), WordsOf(row, name), nullptr};
      property.pspec = MakeParamSpec(property);
      made.push_back(property);
    }
    return made;
  }();
  return properties;
}

const ElementProperty* ElementPropertyOf(const PropertyRow& row) {
  for (const ElementProperty& property : ElementProperties())
    if (property.row == &row) return &property;
  return nullptr;
}

int32_t ElementValue(const GValue* value) {
  if (G_VALUE_HOLDS_ENUM(value)) return g_value_get_enum(value);
  if (G_VALUE_HOLDS_BOOLEAN(value)) return g_value_get_boolean(value) ? 1 : 0;
  return g_value_get_int(value);
}

void SetGValue(int32_t elementValue, GValue* value) {
  if (G_VALUE_HOLDS_ENUM(value))
    g_value_set_enum(value, elementValue);
  else if (G_VALUE_HOLDS_BOOLEAN(value))
    g_value_set_boolean(value, elementValue != 0);
  else
    g_value_set_int(value, elementValue);
}

int32_t LibraryValue(const ElementProperty& property, int32_t elementValue) {
  if (property.name != kX264PresetsProperty) return elementValue;
  const PropertyRow& row = *property.row;
  const size_t at = static_cast<size_t>(elementValue) - 1;
  if (elementValue >= 1 && at < row.moreWords.size()) return row.moreWords[at].value;
  if (elementValue >= 1 && at - row.moreWords.size() < row.words.size())
    return row.words[at - row.moreWords.size()].value;
  return elementValue;
}

std::string LibraryValueText(const ElementProperty& property, int32_t libraryValue) {
  for (const PropertyWord& word : property.words)
    if (LibraryValue(property, word.value) == libraryValue) return word.word;
  return std::to_string(libraryValue);
}

int32_t InitialValue(const ElementProperty& property) {
  if (property.automatic) return 0;
  // x264enc codes for throughput unless tuned for zero latency.
  if (FindProperty(&H264PropLatency) == property.row) return H264LatencyThroughput;
  const int32_t start = HostStartValue(*property.row);
  // The first of the element's numbers that means the library's start.
  if (property.name == kX264PresetsProperty)
    for (const PropertyWord& word : property.words)
      if (LibraryValue(property, word.value) == start) return word.value;
  return start;
}

bool InRange(const ElementProperty& property, int32_t elementValue) {
  if (property.automatic && elementValue == 0) return true;
  // The GOP bound is the library's: another property decides it.
  const bool hardware = true;
  return PropertyAccepts(*property.row, LibraryValue(property, elementValue), INT32_MAX, hardware);
}
