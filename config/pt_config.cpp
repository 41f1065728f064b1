#include "config/pt_config.h"

#include <type_traits>
#include <variant>

#include "config/property_table.h"

CPTConfig::CPTConfig(H264EncoderConfig* settings)
    : CPintailConfig<H264EncoderConfig>(settings), built(false) {
  try {
    BuildCatalogue();
    built = true;
  } catch (...) {
    // Out of memory part-way: a half catalogue would answer E_INVALIDARG for
    // keys that exist, so hold none at all and let the owner fail.
    ClearValues();
  }
}

CPTConfig::~CPTConfig() {}

// Table order is the list order, which ResetToDefaults walks. Each value
// takes the type of its field; a row without one has the store keep it.
void CPTConfig::BuildCatalogue() {
  for (const PropertyRow& row : kPropertyTable) {
    std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<decltype(member), std::monostate>) {
            AddTypedValue<int32_t>(row.key, nullptr, row.defaultValue);
          } else {
            auto* field = &(settings->*member);
            AddTypedValue(row.key, field,
                          static_cast<std::remove_pointer_t<decltype(field)>>(row.defaultValue));
          }
        },
        row.field);
  }
}
