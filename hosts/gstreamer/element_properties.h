// The element's encoder properties, made from the library's property table:
// one GObject property per settable row, its type from the row's kind (an
// enumeration of the row's words, a range from its rule, a flag), its
// default from the row. A new row is a new property with no other edit.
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
  std::string name;   // the row's element name where it has one ("bitrate"), else the tool's option
  bool automatic;     // 0 means the element picks the value from the picture (HostDefaultFollowsPicture)
  GParamSpec* pspec;  // owned by the class once installed
};

// In table order, so that values set in this order meet the rules that
// depend on others (the GOP size before the B frames). Made once.
const std::vector<ElementProperty>& ElementProperties();

// The property's name for a row: the name GStreamer's encoders use where the
// row gives one, else one made from the tool's option (or the key's name).
std::string ElementPropertyName(const PropertyRow& row);

// Between the property's GValue and the library's value.
int32_t LibraryValue(const ElementProperty& property, const GValue* value);
void SetGValue(const ElementProperty& property, int32_t libraryValue, GValue* value);

// The value an element starts with: the host's start for the row, 0 for automatic.
int32_t InitialValue(const ElementProperty& property);

// Whether the library would take value as far as the element can tell
// (ranges and words; bounds between properties are the library's to check).
bool InRange(const ElementProperty& property, int32_t value);

#endif  // KESTREL_HOSTS_GSTREAMER_ELEMENT_PROPERTIES_H
