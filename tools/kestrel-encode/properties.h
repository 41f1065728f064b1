// The encoder's properties as a person types and reads them, made from the
// library's property table by each row's kind: option names, parsing, the
// words of the help and of the messages. Nothing here knows a key.
#ifndef KESTREL_TOOLS_KESTREL_ENCODE_PROPERTIES_H
#define KESTREL_TOOLS_KESTREL_ENCODE_PROPERTIES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "config/property_table.h"

namespace kestrel_encode {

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

// Turns what was typed into the row's value by its kind: a word, a number,
// a level ("4.1" or "41"), a rate in kbit/s ("4000", "4000k", "4M").
bool ParsePropertyValue(const PropertyRow& row, const std::string& text, int32_t* value);

// A value as its option is typed: the word for a value that has one, a
// level as "4.1", anything else as a number.
std::string ValueText(const PropertyRow& row, int32_t value);

// "4.0" for level_idc 40, "1b" for 9.
std::string LevelText(int levelIdc);

// What --help says of the option: what it does, the words it takes, the
// other programs' names, and its default.
std::string PropertyHelp(const PropertyRow& row);

// The default in words.
std::string DefaultText(const PropertyRow& row);

// The row the GOP bounds of the others are checked against.
const PropertyRow* GopSizeRow();

// Parses "W:H" with two integers.
bool ParseRatioText(const std::string& text, int32_t* first, int32_t* second);

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_KESTREL_ENCODE_PROPERTIES_H
