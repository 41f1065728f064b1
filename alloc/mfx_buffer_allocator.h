// A buffer allocator as the 1.x video API describes it: the object is its own
// mfxBufferAllocator table. Only the system-memory frame allocator uses one,
// and only through the table.
#ifndef KESTREL_ALLOC_MFX_BUFFER_ALLOCATOR_H
#define KESTREL_ALLOC_MFX_BUFFER_ALLOCATOR_H

#include "alloc/mfx_records.h"

class MFXBufferAllocator : public mfxBufferAllocator {
 public:
  MFXBufferAllocator();
  virtual ~MFXBufferAllocator() = default;
  MFXBufferAllocator(const MFXBufferAllocator&) = delete;
  MFXBufferAllocator& operator=(const MFXBufferAllocator&) = delete;

  [[nodiscard]] virtual mfxStatus AllocateBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) = 0;
  [[nodiscard]] virtual mfxStatus MapBuffer(mfxMemId mid, mfxU8** ptr) = 0;
  [[nodiscard]] virtual mfxStatus UnmapBuffer(mfxMemId mid) = 0;
  [[nodiscard]] virtual mfxStatus ReleaseBuffer(mfxMemId mid) = 0;

 private:
  [[nodiscard]] static mfxStatus MFX_CDECL AllocBridge(mfxHDL pthis, mfxU32 nbytes, mfxU16 type,
                                                       mfxMemId* mid);
  [[nodiscard]] static mfxStatus MFX_CDECL LockBridge(mfxHDL pthis, mfxMemId mid, mfxU8** ptr);
  [[nodiscard]] static mfxStatus MFX_CDECL UnlockBridge(mfxHDL pthis, mfxMemId mid);
  [[nodiscard]] static mfxStatus MFX_CDECL FreeBridge(mfxHDL pthis, mfxMemId mid);
};

#endif  // KESTREL_ALLOC_MFX_BUFFER_ALLOCATOR_H
