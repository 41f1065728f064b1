// Frames in heap memory: one buffer per frame from a buffer allocator, with a
// header in each frame that carries its format for mapping.
#ifndef KESTREL_ALLOC_SYSMEM_FRAME_ALLOCATOR_H
#define KESTREL_ALLOC_SYSMEM_FRAME_ALLOCATOR_H

#include "alloc/base_frame_allocator.h"
#include "alloc/mfx_buffer_allocator.h"

struct SysMemAllocatorParams : mfxAllocatorParams {
  MFXBufferAllocator* bufferAllocator = nullptr;  // not owned by the record
};

class SysMemFrameAllocator : public BaseFrameAllocator {
 public:
  SysMemFrameAllocator() = default;
  ~SysMemFrameAllocator() override;

  mfxStatus Configure(mfxAllocatorParams* params) override;
  mfxStatus Shutdown() override;
  mfxStatus MapFrame(mfxMemId mid, mfxFrameData* data) override;
  mfxStatus UnmapFrame(mfxMemId mid, mfxFrameData* data) override;
  mfxStatus QueryNativeHandle(mfxMemId mid, mfxHDL* handle) override;

 protected:
  mfxStatus ValidateRequest(mfxFrameAllocRequest* request) override;
  mfxStatus DisposeResponse(mfxFrameAllocResponse* response) override;
  mfxStatus CreateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;

 private:
  void DropOwnedBufferAllocator();
  // Gives the first `count` blocks of `mids` back; used when a request fails.
  void FreeBlocks(mfxMemId* mids, mfxU32 count);

  MFXBufferAllocator* bufferAllocator = nullptr;
  bool ownsBufferAllocator = false;
};

#endif  // KESTREL_ALLOC_SYSMEM_FRAME_ALLOCATOR_H
