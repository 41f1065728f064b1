// Zero-filled heap blocks behind a signature header; the block address is the
// memory id, so the allocator keeps no records of its own.
#ifndef KESTREL_ALLOC_SYSMEM_BUFFER_ALLOCATOR_H
#define KESTREL_ALLOC_SYSMEM_BUFFER_ALLOCATOR_H

#include "alloc/mfx_buffer_allocator.h"

class SysMemBufferAllocator : public MFXBufferAllocator {
 public:
  SysMemBufferAllocator() = default;
  ~SysMemBufferAllocator() override = default;

  [[nodiscard]] mfxStatus AllocateBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) override;
  [[nodiscard]] mfxStatus MapBuffer(mfxMemId mid, mfxU8** ptr) override;
  [[nodiscard]] mfxStatus UnmapBuffer(mfxMemId mid) override;
  [[nodiscard]] mfxStatus ReleaseBuffer(mfxMemId mid) override;
};

#endif  // KESTREL_ALLOC_SYSMEM_BUFFER_ALLOCATOR_H
