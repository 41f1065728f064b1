// The encoder's properties on kestrel-encode's command line, made from the
// library's property table by each row's kind: the options with the names
// x264 and ffmpeg users type, and the words of the help. Parsing and the
// words of a value are the client library's (client/property_text.h), as
// for every host. Nothing here knows a key.
#ifndef KESTREL_TOOLS_KESTREL_ENCODE_PROPERTIES_H
#define KESTREL_TOOLS_KESTREL_ENCODE_PROPERTIES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "client/property_text.h"
#include "config/property_table.h"

namespace kestrel_encode {

using kestrel_client::DefaultText;
using kestrel_client::GopSizeRow;
using kestrel_client::LevelText;
using kestrel_client::ParsePropertyValue;
using kestrel_client::ValueText;

// A settable row that has an option, with every name it is typed by: the
// table's own first, then other programs' names for it.
struct PropertyOption {
  const PropertyRow* row;
  std::vector<std::string> names;  // "--gop", "--keyint", "-g"
};

// In table order, which is the order the values are set in (the GOP size
// before the B frames and reference frames checked against it).
const std::vector<PropertyOption>& PropertyOptions();

// The option of row; null for a row no option sets.
const PropertyOption* OptionOf(const PropertyRow& row);

// The rows of kind ratio, first term first: --aspect W:H sets them.
std::vector<const PropertyRow*> RatioRows();

// What --help says of the option: what it does, the words it takes, the
// other programs' names, and its default.
std::string PropertyHelp(const PropertyRow& row);

// Parses "W:H" with two integers.
bool ParseRatioText(const std::string& text, int32_t* first, int32_t* second);

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_KESTREL_ENCODE_PROPERTIES_H
