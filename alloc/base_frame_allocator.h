// Bookkeeping shared by every frame allocator: which requests are accepted,
// external requests shared by origin through four slots, internal requests
// recorded one by one, and the matching of a response given back.
#ifndef KESTREL_ALLOC_BASE_FRAME_ALLOCATOR_H
#define KESTREL_ALLOC_BASE_FRAME_ALLOCATOR_H

#include "alloc/mfx_frame_allocator.h"
#include "alloc/response_list.h"

struct ExternalFrameSlot {
  mfxU32 useCount;  // holders of `response`; 0 marks a free slot
  mfxFrameAllocResponse response;
  mfxU16 origin;  // the FROM bits (0x0F00) of the request that filled the slot
};

class BaseFrameAllocator : public MFXFrameAllocator {
 public:
  static constexpr int kExternalSlots = 4;
  static constexpr mfxU16 kOriginMask = 0x0F00;

  BaseFrameAllocator();
  ~BaseFrameAllocator() override = default;

  [[nodiscard]] mfxStatus Shutdown() override;
  [[nodiscard]] mfxStatus AllocateFrames(mfxFrameAllocRequest* request,
                                         mfxFrameAllocResponse* response) override;
  [[nodiscard]] mfxStatus ReleaseFrames(mfxFrameAllocResponse* response) override;

 protected:
  [[nodiscard]] virtual bool SameResponse(const mfxFrameAllocResponse* a, const mfxFrameAllocResponse* b);
  [[nodiscard]] virtual mfxStatus ValidateRequest(mfxFrameAllocRequest* request);
  [[nodiscard]] virtual mfxStatus DisposeResponse(mfxFrameAllocResponse* response) = 0;
  [[nodiscard]] virtual mfxStatus CreateFrames(mfxFrameAllocRequest* request,
                                               mfxFrameAllocResponse* response) = 0;

  ResponseList internalResponses;
  ExternalFrameSlot externalSlots[kExternalSlots];

 private:
  [[nodiscard]] mfxStatus AllocateExternal(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response);
  [[nodiscard]] mfxStatus AllocateInternal(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response);
  [[nodiscard]] mfxStatus DisposeRecorded(const mfxFrameAllocResponse& recorded,
                                          mfxFrameAllocResponse* response);
};

#endif  // KESTREL_ALLOC_BASE_FRAME_ALLOCATOR_H
