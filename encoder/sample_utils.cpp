#include "encoder/sample_utils.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "platform/trace.h"

mfxStatus AllocBitstreamData(mfxBitstream* bitstream, mfxU32 capacity) {
  if (!bitstream) return MFX_ERR_NULL_PTR;
  if (capacity == 0) {
    TraceError(TracePoint::kBitstreamCapacityZero);
    return MFX_ERR_NOT_INITIALIZED;
  }
  free(bitstream->Data);
  bitstream->Data = static_cast<mfxU8*>(malloc(capacity));
  if (!bitstream->Data) return MFX_ERR_MEMORY_ALLOC;
  bitstream->MaxLength = capacity;
  return MFX_ERR_NONE;
}

mfxStatus GrowBitstreamData(mfxBitstream* bitstream, mfxU32 capacity) {
  if (!bitstream) return MFX_ERR_NULL_PTR;
  if (capacity <= bitstream->MaxLength) {
    TraceError(TracePoint::kBitstreamNotGrown);
    return MFX_ERR_UNSUPPORTED;
  }
  // A record whose payload lies outside its own buffer would make the copy
  // read foreign memory: refuse it and leave it as it is.
  const mfxU64 payloadEnd = static_cast<mfxU64>(bitstream->DataOffset) + bitstream->DataLength;
  if (bitstream->DataLength && (!bitstream->Data || payloadEnd > bitstream->MaxLength)) {
    return MFX_ERR_UNDEFINED_BEHAVIOR;
  }
  mfxU8* grown = static_cast<mfxU8*>(malloc(capacity));
  if (!grown) return MFX_ERR_MEMORY_ALLOC;
  if (bitstream->DataLength) {
    memcpy(grown, bitstream->Data + bitstream->DataOffset, bitstream->DataLength);
  }
  free(bitstream->Data);
  bitstream->Data = grown;
  bitstream->DataOffset = 0;
  bitstream->MaxLength = capacity;
  return MFX_ERR_NONE;
}

void FreeBitstreamData(mfxBitstream* bitstream) {
  if (!bitstream || !bitstream->Data) return;
  free(bitstream->Data);
  bitstream->Data = nullptr;
}

mfxU32 CodedFrameBound(const mfxInfoMFX& mfx) {
  const mfxU64 bytes =
      static_cast<mfxU64>(mfx.BufferSizeInKB) * (mfx.BRCParamMultiplier ? mfx.BRCParamMultiplier : 1) * 1000;
  return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<mfxU32>(bytes);
}

static mfxU32 GreatestCommonDivisor(mfxU32 a, mfxU32 b) {
  while (b != 0) {
    mfxU32 rest = a % b;
    a = b;
    b = rest;
  }
  return a;
}

mfxStatus ComputeAspectRatio(mfxU32 aspectWidth, mfxU32 aspectHeight, mfxU32 codedWidth, mfxU32 codedHeight,
                             mfxU16* outWidth, mfxU16* outHeight) {
  if (!outWidth || !outHeight) return MFX_ERR_NULL_PTR;
  const mfxU32 inputs[4] = {aspectWidth, aspectHeight, codedWidth, codedHeight};
  constexpr TracePoint kZeroTraces[4] = {TracePoint::kAspectWidthZero, TracePoint::kAspectHeightZero,
                                         TracePoint::kCodedWidthZero, TracePoint::kCodedHeightZero};
  for (int i = 0; i < 4; ++i) {
    if (inputs[i] == 0) {
      TraceError(kZeroTraces[i]);
      return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
  }
  const mfxU32 g = GreatestCommonDivisor(codedWidth, codedHeight);
  const mfxU32 w = codedWidth / g;
  const mfxU32 h = codedHeight / g;
  // Products are 32-bit and the results keep their low 16 bits, as the
  // video API's 16-bit fields would.
  if (aspectWidth * 3u == aspectHeight * 4u) {
    *outWidth = static_cast<mfxU16>(4u * h);
    *outHeight = static_cast<mfxU16>(3u * w);
  } else if (aspectWidth * 9u == aspectHeight * 16u) {
    *outWidth = static_cast<mfxU16>(16u * h);
    *outHeight = static_cast<mfxU16>(9u * w);
  } else if (aspectWidth * 100u == aspectHeight * 221u) {
    *outWidth = static_cast<mfxU16>(221u * h);
    *outHeight = static_cast<mfxU16>(100u * w);
  } else if (aspectWidth == aspectHeight) {
    *outWidth = static_cast<mfxU16>(h);
    *outHeight = static_cast<mfxU16>(w);
  } else {
    // The products are taken in double as well, so that they cannot wrap to
    // a zero divisor; the truncated quotient then keeps its low 16 bits like
    // every other row (fmod keeps the conversion defined for any size).
    const double ratio =
        (static_cast<double>(aspectWidth) * h) / (static_cast<double>(aspectHeight) * w) * 1000.0;
    *outWidth = static_cast<mfxU16>(fmod(trunc(ratio), 65536.0));
    *outHeight = 1000;
  }
  return MFX_ERR_NONE;
}
