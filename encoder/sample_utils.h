// Bitstream buffer helpers and the sample aspect ratio, shared by the task
// pool, frame submission, draining and the encoder parameters.
#ifndef KESTREL_ENCODER_SAMPLE_UTILS_H
#define KESTREL_ENCODER_SAMPLE_UTILS_H

#include <vpl/mfxstructures.h>

// Replaces the buffer of bitstream with capacity fresh bytes and sets
// MaxLength; DataOffset and DataLength are left to the caller. On failure the
// old buffer is already gone and Data is null.
[[nodiscard]] mfxStatus AllocBitstreamData(mfxBitstream* bitstream, mfxU32 capacity);

// Moves the payload into a larger buffer of capacity bytes, at offset 0.
// A capacity not above MaxLength is refused and nothing changes.
[[nodiscard]] mfxStatus GrowBitstreamData(mfxBitstream* bitstream, mfxU32 capacity);

// Releases the buffer; MaxLength and the other fields keep their values.
void FreeBitstreamData(mfxBitstream* bitstream);

// The room the encoder says a coded frame may need: BufferSizeInKB x 1000
// bytes, scaled by BRCParamMultiplier when that is set (at most 32 bits).
mfxU32 CodedFrameBound(const mfxInfoMFX& mfx);

// Sample aspect ratio for a display aspect aspectWidth:aspectHeight shown on
// a coded codedWidth x codedHeight picture. The pair is written in 16-bit
// arithmetic and left unreduced (720x480 at 4:3 gives 8:9). A zero input is
// refused with MFX_ERR_UNDEFINED_BEHAVIOR and nothing is written.
[[nodiscard]] mfxStatus ComputeAspectRatio(mfxU32 aspectWidth, mfxU32 aspectHeight, mfxU32 codedWidth,
                                           mfxU32 codedHeight, mfxU16* outWidth, mfxU16* outHeight);

#endif  // KESTREL_ENCODER_SAMPLE_UTILS_H
