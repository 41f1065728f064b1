#include "tools/kestrel-encode/properties.h"

namespace kestrel_encode {
namespace {

// "ultrafast, superfast: speed; veryfast, faster, fast: balanced", the
// extra words by the value they name.
std::string MoreWordsText(const PropertyRow& row) {
  std::string out;
  std::vector<int32_t> done;
  for (size_t i = 0; i < row.moreWords.size(); ++i) {
    const int32_t value = row.moreWords[i].value;
    bool seen = false;
    for (int32_t d : done) seen = seen || d == value;
    if (seen) continue;
    done.push_back(value);
    std::string group;
    for (size_t j = i; j < row.moreWords.size(); ++j)
      if (row.moreWords[j].value == value)
        group += (group.empty() ? "" : ", ") + std::string(row.moreWords[j].word);
    out += (out.empty() ? "" : "; ") + group + ": " + ValueText(row, value);
  }
  return out;
}

}  // namespace

const std::vector<PropertyOption>& PropertyOptions() {
  static const std::vector<PropertyOption> options = [] {
    std::vector<PropertyOption> made;
    for (const PropertyRow& row : kPropertyTable) {
      if (!row.option || !row.settable) continue;
      PropertyOption option{&row, {std::string("--") + row.option}};
      for (const std::string& alias : kestrel_client::SplitNames(row.aliases)) option.names.push_back(alias);
      made.push_back(option);
    }
    return made;
  }();
  return options;
}

const PropertyOption* OptionOf(const PropertyRow& row) {
  for (const PropertyOption& option : PropertyOptions())
    if (option.row == &row) return &option;
  return nullptr;
}

std::vector<const PropertyRow*> RatioRows() {
  std::vector<const PropertyRow*> rows;
  for (const PropertyRow& row : kPropertyTable)
    if (row.kind == PropertyKind::kRatio && row.settable) rows.push_back(&row);
  return rows;
}

std::string PropertyHelp(const PropertyRow& row) {
  std::string help = row.help;
  if (!row.words.empty()) {
    std::string words;
    for (const PropertyWord& word : row.words) words += (words.empty() ? "" : "|") + std::string(word.word);
    help += ": " + words;
  }
  if (!row.moreWords.empty()) help += "; also " + MoreWordsText(row);
  if (row.kind == PropertyKind::kRate) help += "; also 4000k or 4M";
  const std::vector<std::string> aliases = kestrel_client::SplitNames(row.aliases);
  if (!aliases.empty()) {
    std::string names;
    for (const std::string& alias : aliases) names += (names.empty() ? "" : ", ") + alias;
    help += " (also " + names + ")";
  }
  return help + " (default: " + DefaultText(row) + ")";
}

bool ParseRatioText(const std::string& text, int32_t* first, int32_t* second) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return kestrel_client::ParseWholeNumber(text.substr(0, colon), first) &&
         kestrel_client::ParseWholeNumber(text.substr(colon + 1), second);
}

}  // namespace kestrel_encode
