// The video API parameters of the encoder, derived from its settings. Free
// functions over the three things they touch (the settings, the hardware
// probe result and the parameter record) so the encoder object only
// forwards, and the mapping can be tested without one.
#ifndef KESTREL_ENCODER_PARAMS_H
#define KESTREL_ENCODER_PARAMS_H

#include <vpl/mfxstructures.h>

#include "config/h264_encoder_config.h"

// Highest bit rate, kbit/s, kept after the trial initialisation answered
// MFX_WRN_INCOMPATIBLE_VIDEO_PARAM (four fifths of 65535).
constexpr int32_t kTrialRateCeilingKbps = 52428;

// The extension buffers a parameter record points at where the settings need
// them: the colour description, and the third coding options (the quality of
// a constant quality under a cap, what the session is for at a latency other
// than the default). They live beside the record for as long as it is used;
// settings that need neither attach nothing, so their record is what it
// always was.
struct VideoParamExtensions {
  mfxExtVideoSignalInfo signalInfo;
  mfxExtCodingOption3 codingOption3;
  mfxExtBuffer* attached[2];
};

// frameRate is frames per second x 100. Whole rates give N/1, the NTSC
// family N/1001, anything else N/10000; 0 (and below) gives 0/1.
void FrameRateToFraction(int32_t frameRate, mfxU32* numerator, mfxU32* denominator);

// Writes the fields of videoParam that the settings decide, and its list of
// extension buffers (into `extensions`). CodecId, the level and the fields
// left to the encoder are not touched. When the sample aspect ratio cannot be
// computed its fields keep their previous values.
void FillVideoParam(const H264EncoderConfig& config, VideoParamExtensions* extensions,
                    mfxVideoParam* videoParam);

// Initialises a throw-away software encoder (API 1.0) with videoParam in
// system memory. When it answers MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, bit rates
// above kTrialRateCeilingKbps are lowered to it in config (they reach
// videoParam at the next fill). videoParam.IOPattern is restored afterwards.
void TrialInitialise(H264EncoderConfig* config, mfxVideoParam* videoParam);

// Normalisation, fill, trial initialisation. Reports nothing.
void PrepareParameters(H264EncoderConfig* config, bool hardwareDetected, VideoParamExtensions* extensions,
                       mfxVideoParam* videoParam);

#endif  // KESTREL_ENCODER_PARAMS_H
