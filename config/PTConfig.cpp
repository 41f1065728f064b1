#include <config/PTConfig.h>

#include <new>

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

// Catalogue order is the list order, which ResetToDefaults walks.
void CPTConfig::BuildCatalogue() {
  H264EncoderConfig* s = settings;
  AddTypedValue(&H264PropProfile, &s->profile, H264ProfileUnrestricted);
  AddTypedValue(&H264PropLevel, &s->level, H264Level52);
  AddTypedValue(&H264PropGopSize, &s->gopSize, int32_t(30));
  AddTypedValue(&H264PropBFrames, &s->bFrames, int32_t(2));
  AddTypedValue(&H264PropRefFrames, &s->refFrames, int32_t(3));
  AddTypedValue(&H264PropRCMode, &s->rcMode, H264RCModeVBR);
  AddTypedValue(&H264PropMaxKbps, &s->maxKbps, int32_t(400));
  AddTypedValue(&H264PropTargetKbps, &s->targetKbps, int32_t(288));
  AddTypedValue(&H264PropPicCodingMode, &s->picCodingMode, H264PicCodingProgressive);
  AddTypedValue(&H264PropSearchMode, &s->searchMode, H264SearchModeQuality);
  AddTypedValue(&H264PropWidth, &s->width, int32_t(320));
  AddTypedValue(&H264PropHeight, &s->height, int32_t(240));
  AddTypedValue(&H264PropFrameRate, &s->frameRate, int32_t(2997));
  AddTypedValue(&H264PropAspectWidth, &s->aspectWidth, int32_t(4));
  AddTypedValue(&H264PropAspectHeight, &s->aspectHeight, int32_t(3));
  AddTypedValue(&H264PropHardwareAvailable, &s->hardwareAvailable, int32_t(1));
  AddTypedValue(&H264PropIOPattern, &s->ioPattern, H264IOPatternSystemMemory);
  AddTypedValue(&H264PropImplement, &s->implement, H264ImplementAuto);
}
