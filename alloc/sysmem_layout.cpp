/*
 * Sizes a system-memory frame from its FourCC and dimensions, and later turns the same format
 * record back into plane pointers and a pitch. Sizing and mapping raise width and height to
 * multiples of 32 by the same rule, so the plane offsets fall inside the bytes that were counted.
 * A change to the rounding or to a plane's place must therefore be made on both sides.
 */
#include "alloc/sysmem_layout.h"

#include <stdint.h>

namespace {

mfxU32 Align32(mfxU32 value) {
  return (value + 31) & ~31u;
}

}  // namespace

mfxU32 SysMemBitsPerPixel(mfxU32 fourCC) {
  switch (fourCC) {
    case MFX_FOURCC_NV12:
    case MFX_FOURCC_YV12:
      return 12;
    case MFX_FOURCC_YUY2:
      return 16;
    case MFX_FOURCC_RGB3:
      return 24;
    case MFX_FOURCC_RGB4:
      return 32;
    default:
      return 0;
  }
}

mfxStatus SysMemFrameBytes(const mfxFrameInfo& info, mfxU32* bytes) {
  mfxU32 bits = SysMemBitsPerPixel(info.FourCC);
  if (bits == 0) return MFX_ERR_UNSUPPORTED;
  mfxU32 w32 = Align32(info.Width);
  mfxU32 h32 = Align32(info.Height);
  // Mapping rebuilds these in 16 bits; a frame they cannot describe would be
  // mapped with wrapped offsets and rows, so it is refused here.
  mfxU32 pitch = bits == 12 ? w32 : w32 * (bits / 8);
  if (w32 > UINT16_MAX || h32 > UINT16_MAX || pitch > UINT16_MAX) return MFX_ERR_UNSUPPORTED;
  // The product is formed in 64 bits because a 32-bit format can pass the 32-bit range before the
  // division by 8. NV12 at 640 x 480 gives 12 * 640 * 480 / 8 = 460800, plus 96 is 460896.
  uint64_t total = uint64_t(bits) * w32 * h32 / 8 + kFrameHeaderSize;
  if (total > UINT32_MAX - kBufferHeaderSize) return MFX_ERR_UNSUPPORTED;
  *bytes = static_cast<mfxU32>(total);
  return MFX_ERR_NONE;
}

mfxStatus SysMemMapPlanes(const mfxFrameInfo& info, mfxU8* pixels, mfxFrameData* data) {
  mfxU16 w32 = static_cast<mfxU16>((info.Width + 31) & ~31);
  mfxU16 h32 = static_cast<mfxU16>((info.Height + 31) & ~31);
  size_t lumaBytes = size_t(w32) * h32;
  switch (info.FourCC) {
    case MFX_FOURCC_NV12:
      data->Y = pixels;
      data->UV = pixels + lumaBytes;
      data->V = data->UV + 1;
      data->Pitch = w32;
      break;
    case MFX_FOURCC_YV12:
      data->Y = pixels;
      data->V = pixels + lumaBytes;
      // V comes before U here. At 640 x 480, V starts at 307200 and U 320 * 240 = 76800 bytes
      // later, at 384000.
      data->U = data->V + size_t(w32 / 2) * (h32 / 2);
      data->Pitch = w32;
      break;
    case MFX_FOURCC_YUY2:
      data->Y = pixels;
      data->U = pixels + 1;
      data->V = pixels + 3;
      data->Pitch = static_cast<mfxU16>(2 * w32);
      break;
    case MFX_FOURCC_RGB3:
      data->R = pixels;
      data->G = pixels + 1;
      data->B = pixels + 2;
      data->Pitch = static_cast<mfxU16>(3 * w32);
      break;
    case MFX_FOURCC_RGB4:
      data->R = pixels;
      data->G = pixels + 1;
      data->B = pixels + 2;
      data->A = pixels + 3;
      data->Pitch = static_cast<mfxU16>(4 * w32);
      break;
    default:
      return MFX_ERR_UNSUPPORTED;
  }
  return MFX_ERR_NONE;
}
