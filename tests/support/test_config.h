// A completed property store for tests: the catalogue of CPTConfig with the
// rules of property_rules.h, and an Apply that a test scripts.
#ifndef KESTREL_TESTS_SUPPORT_TEST_CONFIG_H
#define KESTREL_TESTS_SUPPORT_TEST_CONFIG_H

#include <stdexcept>

#include "config/property_rules.h"
#include "config/pt_config.h"

struct SettingsHolder {
  H264EncoderConfig config{};  // zeroed before the catalogue writes its defaults
};

class TestConfig : private SettingsHolder, public CPTConfig {
 public:
  explicit TestConfig(bool hardware = false) : CPTConfig(&config), hardwareDetected(hardware) {}

  HRESULT Validate(const GUID* key, const VARIANT* value) override {
    ++validateCalls;
    if (throwInValidate) throw std::runtime_error("validate");
    return ValidateProperty(key, value, config, hardwareDetected);
  }
  HRESULT IsSupported(const GUID* key) override {
    ++isSupportedCalls;
    return IsSupportedProperty(key);
  }
  HRESULT Apply() override {
    ++applyCalls;
    if (throwInApply) throw std::runtime_error("apply");
    return applyResult;
  }

  H264EncoderConfig& Settings() { return config; }

  // Set through the store with a VT_INT value, as the encoder does.
  HRESULT Set(const GUID& key, int32_t value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_INT;
    v.intVal = value;
    return SetValue(&key, &v);
  }
  int32_t Get(const GUID& key) {
    VARIANT v;
    VariantInit(&v);
    GetValue(&key, &v);
    return v.intVal;
  }

  bool hardwareDetected;
  int validateCalls = 0;
  int isSupportedCalls = 0;
  int applyCalls = 0;
  bool throwInValidate = false;
  bool throwInApply = false;
  HRESULT applyResult = S_OK;
};

#endif  // KESTREL_TESTS_SUPPORT_TEST_CONFIG_H
