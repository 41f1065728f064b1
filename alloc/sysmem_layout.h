// Byte layout of system-memory blocks and frames. A buffer block carries a
// 32-byte header; a frame block (the caller's bytes of a buffer) starts with
// a 96-byte FrameHeader that remembers the format, then the pixels, whose
// width and height are raised to multiples of 32.
#ifndef KESTREL_ALLOC_SYSMEM_LAYOUT_H
#define KESTREL_ALLOC_SYSMEM_LAYOUT_H

#include <stddef.h>

#include "alloc/mfx_records.h"

constexpr mfxU32 kBufferSignature = 0x46465542;  // "BUFF"
constexpr mfxU32 kBufferHeaderSize = 32;
constexpr mfxU32 kFrameSignature = 0x454D5246;  // "FRME"
constexpr mfxU32 kFrameHeaderSize = 96;

struct BufferHeader {
  mfxU32 signature;
  mfxU32 nbytes;
  mfxU16 type;
  mfxU8 reserved[22];
};
static_assert(sizeof(BufferHeader) == kBufferHeaderSize, "buffer header is 32 bytes");

struct FrameHeader {
  mfxU32 signature;
  mfxFrameInfo Info;
  mfxU8 reserved[24];
};
static_assert(sizeof(mfxFrameInfo) == 68, "the frame header holds a 68-byte mfxFrameInfo");
static_assert(offsetof(FrameHeader, Info) == 4, "Info follows the signature");
static_assert(sizeof(FrameHeader) == kFrameHeaderSize, "frame header is 96 bytes");

// Bits per pixel used to size a frame of `fourCC`; 0 for a format the
// system-memory allocator does not lay out.
mfxU32 SysMemBitsPerPixel(mfxU32 fourCC);

// Bytes of one frame block (header and pixels) for `info`. MFX_ERR_UNSUPPORTED
// for an unknown FourCC, and for sizes the layout cannot express: a 16-bit
// W32, H32 or Pitch that would overflow, or a block whose buffer (with its
// own header) would pass the 32-bit limit.
[[nodiscard]] mfxStatus SysMemFrameBytes(const mfxFrameInfo& info, mfxU32* bytes);

// Plane pointers and Pitch of a frame whose pixels start at `pixels`, from the
// format in `info`. Touches nothing on MFX_ERR_UNSUPPORTED.
[[nodiscard]] mfxStatus SysMemMapPlanes(const mfxFrameInfo& info, mfxU8* pixels, mfxFrameData* data);

#endif  // KESTREL_ALLOC_SYSMEM_LAYOUT_H
