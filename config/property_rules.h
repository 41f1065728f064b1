// The catalogue's rules: which keys the host may set, which values each key
// accepts, and the normalisation that makes a record consistent before it
// takes effect. Free functions over the record so that the encoder object's
// overrides stay one line each and the rules can be tested alone.
#ifndef KESTREL_CONFIG_PROPERTY_RULES_H
#define KESTREL_CONFIG_PROPERTY_RULES_H

#include "config/h264_encoder_config.h"
#include "platform/win32.h"

// S_OK for the key of a row the host may set (PropertyRow::settable) or a
// request it may make (PropertyRow::request), E_INVALIDARG for the read-only
// rows' keys (width, height, frame rate, the hardware flag) and any unknown
// key.
HRESULT IsSupportedProperty(const GUID* key);

// S_OK when value->intVal is acceptable for key, E_INVALIDARG otherwise.
// The B-frame and reference-frame rules read config.gopSize as it is now;
// H264ImplementHardware needs hardwareDetected. Keys without a rule (the
// aspect terms, unknown keys) are accepted. Null pointers: E_POINTER.
HRESULT ValidateProperty(const GUID* key, const VARIANT* value, const H264EncoderConfig& config,
                         bool hardwareDetected);

// Bit-rate floor in kbit/s for an exact frame rate and size, 0 when none.
int32_t BitRateFloor(int32_t frameRate, int32_t width, int32_t height);

// Brings the record into a consistent state; never fails: profile rules,
// aspect fallback to 4:3, bit-rate floor, maximum not below target, the
// hardware flag and the implementation.
void NormalizeConfig(H264EncoderConfig* config, bool hardwareDetected);

// True when `next` differs from `inForce` in the target or maximum bit rate
// and in nothing else that takes effect (a key frame request is no setting).
// Both records as normalised.
bool OnlyRatesChange(const H264EncoderConfig& inForce, const H264EncoderConfig& next);

#endif  // KESTREL_CONFIG_PROPERTY_RULES_H
