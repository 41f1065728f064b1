/*
 * Connects the C callback table that the video API calls to the virtual methods of a C++
 * allocator. The constructor zeroes the table and points its entries at static bridges; each
 * bridge casts pthis back to the object, forwards the other arguments unchanged and returns the
 * method's status. Configure and Shutdown have no bridge, so they are called directly on the
 * object.
 */
#include "alloc/mfx_frame_allocator.h"

#include <string.h>

MFXFrameAllocator::MFXFrameAllocator() {
  mfxFrameAllocator* table = this;
  // Sized by the base type: clearing the whole object would also wipe its virtual table pointer.
  memset(table, 0, sizeof *table);
  pthis = this;
  Alloc = AllocBridge;
  Lock = LockBridge;
  Unlock = UnlockBridge;
  GetHDL = GetHDLBridge;
  Free = FreeBridge;
}

// The video API may call with whatever pthis it holds; a null one is refused
// the way the API reports an allocator it cannot use.
mfxStatus MFX_CDECL MFXFrameAllocator::AllocBridge(mfxHDL pthis, mfxFrameAllocRequest* request,
                                                   mfxFrameAllocResponse* response) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(pthis)->AllocateFrames(request, response);
}

mfxStatus MFX_CDECL MFXFrameAllocator::LockBridge(mfxHDL pthis, mfxMemId mid, mfxFrameData* data) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(pthis)->MapFrame(mid, data);
}

mfxStatus MFX_CDECL MFXFrameAllocator::UnlockBridge(mfxHDL pthis, mfxMemId mid, mfxFrameData* data) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(pthis)->UnmapFrame(mid, data);
}

mfxStatus MFX_CDECL MFXFrameAllocator::GetHDLBridge(mfxHDL pthis, mfxMemId mid, mfxHDL* handle) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(pthis)->QueryNativeHandle(mid, handle);
}

mfxStatus MFX_CDECL MFXFrameAllocator::FreeBridge(mfxHDL pthis, mfxFrameAllocResponse* response) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(pthis)->ReleaseFrames(response);
}
