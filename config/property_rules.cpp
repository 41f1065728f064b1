#include <config/property_rules.h>

namespace {

bool IsKey(const GUID* key, const GUID& catalogueKey) {
  return IsEqualGUID(*key, catalogueKey);
}

bool InRange(int32_t value, int32_t low, int32_t high) {
  return value >= low && value <= high;
}

bool ValidLevel(int32_t level) {
  return InRange(level, 10, 13) || InRange(level, 20, 22) || InRange(level, 30, 32) ||
         InRange(level, 40, 42) || InRange(level, 50, 52);
}

bool ValidBFrames(int32_t bFrames, int32_t gopSize) {
  if (bFrames == 0) return true;
  // gopSize - 1 in 64 bits: a stored gopSize of INT32_MIN must not wrap.
  return InRange(bFrames, 1, 12) && int64_t(bFrames) <= int64_t(gopSize) - 1;
}

bool ValidRefFrames(int32_t refFrames, int32_t gopSize) {
  if (refFrames != 0 && !InRange(refFrames, 2, 16)) return false;
  return refFrames < gopSize;
}

}  // namespace

HRESULT IsSupportedProperty(const GUID* key) {
  if (!key) return E_POINTER;
  static const GUID* const settable[] = {
      &H264PropProfile,       &H264PropLevel,      &H264PropGopSize,     &H264PropBFrames,
      &H264PropRefFrames,     &H264PropRCMode,     &H264PropMaxKbps,     &H264PropTargetKbps,
      &H264PropPicCodingMode, &H264PropSearchMode, &H264PropAspectWidth, &H264PropAspectHeight,
      &H264PropIOPattern,     &H264PropImplement,
  };
  for (const GUID* candidate : settable)
    if (IsKey(key, *candidate)) return S_OK;
  return E_INVALIDARG;
}

HRESULT ValidateProperty(const GUID* key, const VARIANT* value, const H264EncoderConfig& config,
                         bool hardwareDetected) {
  if (!key || !value) return E_POINTER;
  const int32_t v = value->intVal;
  bool ok = true;
  if (IsKey(key, H264PropProfile))
    ok = v == H264ProfileBaseline || v == H264ProfileMain || v == H264ProfileExtended ||
         v == H264ProfileUnrestricted;
  else if (IsKey(key, H264PropLevel))
    ok = ValidLevel(v);
  else if (IsKey(key, H264PropPicCodingMode))
    ok = InRange(v, 0, 2);
  else if (IsKey(key, H264PropGopSize))
    ok = InRange(v, 0, 463);
  else if (IsKey(key, H264PropBFrames))
    ok = ValidBFrames(v, config.gopSize);
  else if (IsKey(key, H264PropRefFrames))
    ok = ValidRefFrames(v, config.gopSize);
  else if (IsKey(key, H264PropRCMode))
    ok = v == H264RCModeVBR || v == H264RCModeCBR;
  else if (IsKey(key, H264PropMaxKbps) || IsKey(key, H264PropTargetKbps))
    ok = InRange(v, 41, 65535);
  else if (IsKey(key, H264PropImplement))
    ok = InRange(v, 0, 1) || (v == H264ImplementHardware && hardwareDetected);
  else if (IsKey(key, H264PropIOPattern))
    ok = v == H264IOPatternVideoMemory || v == H264IOPatternSystemMemory;
  else if (IsKey(key, H264PropSearchMode))
    ok = InRange(v, 0, 2);
  return ok ? S_OK : E_INVALIDARG;
}
