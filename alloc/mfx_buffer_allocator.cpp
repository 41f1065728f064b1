/*
 * Lets the C callback table of the 1.x API drive a C++ object: the constructor fills the table
 * with static bridges, which turn pthis back into the object and call its virtual method.
 */
#include "alloc/mfx_buffer_allocator.h"

#include <string.h>

MFXBufferAllocator::MFXBufferAllocator() {
  mfxBufferAllocator* table = this;
  // Cleared through the base type, so that the zeroing stops at the table and spares the object's
  // virtual table pointer.
  memset(table, 0, sizeof *table);
  pthis = this;
  Alloc = AllocBridge;
  Lock = LockBridge;
  Unlock = UnlockBridge;
  Free = FreeBridge;
}

mfxStatus MFX_CDECL MFXBufferAllocator::AllocBridge(mfxHDL pthis, mfxU32 nbytes, mfxU16 type, mfxMemId* mid) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXBufferAllocator*>(pthis)->AllocateBuffer(nbytes, type, mid);
}

mfxStatus MFX_CDECL MFXBufferAllocator::LockBridge(mfxHDL pthis, mfxMemId mid, mfxU8** ptr) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXBufferAllocator*>(pthis)->MapBuffer(mid, ptr);
}

mfxStatus MFX_CDECL MFXBufferAllocator::UnlockBridge(mfxHDL pthis, mfxMemId mid) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXBufferAllocator*>(pthis)->UnmapBuffer(mid);
}

mfxStatus MFX_CDECL MFXBufferAllocator::FreeBridge(mfxHDL pthis, mfxMemId mid) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXBufferAllocator*>(pthis)->ReleaseBuffer(mid);
}
