// One GUID-addressed value of the property store, bound to a 32-bit field of
// a settings record or holding its own. Values travel as VARIANTs tagged VT_INT; on input only
// the 32-bit integer member is read, whatever the tag says.
#ifndef KESTREL_CONFIG_PINTAIL_CONFIG_VALUE_H
#define KESTREL_CONFIG_PINTAIL_CONFIG_VALUE_H

#include <stdint.h>
#include <string.h>

#include <memory>

#include "platform/win32.h"

// Per-value descriptor; carries nothing yet, but every value owns one.
class CPintailConfigValueInfo {
 public:
  virtual ~CPintailConfigValueInfo() {}
};

class CPintailConfigValueWrapper {
 public:
  CPintailConfigValueWrapper(const GUID* key, std::unique_ptr<CPintailConfigValueInfo> info, bool writable)
      : key(key), info(std::move(info)), writable(writable) {}
  virtual ~CPintailConfigValueWrapper() {}
  // The three never fail; the store has checked the pointers.
  virtual HRESULT Get(VARIANT* value) = 0;
  virtual HRESULT Set(const VARIANT* value) = 0;
  virtual HRESULT GetDefault(VARIANT* value) = 0;

  const GUID* Key() const { return key; }
  bool IsWritable() const { return writable; }

  CPintailConfigValueWrapper(const CPintailConfigValueWrapper&) = delete;
  CPintailConfigValueWrapper& operator=(const CPintailConfigValueWrapper&) = delete;

 private:
  const GUID* key;  // constant data of the library, never copied
  std::unique_ptr<CPintailConfigValueInfo> info;
  bool writable;
};

// T is int32_t or one of the 32-bit enumerations of the settings. The field
// is read and written as raw 32 bits so that a value the store was told to
// keep is never reinterpreted through the enumeration's range. A value that
// no field binds (bound null) keeps its own.
template <typename T>
class CPintailConfigTypedValue final : public CPintailConfigValueWrapper {
  static_assert(sizeof(T) == sizeof(int32_t), "settings fields are 32 bits wide");

 public:
  CPintailConfigTypedValue(const GUID* key, std::unique_ptr<CPintailConfigValueInfo> info, bool writable,
                           T* bound, T defaultValue)
      : CPintailConfigValueWrapper(key, std::move(info), writable),
        bound(bound ? bound : &held),
        defaultValue(defaultValue),
        held(defaultValue) {}

  HRESULT Get(VARIANT* value) override {
    value->vt = VT_INT;
    memcpy(&value->intVal, bound, sizeof(int32_t));
    return S_OK;
  }
  HRESULT Set(const VARIANT* value) override {
    memcpy(bound, &value->intVal, sizeof(int32_t));
    return S_OK;
  }
  HRESULT GetDefault(VARIANT* value) override {
    value->vt = VT_INT;
    memcpy(&value->intVal, &defaultValue, sizeof(int32_t));
    return S_OK;
  }

 private:
  T* bound;  // a field of the settings record, not owned, or held
  T defaultValue;
  T held;
};

#endif  // KESTREL_CONFIG_PINTAIL_CONFIG_VALUE_H
