// Direct3D 9 surface formats of the video-memory allocator, and the planes of
// a locked surface as the video API wants them.
#ifndef KESTREL_ALLOC_D3D_SURFACE_LAYOUT_H
#define KESTREL_ALLOC_D3D_SURFACE_LAYOUT_H

#include "alloc/mfx_records.h"
#include "platform/d3d.h"

constexpr D3DFORMAT kD3DFormatNV12 = static_cast<D3DFORMAT>(MFX_FOURCC_NV12);
constexpr D3DFORMAT kD3DFormatYV12 = static_cast<D3DFORMAT>(MFX_FOURCC_YV12);

// Surface format for a request FourCC; false for a FourCC without one.
[[nodiscard]] bool D3DFormatForFourCC(mfxU32 fourCC, D3DFORMAT* format);

// Whether MapD3DPlanes can lay out a surface of `format`.
bool D3DFormatMappable(D3DFORMAT format);

// Plane pointers and Pitch of a locked surface of `format`, `height` rows of
// luma at `bits` with row `pitch`. False, with `data` untouched, when the
// format is not mappable or the pitch does not fit the 16-bit Pitch field.
[[nodiscard]] bool MapD3DPlanes(D3DFORMAT format, mfxU8* bits, INT pitch, UINT height, mfxFrameData* data);

#endif  // KESTREL_ALLOC_D3D_SURFACE_LAYOUT_H
