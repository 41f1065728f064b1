#include "runtime/input_picture.h"

#include <stddef.h>

namespace kestrel_rt {

InputPicture::~InputPicture() {
  if (isLocked_) allocator_->Unlock(allocator_->pthis, surface_->Data.MemId, &locked_);
}

mfxStatus InputPicture::Map(x264_image_t* image) {
  const mfxFrameInfo& info = surface_->Info;
  const mfxFrameInfo& want = cfg_.frameInfo;
  if (info.FourCC != MFX_FOURCC_NV12) return MFX_ERR_INVALID_VIDEO_PARAM;
  // The surface must hold the whole coded picture where the set-up said.
  if (info.Width < want.CropX + want.CropW || info.Height < want.CropY + want.CropH)
    return MFX_ERR_INVALID_VIDEO_PARAM;

  const mfxFrameData* data = &surface_->Data;
  const bool video = cfg_.ioPattern == MFX_IOPATTERN_IN_VIDEO_MEMORY;
  if (video || (!data->Y && data->MemId)) {
    if (!allocator_ || !allocator_->Lock) return MFX_ERR_NOT_INITIALIZED;
    if (!data->MemId) return MFX_ERR_NULL_PTR;
    locked_ = mfxFrameData{};
    if (allocator_->Lock(allocator_->pthis, data->MemId, &locked_) != MFX_ERR_NONE)
      return MFX_ERR_LOCK_MEMORY;
    isLocked_ = true;
    data = &locked_;
  }
  const uint32_t pitch = (uint32_t(data->PitchHigh) << 16) | data->PitchLow;
  if (!data->Y || !data->UV) return MFX_ERR_NULL_PTR;
  if (pitch < uint32_t(want.CropX) + want.CropW) return MFX_ERR_UNDEFINED_BEHAVIOR;

  image->i_csp = X264_CSP_NV12;
  image->i_plane = 2;
  image->i_stride[0] = int(pitch);
  image->i_stride[1] = int(pitch);
  image->plane[0] = data->Y + size_t(want.CropY) * pitch + want.CropX;
  image->plane[1] = data->UV + size_t(want.CropY / 2) * pitch + want.CropX;
  return MFX_ERR_NONE;
}

}  // namespace kestrel_rt
