// Puts a host picture into an NV12 surface: picks the kernel for the layout
// and size, computes the plane origins, and maps video memory around it.
#include "alloc/base_frame_allocator.h"
#include "encoder/IntelKestrel.h"
#include "encoder/loaders/loaders.h"

// An unmap that fails leaves nothing to undo: the copy is done (or was not
// made), and the surface maps afresh for the next frame.
void CIntelKestrel::UnmapSurface(mfxFrameData* data) {
  (void)frameAllocator->Unlock(frameAllocator->pthis, data->MemId, data);
}

bool CIntelKestrel::LoadSurface(const uint8_t* frame, mfxFrameSurface1* surface) {
  mfxFrameData& data = surface->Data;
  const mfxFrameInfo& info = surface->Info;

  if (useVideoMemory) {
    // Copying through the pointers of a failed map would write anywhere.
    if (frameAllocator->Lock(frameAllocator->pthis, data.MemId, &data) != MFX_ERR_NONE) return false;
    if (!data.Y || !data.UV) {
      UnmapSurface(&data);
      return false;
    }
  } else if (!data.Y || !data.UV) {
    return false;
  }

  int32_t width = info.CropW, height = info.CropH;
  if (!width || !height) {
    width = info.Width;
    height = info.Height;
  }
  const int32_t pitch = data.Pitch;
  uint8_t* yOrigin = data.Y + static_cast<size_t>(info.CropY) * pitch + info.CropX;
  uint8_t* uvOrigin = data.UV + static_cast<size_t>(info.CropY / 2) * pitch + info.CropX;

  if (config.inputFormat != KestrelInputFormatYUY2)
    CopyNv12Planes(yOrigin, uvOrigin, pitch, frame, width, height);
  else if (width % 16 == 0 && height % 16 == 0)
    ConvertYuy2ToNv12RoundUp(yOrigin, uvOrigin, frame, width, height, pitch);
  else
    ConvertYuy2ToNv12(yOrigin, uvOrigin, uvOrigin + 1, frame, width, height, pitch);

  if (useVideoMemory) UnmapSurface(&data);
  return true;
}
