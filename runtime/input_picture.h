// The planes of one input surface as libx264 reads them, for the length of
// one encode call. libx264 copies the picture before the call returns, so
// surfaces are never kept and Data.Locked is never raised; video memory is
// mapped with the session's allocator and released when this goes away.
#ifndef KESTREL_RUNTIME_INPUT_PICTURE_H
#define KESTREL_RUNTIME_INPUT_PICTURE_H

#include <stdint.h>
#include <vpl/mfxvideo.h>
#include <x264.h>

#include "runtime/encode_config.h"

namespace kestrel_rt {

class InputPicture {
 public:
  InputPicture(const EncodeConfig& cfg, mfxFrameSurface1* surface, const mfxFrameAllocator* allocator)
      : cfg_(cfg), surface_(surface), allocator_(allocator) {}
  ~InputPicture();
  InputPicture(const InputPicture&) = delete;
  InputPicture& operator=(const InputPicture&) = delete;

  mfxStatus Map(x264_image_t* image);

 private:
  const EncodeConfig& cfg_;
  mfxFrameSurface1* surface_;
  const mfxFrameAllocator* allocator_;
  mfxFrameData locked_{};
  bool isLocked_ = false;
};

}  // namespace kestrel_rt

#endif
