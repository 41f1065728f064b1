#include "alloc/base_frame_allocator.h"

#include <string.h>

BaseFrameAllocator::BaseFrameAllocator() {
  memset(externalSlots, 0, sizeof externalSlots);
}

mfxStatus BaseFrameAllocator::AllocateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
  if (!request || !response || request->NumFrameSuggested == 0) return MFX_ERR_MEMORY_ALLOC;
  if (ValidateRequest(request) != MFX_ERR_NONE) return MFX_ERR_UNSUPPORTED;
  // Internal plus external counts as external: the frames are shared.
  if (request->Type & MFX_MEMTYPE_EXTERNAL_FRAME) return AllocateExternal(request, response);
  return AllocateInternal(request, response);
}

mfxStatus BaseFrameAllocator::AllocateExternal(mfxFrameAllocRequest* request,
                                               mfxFrameAllocResponse* response) {
  for (ExternalFrameSlot& slot : externalSlots) {
    if (!(slot.origin & request->Type)) continue;
    if (request->NumFrameMin > slot.response.NumFrameActual) return MFX_ERR_MEMORY_ALLOC;
    ++slot.useCount;
    *response = slot.response;
    return MFX_ERR_NONE;
  }
  for (ExternalFrameSlot& slot : externalSlots) {
    if (slot.useCount != 0) continue;
    mfxStatus status = CreateFrames(request, response);
    if (status != MFX_ERR_NONE) return status;
    slot.response = *response;
    slot.useCount = 1;
    slot.origin = request->Type & kOriginMask;
    return MFX_ERR_NONE;
  }
  return MFX_ERR_MEMORY_ALLOC;
}

mfxStatus BaseFrameAllocator::AllocateInternal(mfxFrameAllocRequest* request,
                                               mfxFrameAllocResponse* response) {
  ResponseList::Entry* entry = internalResponses.Append();
  if (!entry) return MFX_ERR_MEMORY_ALLOC;
  mfxStatus status = CreateFrames(request, response);
  if (status != MFX_ERR_NONE) {
    internalResponses.Remove(entry);
    return status;
  }
  entry->response = *response;
  return MFX_ERR_NONE;
}

bool BaseFrameAllocator::SameResponse(const mfxFrameAllocResponse* a, const mfxFrameAllocResponse* b) {
  return a->mids && b->mids && a->mids[0] == b->mids[0] && a->NumFrameActual == b->NumFrameActual;
}

// The frames are disposed through the record this allocator kept, so only the
// array it allocated is ever freed, even when the caller hands back a copy of
// the response with an array of its own; the caller's response then shows the
// outcome (mids cleared once the frames are gone).
mfxStatus BaseFrameAllocator::DisposeRecorded(const mfxFrameAllocResponse& recorded,
                                              mfxFrameAllocResponse* response) {
  mfxFrameAllocResponse disposed = recorded;
  mfxStatus status = DisposeResponse(&disposed);
  response->mids = disposed.mids;
  return status;
}

mfxStatus BaseFrameAllocator::ReleaseFrames(mfxFrameAllocResponse* response) {
  if (!response) return MFX_ERR_INVALID_HANDLE;
  for (ExternalFrameSlot& slot : externalSlots) {
    if (slot.useCount == 0 || !SameResponse(response, &slot.response)) continue;
    if (--slot.useCount > 0) return MFX_ERR_NONE;
    mfxStatus status = DisposeRecorded(slot.response, response);
    memset(&slot, 0, sizeof slot);
    return status;
  }
  for (ResponseList::Entry* entry = internalResponses.First(); entry; entry = entry->next) {
    if (!SameResponse(response, &entry->response)) continue;
    mfxStatus status = DisposeRecorded(entry->response, response);
    internalResponses.Remove(entry);
    return status;
  }
  return MFX_ERR_INVALID_HANDLE;
}

mfxStatus BaseFrameAllocator::ValidateRequest(mfxFrameAllocRequest* request) {
  if (!request) return MFX_ERR_NULL_PTR;
  if (!(request->Type & kOriginMask)) return MFX_ERR_UNSUPPORTED;
  return MFX_ERR_NONE;
}

// Everything goes, whatever a frame answers: a surface or block that cannot
// be given back has no one else to go to, and the records must not outlive
// the allocator.
mfxStatus BaseFrameAllocator::Shutdown() {
  for (ExternalFrameSlot& slot : externalSlots) {
    (void)DisposeResponse(&slot.response);
    memset(&slot, 0, sizeof slot);
  }
  while (!internalResponses.Empty()) {
    ResponseList::Entry* entry = internalResponses.First();
    (void)DisposeResponse(&entry->response);
    internalResponses.Remove(entry);
  }
  return MFX_ERR_NONE;
}
