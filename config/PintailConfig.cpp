/*
 * Implements a store of settings addressed by GUID, where each value object is bound to a field of
 * a settings record. A checked write passes IsSupported and Validate before StoreValue changes the
 * field, and Commit then hands over to Apply. The HRESULT methods turn exceptions into
 * E_UNEXPECTED, so none reaches their caller.
 */
#include "config/PintailConfig.h"

CImplementPintailConfig::~CImplementPintailConfig() {
  ClearValues();
}

void CImplementPintailConfig::AddValue(std::unique_ptr<CPintailConfigValueWrapper> value) {
  values.push_back(std::move(value));
}

void CImplementPintailConfig::ClearValues() {
  while (!values.empty()) values.pop_front();
}

// Searches linearly and returns the first match, or null for an unknown key. The store keeps
// ownership of the result.
CPintailConfigValueWrapper* CImplementPintailConfig::Find(const GUID* key) const {
  for (const auto& value : values)
    if (IsEqualGUID(*value->Key(), *key)) return value.get();
  return nullptr;
}

HRESULT CImplementPintailConfig::GetValue(const GUID* key, VARIANT* value) {
  try {
    if (!key || !value) return E_POINTER;
    // Clearing comes before the lookup, so an unknown key leaves the caller an empty VARIANT. The
    // caller must have initialised it, since VariantClear reads its tag.
    VariantClear(value);
    CPintailConfigValueWrapper* found = Find(key);
    if (!found) return E_INVALIDARG;
    return found->Get(value);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT CImplementPintailConfig::GetDefault(const GUID* key, VARIANT* value) {
  try {
    if (!key || !value) return E_POINTER;
    VariantClear(value);
    CPintailConfigValueWrapper* found = Find(key);
    if (!found) return E_INVALIDARG;
    return found->GetDefault(value);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT CImplementPintailConfig::SetValue(const GUID* key, const VARIANT* value) {
  try {
    if (!key || !value) return E_POINTER;
    // Support is tested before the value, so an unsupported key reports that error whatever value
    // came with it.
    HRESULT hr = IsSupported(key);
    if (FAILED(hr)) return hr;
    hr = Validate(key, value);
    if (FAILED(hr)) return hr;
    return StoreValue(key, value);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// Writes without asking IsSupported or Validate; only an unknown key or a read-only value is
// refused.
HRESULT CImplementPintailConfig::StoreValue(const GUID* key, const VARIANT* value) {
  try {
    if (!key || !value) return E_POINTER;
    CPintailConfigValueWrapper* found = Find(key);
    if (!found) return E_INVALIDARG;
    if (!found->IsWritable()) return E_ACCESSDENIED;
    return found->Set(value);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

void CImplementPintailConfig::ResetToDefaults() {
  for (const auto& value : values) {
    VARIANT defaultValue;
    VariantInit(&defaultValue);
    try {
      // Defaults go straight to Set, bypassing validation, and read-only values are left alone.
      if (value->GetDefault(&defaultValue) == S_OK && value->IsWritable()) value->Set(&defaultValue);
    } catch (...) {
      // A value that cannot reset keeps its field; the others still reset.
    }
    VariantClear(&defaultValue);
  }
}

HRESULT CImplementPintailConfig::Commit() {
  try {
    return Apply();
  } catch (...) {
    return E_UNEXPECTED;
  }
}
