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

  mfxStatus Shutdown() override;
  mfxStatus AllocateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;
  mfxStatus ReleaseFrames(mfxFrameAllocResponse* response) override;

 protected:
  virtual bool SameResponse(const mfxFrameAllocResponse* a, const mfxFrameAllocResponse* b);
  virtual mfxStatus ValidateRequest(mfxFrameAllocRequest* request);
  virtual mfxStatus DisposeResponse(mfxFrameAllocResponse* response) = 0;
  virtual mfxStatus CreateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;

  ResponseList internalResponses;
  ExternalFrameSlot externalSlots[kExternalSlots];

 private:
  mfxStatus AllocateExternal(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response);
  mfxStatus AllocateInternal(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response);
  mfxStatus DisposeRecorded(const mfxFrameAllocResponse& recorded, mfxFrameAllocResponse* response);
};

#endif  // KESTREL_ALLOC_BASE_FRAME_ALLOCATOR_H
