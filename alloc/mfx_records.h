// The video API records the allocators are built on. The 2.x headers dropped
// the buffer allocator table of the 1.x API; it is declared here with the 1.x
// layout for those headers only.
#ifndef KESTREL_ALLOC_MFX_RECORDS_H
#define KESTREL_ALLOC_MFX_RECORDS_H

#include <vpl/mfxvideo.h>

#if MFX_VERSION_MAJOR >= 2
typedef struct {
  mfxU32 reserved[4];
  mfxHDL pthis;
  mfxStatus(MFX_CDECL* Alloc)(mfxHDL pthis, mfxU32 nbytes, mfxU16 type, mfxMemId* mid);
  mfxStatus(MFX_CDECL* Lock)(mfxHDL pthis, mfxMemId mid, mfxU8** ptr);
  mfxStatus(MFX_CDECL* Unlock)(mfxHDL pthis, mfxMemId mid);
  mfxStatus(MFX_CDECL* Free)(mfxHDL pthis, mfxMemId mid);
} mfxBufferAllocator;
#endif

#endif  // KESTREL_ALLOC_MFX_RECORDS_H
