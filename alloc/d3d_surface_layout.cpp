/*
 * Translates API FourCC codes into Direct3D formats and finds the planes inside a locked surface.
 * The three functions cover the same six formats, so a format added to one has to be added to the
 * others.
 */
#include "alloc/d3d_surface_layout.h"

#include <stdint.h>

bool D3DFormatForFourCC(mfxU32 fourCC, D3DFORMAT* format) {
  switch (fourCC) {
    case MFX_FOURCC_NV12:
      *format = kD3DFormatNV12;
      return true;
    case MFX_FOURCC_YV12:
      *format = kD3DFormatYV12;
      return true;
    case MFX_FOURCC_YUY2:
      *format = D3DFMT_YUY2;
      return true;
    case MFX_FOURCC_RGB3:
      *format = D3DFMT_R8G8B8;
      return true;
    case MFX_FOURCC_RGB4:
      *format = D3DFMT_A8R8G8B8;
      return true;
    case MFX_FOURCC_P8:
      *format = D3DFMT_P8;
      return true;
    default:
      return false;
  }
}

bool D3DFormatMappable(D3DFORMAT format) {
  switch (static_cast<DWORD>(format)) {
    case static_cast<DWORD>(kD3DFormatNV12):
    case static_cast<DWORD>(kD3DFormatYV12):
    case D3DFMT_YUY2:
    case D3DFMT_R8G8B8:
    case D3DFMT_A8R8G8B8:
    case D3DFMT_P8:
      return true;
    default:
      return false;
  }
}

bool MapD3DPlanes(D3DFORMAT format, mfxU8* bits, INT pitch, UINT height, mfxFrameData* data) {
  if (!D3DFormatMappable(format)) return false;
  // A truncated Pitch would send every row after the first to the wrong place.
  if (pitch < 0 || pitch > UINT16_MAX) return false;
  size_t planeBytes = size_t(pitch) * height;
  switch (static_cast<DWORD>(format)) {
    // With pitch 1024 and height 768, UV starts at byte 786432 and V one byte later, as the
    // samples are interleaved.
    case static_cast<DWORD>(kD3DFormatNV12):
      data->Y = bits;
      data->UV = bits + planeBytes;
      data->V = data->UV + 1;
      break;
    // V comes before U, and each takes a quarter of the luma bytes: with the same sizes V is at
    // 786432 and U at 983040.
    case static_cast<DWORD>(kD3DFormatYV12):
      data->Y = bits;
      data->V = bits + planeBytes;
      data->U = data->V + planeBytes / 4;
      break;
    case D3DFMT_YUY2:
      data->Y = bits;
      data->U = bits + 1;
      data->V = bits + 3;
      break;
    // Bytes run blue, green, red in memory for both formats.
    case D3DFMT_R8G8B8:
    case D3DFMT_A8R8G8B8:
      data->B = bits;
      data->G = bits + 1;
      data->R = bits + 2;
      break;
    case D3DFMT_P8:
      data->Y = bits;
      data->U = nullptr;
      data->V = nullptr;
      break;
  }
  data->Pitch = static_cast<mfxU16>(pitch);
  return true;
}
