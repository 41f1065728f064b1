// The encoder's properties as hosts name, parse and show them, made from the
// library's property table by each row's kind and names, once for
// kestrel-encode and both plug-ins. Nothing here knows a key.
#ifndef KESTREL_CLIENT_PROPERTY_TEXT_H
#define KESTREL_CLIENT_PROPERTY_TEXT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "config/property_table.h"

namespace kestrel_client {

// Turns what was typed into the row's value by its kind: a word (the row's
// words and its extra input words), a number, a level ("4.1" or "41"), a
// rate in kbit/s ("4000", "4000k", "4M").
bool ParsePropertyValue(const PropertyRow& row, const std::string& text, int32_t* value);

// A whole number in the int32 range, and nothing after it.
bool ParseWholeNumber(const std::string& text, int32_t* value);

// "4.0" for level_idc 40; "1b" for 9, the level_idc the High and Main
// profiles give level 1b.
std::string LevelText(int levelIdc);

// The word of value among the row's words, or null.
const char* WordOf(const PropertyRow& row, int32_t value);

// A value as hosts show it: the word for a value that has one, a level as
// "4.1", anything else as a number.
std::string ValueText(const PropertyRow& row, int32_t value);

// The default in words: the row's own text where it has one, else its value.
std::string DefaultText(const PropertyRow& row);

// The names of a list separated by spaces, as a row's aliases are given
// ("--keyint -g"); none for null.
std::vector<std::string> SplitNames(const char* names);

// The words of the key's name without its prefix: {"Aspect", "Width"} for
// H264PropAspectWidth, {"IO", "Pattern"} for H264PropIOPattern.
std::vector<std::string> KeyNameWords(const PropertyRow& row);

// A host's name for the setting: the tool's option where the row has one
// ("crf-maxrate"), else the key's name words in lower case joined by
// separator ("aspect-width" or "aspect_width").
std::string SettingName(const PropertyRow& row, char separator);

// The key's name as words for a label: "Aspect width", "IO pattern".
std::string KeyNameInWords(const PropertyRow& row);

// The row the GOP bounds of the others are checked against, or null.
const PropertyRow* GopSizeRow();

// The first settable row whose host default is rule, or null.
const PropertyRow* RowWithHostDefault(HostDefault rule);

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_PROPERTY_TEXT_H
