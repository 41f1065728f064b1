#include "properties.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// Header-only: the property table the library is built from.
#include "../../config/property_table.h"

namespace {

bool ParseInt(const std::string& text, int32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// "4.1" and "41" both name level 4.1; "4" is 4.0.
bool ParseLevel(const std::string& text, int32_t* value) {
  size_t dot = text.find('.');
  int32_t major = 0, minor = 0;
  if (dot == std::string::npos) {
    if (!ParseInt(text, &major)) return false;
    *value = major >= 0 && major < 10 ? major * 10 : major;
    return true;
  }
  std::string tail = text.substr(dot + 1);
  if (tail.size() != 1 || !ParseInt(text.substr(0, dot), &major) || !ParseInt(tail, &minor) || major < 0 ||
      minor < 0)
    return false;
  *value = major * 10 + minor;
  return true;
}

}  // namespace

const std::vector<PropertyOption>& PropertyOptions() {
  // The library's own table, in its order: every property with an option.
  static const std::vector<PropertyOption> options = [] {
    std::vector<PropertyOption> made;
    for (const PropertyRow& row : kPropertyTable) {
      if (!row.option) continue;
      PropertyOption option{row.option, row.key, row.help, row.accepted, {}};
      for (int i = 0; i < row.wordCount; ++i) option.names.push_back({row.words[i].word, row.words[i].value});
      made.push_back(option);
    }
    return made;
  }();
  return options;
}

bool ParsePropertyValue(const PropertyOption& option, const std::string& text, int32_t* value) {
  if (!option.names.empty()) {
    for (const PropertyName& name : option.names) {
      if (text == name.word) {
        *value = name.value;
        return true;
      }
    }
    return false;
  }
  if (SameKey(option.key, H264PropLevel)) return ParseLevel(text, value);
  return ParseInt(text, value);
}

bool SameKey(const GUID* a, const GUID& b) {
  return a && memcmp(a, &b, sizeof b) == 0;
}

bool ParseRatioText(const std::string& text, int32_t* first, int32_t* second) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return ParseInt(text.substr(0, colon), first) && ParseInt(text.substr(colon + 1), second);
}
