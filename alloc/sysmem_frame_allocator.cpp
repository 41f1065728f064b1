/*
 * Builds frames in system memory out of blocks from a buffer allocator, either the caller's or a
 * SysMemBufferAllocator made here. CreateFrames starts each block with a FrameHeader holding the
 * picture's Info, and MapFrame reads that header back to work out the planes, so the id alone
 * describes a frame. Configure must come before the first request, as it sets the buffer allocator
 * through which frames are made, mapped and freed. Blocks are handled through its callback table,
 * not through C++ methods.
 */
#include "alloc/sysmem_frame_allocator.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "alloc/sysmem_buffer_allocator.h"
#include "alloc/sysmem_layout.h"

// Runs while this class's DisposeResponse override still exists; the base destructor could no
// longer reach it.
SysMemFrameAllocator::~SysMemFrameAllocator() {
  (void)SysMemFrameAllocator::Shutdown();  // always MFX_ERR_NONE
}

// Deletes only an allocator made here; one supplied by the caller is just forgotten.
void SysMemFrameAllocator::DropOwnedBufferAllocator() {
  if (ownsBufferAllocator) delete bufferAllocator;
  bufferAllocator = nullptr;
  ownsBufferAllocator = false;
}

// Null params keep the buffer allocator already set, or make the default one if there is none. If
// params names the very allocator owned here, it is kept, because deleting it would leave a
// dangling pointer in its place.
mfxStatus SysMemFrameAllocator::Configure(mfxAllocatorParams* params) {
  if (params) {
    SysMemAllocatorParams* sysMemParams = dynamic_cast<SysMemAllocatorParams*>(params);
    if (!sysMemParams) return MFX_ERR_NOT_INITIALIZED;
    // A second Configure must not lose a buffer allocator made by the first.
    if (sysMemParams->bufferAllocator != bufferAllocator || !ownsBufferAllocator) {
      DropOwnedBufferAllocator();
      bufferAllocator = sysMemParams->bufferAllocator;
    }
  }
  if (!bufferAllocator) {
    bufferAllocator = new (std::nothrow) SysMemBufferAllocator();
    if (!bufferAllocator) return MFX_ERR_MEMORY_ALLOC;
    ownsBufferAllocator = true;
  }
  return MFX_ERR_NONE;
}

// Frames go first, since DisposeResponse needs the buffer allocator to free their blocks.
mfxStatus SysMemFrameAllocator::Shutdown() {
  (void)BaseFrameAllocator::Shutdown();  // always MFX_ERR_NONE
  DropOwnedBufferAllocator();
  return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::ValidateRequest(mfxFrameAllocRequest* request) {
  if (!request) return MFX_ERR_NULL_PTR;
  if (!(request->Type & kOriginMask)) return MFX_ERR_UNSUPPORTED;
  if (!(request->Type & MFX_MEMTYPE_SYSTEM_MEMORY)) return MFX_ERR_UNSUPPORTED;
  return MFX_ERR_NONE;
}

// Blocks this allocator just made: the buffer allocator refuses only a
// block that is not one of its own.
void SysMemFrameAllocator::FreeBlocks(mfxMemId* mids, mfxU32 count) {
  for (mfxU32 i = 0; i < count; ++i)
    if (mids[i]) (void)bufferAllocator->Free(bufferAllocator->pthis, mids[i]);
}

// May return fewer frames than suggested. With 8 suggested and at least 5 required, a failure
// after 6 gives a response of 6, while a failure after 4 frees those and returns
// MFX_ERR_MEMORY_ALLOC.
mfxStatus SysMemFrameAllocator::CreateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
  if (!bufferAllocator) return MFX_ERR_NOT_INITIALIZED;
  mfxU32 frameBytes = 0;
  mfxStatus status = SysMemFrameBytes(request->Info, &frameBytes);
  if (status != MFX_ERR_NONE) return status;

  const mfxU32 wanted = request->NumFrameSuggested;
  mfxMemId* mids = static_cast<mfxMemId*>(calloc(wanted, sizeof(mfxMemId)));
  if (!mids) return MFX_ERR_MEMORY_ALLOC;

  FrameHeader header = {};
  header.signature = kFrameSignature;
  header.Info = request->Info;
  mfxBufferAllocator* buffers = bufferAllocator;
  mfxU32 obtained = 0;
  while (obtained < wanted) {
    mfxMemId& mid = mids[obtained];
    if (buffers->Alloc(buffers->pthis, frameBytes, request->Type, &mid) != MFX_ERR_NONE) break;
    mfxU8* block = nullptr;
    if (buffers->Lock(buffers->pthis, mid, &block) != MFX_ERR_NONE) {
      // Not counted as a frame, so it would be recorded nowhere.
      (void)buffers->Free(buffers->pthis, mid);  // its own block, as in FreeBlocks
      mid = nullptr;
      break;
    }
    memcpy(block, &header, sizeof header);
    (void)buffers->Unlock(buffers->pthis, mid);  // a block it just locked
    ++obtained;
  }

  if (obtained < request->NumFrameMin) {
    // The caller gets no response for these, so nobody else could free them.
    FreeBlocks(mids, obtained);
    free(mids);
    return MFX_ERR_MEMORY_ALLOC;
  }
  response->mids = mids;
  response->NumFrameActual = static_cast<mfxU16>(obtained);
  return MFX_ERR_NONE;
}

