// The property store: an ordered list of owned values, each bound to a field
// of a settings record (or holding its own) and addressed by GUID. The completing class decides
// which keys the host may set (IsSupported), which values are acceptable
// (Validate) and how the settings take effect (Apply). No exception leaves
// an operation: one that escapes is answered with E_UNEXPECTED.
#ifndef KESTREL_CONFIG_PINTAIL_CONFIG_H
#define KESTREL_CONFIG_PINTAIL_CONFIG_H

#include <stddef.h>

#include <list>
#include <memory>

#include "config/pintail_config_value.h"
#include "platform/win32.h"

class CImplementPintailConfig {
 public:
  // The table's order is kept (docs/CONTRACT.md, "What layout is interface"):
  // the store calls its completing class's decisions through it.
  virtual HRESULT Validate(const GUID* key, const VARIANT* value) = 0;
  virtual HRESULT IsSupported(const GUID* key) = 0;
  virtual ~CImplementPintailConfig();
  virtual HRESULT Apply() = 0;

  // value must be initialised by the caller; whatever it held is released.
  // On failure it is left VT_EMPTY.
  HRESULT GetValue(const GUID* key, VARIANT* value);
  HRESULT GetDefault(const GUID* key, VARIANT* value);
  // IsSupported, Validate, then StoreValue; a refusal leaves the field as it was.
  HRESULT SetValue(const GUID* key, const VARIANT* value);
  // Writes without consulting IsSupported or Validate.
  HRESULT StoreValue(const GUID* key, const VARIANT* value);
  // Every writable value takes its default, in list order, unchecked.
  void ResetToDefaults();
  // Apply's result, or E_UNEXPECTED when it throws.
  HRESULT Commit();

  size_t ValueCount() const { return values.size(); }

  CImplementPintailConfig(const CImplementPintailConfig&) = delete;
  CImplementPintailConfig& operator=(const CImplementPintailConfig&) = delete;

 protected:
  CImplementPintailConfig() {}
  // Appends and takes ownership. May throw std::bad_alloc; the value is then
  // freed and the list is as it was.
  void AddValue(std::unique_ptr<CPintailConfigValueWrapper> value);
  // Deletes every value, front first.
  void ClearValues();

 private:
  CPintailConfigValueWrapper* Find(const GUID* key) const;

  std::list<std::unique_ptr<CPintailConfigValueWrapper>> values;
};

// The store bound to one settings record, which it does not own.
template <typename TSettings>
class CPintailConfig : public CImplementPintailConfig {
 public:
  ~CPintailConfig() override {}

 protected:
  explicit CPintailConfig(TSettings* settings) : settings(settings) {}

  // Builds a writable value for field, writes its default there and appends
  // it; a null field: the value holds its own, starting at the default. May
  // throw std::bad_alloc; nothing is then added.
  template <typename T>
  void AddTypedValue(const GUID* key, T* field, T defaultValue) {
    std::unique_ptr<CPintailConfigValueInfo> info(new CPintailConfigValueInfo);
    std::unique_ptr<CPintailConfigValueWrapper> value(
        new CPintailConfigTypedValue<T>(key, std::move(info), true, field, defaultValue));
    if (field) *field = defaultValue;
    AddValue(std::move(value));
  }

  TSettings* settings;
};

#endif  // KESTREL_CONFIG_PINTAIL_CONFIG_H
