/*
 * Hands out heap blocks that start with a BufferHeader, followed by the caller's bytes.
 * AllocateBuffer writes a signature into the header, and the other calls check it through
 * ValidBlock before they use the block. MapBuffer merely computes an address, so UnmapBuffer has
 * nothing to undo and just reports whether the id is valid.
 */
#include "alloc/sysmem_buffer_allocator.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "alloc/sysmem_layout.h"

namespace {

// Reads the memory at mid, so a non-null mid must point to readable memory; null or a wrong
// signature gives null.
BufferHeader* ValidBlock(mfxMemId mid) {
  if (!mid) return nullptr;
  BufferHeader* header = static_cast<BufferHeader*>(mid);
  mfxU32 signature;
  memcpy(&signature, &header->signature, sizeof signature);
  return signature == kBufferSignature ? header : nullptr;
}

}  // namespace

mfxStatus SysMemBufferAllocator::AllocateBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) {
  if (!mid) return MFX_ERR_NULL_PTR;
  if (!(type & MFX_MEMTYPE_SYSTEM_MEMORY)) return MFX_ERR_UNSUPPORTED;
  // The header is counted in 32 bits too; a count it would wrap is refused.
  if (nbytes > UINT32_MAX - kBufferHeaderSize) return MFX_ERR_UNSUPPORTED;
  // A request for 100 bytes takes 100 plus kBufferHeaderSize, all zeroed.
  void* block = calloc(1, size_t(nbytes) + kBufferHeaderSize);
  if (!block) return MFX_ERR_MEMORY_ALLOC;
  BufferHeader header = {};
  header.signature = kBufferSignature;
  header.nbytes = nbytes;
  header.type = type;
  memcpy(block, &header, sizeof header);
  *mid = block;
  return MFX_ERR_NONE;
}

mfxStatus SysMemBufferAllocator::MapBuffer(mfxMemId mid, mfxU8** ptr) {
  if (!ptr) return MFX_ERR_NULL_PTR;
  BufferHeader* header = ValidBlock(mid);
  if (!header) return MFX_ERR_INVALID_HANDLE;
  *ptr = reinterpret_cast<mfxU8*>(header) + kBufferHeaderSize;
  return MFX_ERR_NONE;
}

mfxStatus SysMemBufferAllocator::UnmapBuffer(mfxMemId mid) {
  return ValidBlock(mid) ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
}

mfxStatus SysMemBufferAllocator::ReleaseBuffer(mfxMemId mid) {
  BufferHeader* header = ValidBlock(mid);
  if (!header) return MFX_ERR_INVALID_HANDLE;
  // Wiped so that a block freed by mistake does not keep looking live.
  memset(&header->signature, 0, sizeof header->signature);
  free(header);
  return MFX_ERR_NONE;
}
