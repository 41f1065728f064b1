// The settable encoder properties as a person types them: option name,
// words or numbers, and the text that says what the library accepts.
#ifndef KESTREL_TOOLS_PROPERTIES_H
#define KESTREL_TOOLS_PROPERTIES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "Kestrel.h"

struct PropertyName {
  const char* word;
  int32_t value;
};

struct PropertyOption {
  const char* option;  // without the leading dashes
  const GUID* key;
  const char* help;
  const char* accepted;             // what the library takes, for the refusal message
  std::string byDefault;            // the value when the option is not given, for --help
  std::vector<PropertyName> names;  // empty: an integer (levels also take "4.1", rates "4M")
};

// In the order they are set: the GOP size comes before the B frames and the
// reference frames, which the library checks against it. Several options may
// set one key (--preset is --speed with x264's words too); the first is the
// key's own name.
const std::vector<PropertyOption>& PropertyOptions();

// The first option that sets key; null for a key no option sets.
const PropertyOption* OptionForKey(const GUID& key);

// Turns what was typed into the property's value; false when it is neither a
// known word nor a number. Rates are kbit/s, or bit/s with a k or M suffix
// ("4000k" and "4M" are both 4000).
bool ParsePropertyValue(const PropertyOption& option, const std::string& text, int32_t* value);

// The keys are static constants of the header, one copy per source file, so
// keys are compared by value, never by address.
bool SameKey(const GUID* a, const GUID& b);

// Parses "W:H" with two integers.
bool ParseRatioText(const std::string& text, int32_t* first, int32_t* second);

#endif  // KESTREL_TOOLS_PROPERTIES_H
