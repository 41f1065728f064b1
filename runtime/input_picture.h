// An input surface from the call that submits it until libx264 has copied
// its picture: Data.Locked is raised meanwhile, as the video API defines, and
// video memory stays mapped through the session's allocator. The worker
// thread releases it, so the counter changes atomically.
#ifndef KESTREL_RUNTIME_INPUT_PICTURE_H
#define KESTREL_RUNTIME_INPUT_PICTURE_H

#include <stdint.h>
#include <vpl/mfxvideo.h>
#include <x264.h>

#include "runtime/encode_config.h"

namespace kestrel_rt {

class InputPicture {
 public:
  InputPicture() = default;
  ~InputPicture() { Release(); }
  InputPicture(InputPicture&& other) noexcept { *this = static_cast<InputPicture&&>(other); }
  InputPicture& operator=(InputPicture&& other) noexcept;
  InputPicture(const InputPicture&) = delete;
  InputPicture& operator=(const InputPicture&) = delete;

  // Checks and maps the surface, fills `image` and holds the surface.
  mfxStatus Take(const EncodeConfig& cfg, mfxFrameSurface1* surface, const mfxFrameAllocator* allocator,
                 x264_image_t* image);
  // Gives the surface back to its owner; nothing once released.
  void Release();

 private:
  mfxFrameSurface1* heldSurface = nullptr;
  mfxFrameAllocator mappedBy{};
  mfxFrameData mappedData{};
  bool mapped = false;
};

}  // namespace kestrel_rt

#endif
