#include "config/property_rules.h"

#include "config/property_table.h"

HRESULT IsSupportedProperty(const GUID* key) {
  if (!key) return E_POINTER;
  const PropertyRow* row = FindProperty(key);
  return row && (row->settable || row->request) ? S_OK : E_INVALIDARG;
}

HRESULT ValidateProperty(const GUID* key, const VARIANT* value, const H264EncoderConfig& config,
                         bool hardwareDetected) {
  if (!key || !value) return E_POINTER;
  // A key outside the table has no rule and is accepted; SetValue refuses it
  // earlier, through IsSupported.
  const PropertyRow* row = FindProperty(key);
  if (!row) return S_OK;
  return PropertyAccepts(*row, value->intVal, config.gopSize, hardwareDetected) ? S_OK : E_INVALIDARG;
}
