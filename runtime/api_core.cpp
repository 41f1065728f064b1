// Handles, the frame allocator and synchronisation.
#include "runtime/export.h"
#include "runtime/session.h"

KESTREL_RT_API mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator* allocator) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(session->lock);
  if (session->encoder) return MFX_ERR_UNDEFINED_BEHAVIOR;  // frames may be mapped with the old one
  session->hasAllocator = allocator != nullptr;
  // The session keeps its own copy of the struct, so the host's may go after the call; null clears
  // the copy and the flag together.
  session->allocator = allocator ? *allocator : mfxFrameAllocator{};
  return MFX_ERR_NONE;
}

KESTREL_RT_API mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!hdl) return MFX_ERR_NULL_PTR;
  // The unsigned cast turns a negative type into a huge one, so this single test keeps the index
  // within the array at both ends.
  if (static_cast<uint32_t>(type) >= _mfxSession::kHandleTypes) return MFX_ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(session->lock);
  // Setting the same handle again succeeds; a different one is refused, so a handle never changes
  // once set.
  if (session->handles[type] && session->handles[type] != hdl) return MFX_ERR_UNDEFINED_BEHAVIOR;
  session->handles[type] = hdl;
  return MFX_ERR_NONE;
}

KESTREL_RT_API mfxStatus MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType type, mfxHDL* hdl) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!hdl) return MFX_ERR_NULL_PTR;
  if (static_cast<uint32_t>(type) >= _mfxSession::kHandleTypes) return MFX_ERR_UNSUPPORTED;
  std::lock_guard<std::mutex> guard(session->lock);
  if (!session->handles[type]) return MFX_ERR_NOT_FOUND;
  *hdl = session->handles[type];
  return MFX_ERR_NONE;
}

// Waits without the session's lock, so that pictures can be submitted from
// another thread meanwhile; the encoder stays alive until the wait is over.
KESTREL_RT_API mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!syncp) return MFX_ERR_NULL_PTR;
  std::shared_ptr<kestrel_rt::AvcEncoder> encoder;
  uint64_t number;
  {
    std::lock_guard<std::mutex> guard(session->lock);
    number = session->NumberOf(syncp);
    // Zero means the sync point gave no frame number, so nothing is waited for.
    if (!number) return MFX_ERR_UNDEFINED_BEHAVIOR;
    for (const auto& range : session->dropped)
      if (number >= range.first && number <= range.second) return MFX_ERR_ABORTED;
    // Numbers below encoderFirst came from an encoder since closed. The dropped ranges were
    // checked just above, so such a number left here counts as finished.
    if (number < session->encoderFirst || !session->encoder) return MFX_ERR_NONE;
    // The shared reference outlives the guard: a close on another thread can then empty the
    // session's pointer without destroying the encoder under the wait below.
    encoder = session->encoder;
  }
  return encoder->Sync(number, wait);
}
