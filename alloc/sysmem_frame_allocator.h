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

  [[nodiscard]] mfxStatus Configure(mfxAllocatorParams* params) override;
  [[nodiscard]] mfxStatus Shutdown() override;
  [[nodiscard]] mfxStatus MapFrame(mfxMemId mid, mfxFrameData* data) override;
  [[nodiscard]] mfxStatus UnmapFrame(mfxMemId mid, mfxFrameData* data) override;
  [[nodiscard]] mfxStatus QueryNativeHandle(mfxMemId mid, mfxHDL* handle) override;

 protected:
  [[nodiscard]] mfxStatus ValidateRequest(mfxFrameAllocRequest* request) override;
  [[nodiscard]] mfxStatus DisposeResponse(mfxFrameAllocResponse* response) override;
  [[nodiscard]] mfxStatus CreateFrames(mfxFrameAllocRequest* request,
                                       mfxFrameAllocResponse* response) override;

 private:
  void DropOwnedBufferAllocator();
  // Gives the first `count` blocks of `mids` back; used when a request fails.
  void FreeBlocks(mfxMemId* mids, mfxU32 count);

  MFXBufferAllocator* bufferAllocator = nullptr;
  bool ownsBufferAllocator = false;
};

#endif  // KESTREL_ALLOC_SYSMEM_FRAME_ALLOCATOR_H