// Lock may already refuse the id; the frame signature then rejects a block that CreateFrames did
// not fill. On success the lock is held until UnmapFrame, and each failure after locking gives it
// back.
mfxStatus SysMemFrameAllocator::MapFrame(mfxMemId mid, mfxFrameData* data) {
  if (!bufferAllocator) return MFX_ERR_NOT_INITIALIZED;
  if (!data) return MFX_ERR_NULL_PTR;
  mfxU8* block = nullptr;
  mfxStatus status = bufferAllocator->Lock(bufferAllocator->pthis, mid, &block);
  if (status != MFX_ERR_NONE) return status;
  FrameHeader header;
  memcpy(&header, block, sizeof header);
  if (header.signature != kFrameSignature) {
    (void)bufferAllocator->Unlock(bufferAllocator->pthis, mid);  // the answer is the refusal below
    return MFX_ERR_INVALID_HANDLE;
  }
  status = SysMemMapPlanes(header.Info, block + kFrameHeaderSize, data);
  if (status != MFX_ERR_NONE) (void)bufferAllocator->Unlock(bufferAllocator->pthis, mid);  // status says why
  return status;
}

mfxStatus SysMemFrameAllocator::UnmapFrame(mfxMemId mid, mfxFrameData* data) {
  if (!bufferAllocator) return MFX_ERR_NOT_INITIALIZED;
  mfxStatus status = bufferAllocator->Unlock(bufferAllocator->pthis, mid);
  if (status != MFX_ERR_NONE) return status;
  if (data) {
    data->Pitch = 0;
    data->Y = nullptr;
    data->U = nullptr;
    data->V = nullptr;
  }
  return MFX_ERR_NONE;
}

// System-memory frames have no device handle to offer.
mfxStatus SysMemFrameAllocator::QueryNativeHandle(mfxMemId, mfxHDL*) {
  return MFX_ERR_UNSUPPORTED;
}

// Stops at the first block the buffer allocator refuses to free and leaves the id array in place;
// the array goes only once the loop completes.
mfxStatus SysMemFrameAllocator::DisposeResponse(mfxFrameAllocResponse* response) {
  if (!response) return MFX_ERR_NULL_PTR;
  if (!bufferAllocator) return MFX_ERR_NOT_INITIALIZED;
  if (response->mids) {
    for (mfxU32 i = 0; i < response->NumFrameActual; ++i) {
      if (!response->mids[i]) continue;
      mfxStatus status = bufferAllocator->Free(bufferAllocator->pthis, response->mids[i]);
      if (status != MFX_ERR_NONE) return status;
      // A later attempt after a failure then frees only what is left.
      response->mids[i] = nullptr;
    }
  }
  free(response->mids);
  response->mids = nullptr;
  return MFX_ERR_NONE;
}
