// The element's encoder properties, made from the library's property table:
// one GObject property per settable row, its type from the row's kind (an
// enumeration of the row's words, a number, a flag), its default from the
// row. A new row is a new property with no other edit.
//
// A number takes any value of its type (0 and up; a ratio any): the library
// checks it when the element starts and the element refuses the start with
// the property, the value and what the row accepts, rather than GLib
// dropping the value with a warning and the encoder running on its default.
#ifndef KESTREL_HOSTS_GSTREAMER_ELEMENT_PROPERTIES_H
#define KESTREL_HOSTS_GSTREAMER_ELEMENT_PROPERTIES_H

#include <glib-object.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "config/property_table.h"

struct ElementProperty {
  const PropertyRow* row;
  std::string name;  // the row's element name where it has one ("bitrate"), else the tool's option
  // 0 means the element leaves the value to a rule of its own rather than
  // asking for it: the rates follow the picture (HostDefaultFollowsPicture),
  // the GOP size is the library's.
  bool automatic;
  // The enumeration's values as the element numbers them; empty for a number
  // or a flag, whose values are the library's.
  std::vector<PropertyWord> words;
  GParamSpec* pspec;  // owned by the class once installed
};

// In table order, so that values set in this order meet the rules that
// depend on others (the GOP size before the B frames). Made once.
const std::vector<ElementProperty>& ElementProperties();

// The property of row, or null when the row is none of the element's.
const ElementProperty* ElementPropertyOf(const PropertyRow& row);

// The property's name for a row: the name GStreamer's encoders use where the
// row gives one, else one made from the tool's option (or the key's name).
std::string ElementPropertyName(const PropertyRow& row);

// A text of the table's in the element's words: the tool's option names
// ("(--gop)") become the element's property names ("(key-int-max)").
std::string ElementWords(std::string text);

// Between the property's GValue and the element's value.
int32_t ElementValue(const GValue* value);
void SetGValue(int32_t elementValue, GValue* value);
// The library's value of an element value: the same but for an enumeration
// the element numbers its own way (x264enc's presets).
int32_t LibraryValue(const ElementProperty& property, int32_t elementValue);
// A library value as the element names it, as gst-launch-1.0 takes it: the
// first of the element's words that means it, else the number.
std::string LibraryValueText(const ElementProperty& property, int32_t libraryValue);

// The value an element starts with: the host's start for the row, 0 for automatic.
int32_t InitialValue(const ElementProperty& property);

// Whether the library would take value as far as the element can tell
// (ranges and words; bounds between properties are the library's to check).
bool InRange(const ElementProperty& property, int32_t elementValue);

#endif  // KESTREL_HOSTS_GSTREAMER_ELEMENT_PROPERTIES_H
