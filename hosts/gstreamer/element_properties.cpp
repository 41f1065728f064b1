#include "hosts/gstreamer/element_properties.h"

#include <ctype.h>
#include <gst/gst.h>
#include <string.h>

#include "client/property_text.h"

namespace {

GType WordType(const PropertyRow& row) {
  std::string typeName = "GstKestrel";
  for (const std::string& word : kestrel_client::KeyNameWords(row)) typeName += word;
  GType known = g_type_from_name(typeName.c_str());
  if (known) return known;
  // Registered types live as long as the process: so do their values.
  // The row's other words (x264's preset names, which x264enc users type)
  // follow its own, so that a value read back is named by the row's word.
  const size_t count = row.words.size() + row.moreWords.size();
  GEnumValue* values = g_new0(GEnumValue, count + 1);
  for (size_t i = 0; i < count; ++i) {
    const PropertyWord& word = i < row.words.size() ? row.words[i] : row.moreWords[i - row.words.size()];
    values[i].value = word.value;
    values[i].value_name = g_intern_string(word.word);
    values[i].value_nick = values[i].value_name;
  }
  return g_enum_register_static(g_intern_string(typeName.c_str()), values);
}

std::string Blurb(const ElementProperty& property) {
  const PropertyRow& row = *property.row;
  std::string text = row.help;
  if (!text.empty()) text[0] = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
  if (row.unit && !strstr(row.help, row.unit)) text += std::string(" (") + row.unit + ")";
  if (property.automatic)
    text += row.hostDefault == HostDefault::kAboveTarget
                ? "; 0: 1.5 x the target in force"
                : "; 0: follows the picture, 0.1 bit per pixel (width x height x fps / 10000)";
  if (row.hostDefault == HostDefault::kBySpeed) text += std::string("; default ") + row.defaultText;
  if (row.kind == PropertyKind::kRatio) text += "; set, it overrides the caps' pixel-aspect-ratio";
  if (row.accepted) text += std::string("; accepted: ") + row.accepted;
  // The texts name the tool's options; here the element's names stand.
  for (const PropertyRow& other : kPropertyTable) {
    if (!other.option) continue;
    const std::string option = std::string("(--") + other.option + ")";
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option))
      text.replace(at, option.size(), "(" + ElementPropertyName(other) + ")");
  }
  return text;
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
  if (row.kind == PropertyKind::kWord && !row.words.empty())
    return g_param_spec_enum(name, name, blurb, WordType(row), InitialValue(property), flags);
  if (row.kind == PropertyKind::kFlag)
    return g_param_spec_boolean(name, name, blurb, InitialValue(property) != 0, flags);
  const PropertyRange bounds = PropertyBounds(row);
  const int32_t low = property.automatic ? 0 : bounds.low;
  return g_param_spec_int(name, name, blurb, low, bounds.high, InitialValue(property), flags);
}

}  // namespace

std::string ElementPropertyName(const PropertyRow& row) {
  return row.elementName ? row.elementName : kestrel_client::SettingName(row, '-');
}

const std::vector<ElementProperty>& ElementProperties() {
  static const std::vector<ElementProperty> properties = [] {
    std::vector<ElementProperty> made;
    for (const PropertyRow& row : kPropertyTable) {
      if (!row.settable) continue;
      ElementProperty property{&row, ElementPropertyName(row), HostDefaultFollowsPicture(row), nullptr};
      property.pspec = MakeParamSpec(property);
      made.push_back(property);
    }
    return made;
  }();
  return properties;
}

int32_t LibraryValue(const ElementProperty& property, const GValue* value) {
  if (G_VALUE_HOLDS_ENUM(value)) return g_value_get_enum(value);
  if (G_VALUE_HOLDS_BOOLEAN(value)) return g_value_get_boolean(value) ? 1 : 0;
  (void)property;
  return g_value_get_int(value);
}

void SetGValue(const ElementProperty& property, int32_t libraryValue, GValue* value) {
  (void)property;
  if (G_VALUE_HOLDS_ENUM(value))
    g_value_set_enum(value, libraryValue);
  else if (G_VALUE_HOLDS_BOOLEAN(value))
    g_value_set_boolean(value, libraryValue != 0);
  else
    g_value_set_int(value, libraryValue);
}

int32_t InitialValue(const ElementProperty& property) {
  return property.automatic ? 0 : HostStartValue(*property.row);
}

bool InRange(const ElementProperty& property, int32_t value) {
  if (property.automatic && value == 0) return true;
  // The GOP bound is the library's: another property decides it.
  const bool hardware = true;
  return PropertyAccepts(*property.row, value, INT32_MAX, hardware);
}
