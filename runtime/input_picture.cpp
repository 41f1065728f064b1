/*
 * Lends a caller's surface to libx264 without copying it: Take checks the surface and points the
 * image's planes into its memory, and Release ends the loan. A non-null heldSurface means there is
 * something to give back, and mapped that an Unlock is owed as well. Taking again or
 * move-assigning gives back the old surface first, so one object holds at most one.
 */
#include "runtime/input_picture.h"

#include <stddef.h>

namespace kestrel_rt {

InputPicture& InputPicture::operator=(InputPicture&& other) noexcept {
  if (this != &other) {
    Release();
    heldSurface = other.heldSurface;
    mappedBy = other.mappedBy;
    mappedData = other.mappedData;
    mapped = other.mapped;
    // The source forgets the surface, or its destructor would unmap it and lower Data.Locked a
    // second time.
    other.heldSurface = nullptr;
    other.mapped = false;
  }
  return *this;
}

mfxStatus InputPicture::Take(const EncodeConfig& cfg, mfxFrameSurface1* surface,
                             const mfxFrameAllocator* allocator, x264_image_t* image) {
  Release();
  const mfxFrameInfo& info = surface->Info;
  const mfxFrameInfo& want = cfg.frameInfo;
  if (info.FourCC != MFX_FOURCC_NV12) return MFX_ERR_INVALID_VIDEO_PARAM;
  // The surface must hold the whole coded picture where the set-up said.
  if (info.Width < want.CropX + want.CropW || info.Height < want.CropY + want.CropH)
    return MFX_ERR_INVALID_VIDEO_PARAM;

  const mfxFrameData* data = &surface->Data;
  const bool video = cfg.ioPattern == MFX_IOPATTERN_IN_VIDEO_MEMORY;
  if (video || (!data->Y && data->MemId)) {
    if (!allocator || !allocator->Lock || !allocator->Unlock) return MFX_ERR_NOT_INITIALIZED;
    if (!data->MemId) return MFX_ERR_NULL_PTR;
    mfxFrameData locked{};
    if (allocator->Lock(allocator->pthis, data->MemId, &locked) != MFX_ERR_NONE) return MFX_ERR_LOCK_MEMORY;
    // The table is copied so that Release can unmap later without the caller's allocator pointer.
    mappedBy = *allocator;
    mappedData = locked;
    mapped = true;
    heldSurface = surface;  // so that a refusal below unmaps it
    data = &mappedData;
  }
  const uint32_t pitch = (uint32_t(data->PitchHigh) << 16) | data->PitchLow;
  mfxStatus st = MFX_ERR_NONE;
  if (!data->Y || !data->UV)
    st = MFX_ERR_NULL_PTR;
  else if (pitch < uint32_t(want.CropX) + want.CropW)
    st = MFX_ERR_UNDEFINED_BEHAVIOR;
  if (st != MFX_ERR_NONE) {
    // Not Release: Data.Locked has not been raised yet, and Release would lower it.
    if (mapped) mappedBy.Unlock(mappedBy.pthis, surface->Data.MemId, &mappedData);
    mapped = false;
    heldSurface = nullptr;
    return st;
  }

  image->i_csp = X264_CSP_NV12;
  image->i_plane = 2;
  image->i_stride[0] = int(pitch);
  image->i_stride[1] = int(pitch);
  // With CropX 8, CropY 16 and a pitch of 1920, luma starts at byte 30728 and the half-height
  // chroma at 15368.
  image->plane[0] = data->Y + size_t(want.CropY) * pitch + want.CropX;
  image->plane[1] = data->UV + size_t(want.CropY / 2) * pitch + want.CropX;
  heldSurface = surface;
  __atomic_fetch_add(&heldSurface->Data.Locked, 1, __ATOMIC_RELAXED);
  return MFX_ERR_NONE;
}

void InputPicture::Release() {
  if (!heldSurface) return;
  if (mapped) mappedBy.Unlock(mappedBy.pthis, heldSurface->Data.MemId, &mappedData);
  // Release order: the host that sees the counter drop may write the planes.
  __atomic_fetch_sub(&heldSurface->Data.Locked, 1, __ATOMIC_RELEASE);
  heldSurface = nullptr;
  mapped = false;
}

}  // namespace kestrel_rt
