// A commit of new rates alone on a running encoder: the encoder takes them
// through the video API's Reset, so nothing is drained or reopened, the
// frames inside come out as usual and the frames after the commit are coded
// at the new rates.
#include "config/property_rules.h"
#include "encoder/IntelKestrel.h"
#include "encoder/params.h"
#include "platform/trace.h"

bool CIntelKestrel::ResetRatesInPlace() {
  // Only an open pipeline whose level is known can keep going.
  if (!running || destructionDeferred || !encoder || levelInForce == 0) return false;
  H264EncoderConfig next = config;
  NormalizeConfig(&next, hardwareDetected);
  // The target and the maximum are the rates of the bit-rate modes alone.
  if ((next.rcMode != H264RCModeCBR && next.rcMode != H264RCModeVBR) || !OnlyRatesChange(configInForce, next))
    return false;
  // The trial initialisation of a rebuild lowers only rates above its
  // ceiling; below it, skipping the trial puts the same rates in force.
  if (next.targetKbps > kTrialRateCeilingKbps || next.maxKbps > kTrialRateCeilingKbps) return false;

  // The level the stream says stays, so that its parameter sets stay valid:
  // asked of the encoder as it is, a lower rate could lower it. The query
  // answers into extension buffers of its own.
  VideoParamExtensions resetExtensions, checkedExtensions;
  mfxVideoParam reset = videoParam, checked = videoParam;
  FillVideoParam(next, &resetExtensions, &reset);
  FillVideoParam(next, &checkedExtensions, &checked);
  reset.mfx.CodecLevel = checked.mfx.CodecLevel = levelInForce;
  if (MFXVideoENCODE_Query(session, &reset, &checked) < MFX_ERR_NONE) {
    TraceError(TracePoint::kRatesQuery);
    return false;
  }
  // Rates beyond what the level holds need new parameter sets: a new
  // stream, which the rebuild begins.
  if (checked.mfx.CodecLevel != levelInForce) return false;
  // An encoder that refuses (a hardware runtime may) is still the old one,
  // with its frames inside: the rebuild drains it as for any other commit.
  if (encoder->Reset(&reset) < MFX_ERR_NONE) {
    TraceError(TracePoint::kRatesReset);
    return false;
  }
  // The properties read the rates as normalised, as after a rebuild; a
  // later open prepares its parameters from them again.
  config = next;
  configInForce = next;
  FillVideoParam(next, &videoParamExtensions, &videoParam);
  return true;
}
