// One libx264 encoder behind the video API's encode calls: feeds surfaces,
// hands out one coded frame per call, drains, and starts a new coded
// sequence when frames come after a complete drain.
#ifndef KESTREL_RUNTIME_AVC_ENCODER_H
#define KESTREL_RUNTIME_AVC_ENCODER_H

#include <stdint.h>
#include <vpl/mfxvideo.h>
#include <x264.h>

#include "runtime/coded_frame_queue.h"
#include "runtime/encode_config.h"

namespace kestrel_rt {

class AvcEncoder {
 public:
  explicit AvcEncoder(const EncodeConfig& cfg) : cfg_(cfg) {}
  ~AvcEncoder();
  AvcEncoder(const AvcEncoder&) = delete;
  AvcEncoder& operator=(const AvcEncoder&) = delete;

  // Opens libx264 and learns the profile and level it codes.
  mfxStatus Open();
  const EncodeConfig& Config() const { return cfg_; }
  uint16_t CodedProfile() const { return codedProfile_; }
  uint16_t CodedLevel() const { return codedLevel_; }
  uint16_t CodedSlices() const { return codedSlices_; }

  // MFX_ERR_NONE when a frame was written to `bs`, MFX_ERR_MORE_DATA when
  // nothing is ready, MFX_ERR_NOT_ENOUGH_BUFFER when the next frame does not
  // fit (it is kept for the next call). `allocator` maps video memory.
  mfxStatus Encode(const mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs,
                   const mfxFrameAllocator* allocator);

  void GetStat(mfxEncodeStat* stat) const;

  // Takes over what `old` still holds, coded to the end under its settings,
  // so that a reset without a drain loses no frame; those come out first.
  mfxStatus TakeOver(AvcEncoder& old);

 private:
  mfxStatus Submit(const mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, const mfxFrameAllocator* allocator);
  mfxStatus Flush();
  mfxStatus Feed(x264_picture_t* in);
  void Keep(const uint8_t* data, int size, const x264_picture_t& out);
  mfxStatus Deliver(mfxBitstream* bs);
  bool IsRetry(const mfxFrameSurface1* surface) const;

  EncodeConfig cfg_;
  x264_t* x264_ = nullptr;
  x264_picture_t in_{};
  x264_picture_t out_{};
  CodedFrameQueue pending_;
  uint16_t codedProfile_ = 0;
  uint16_t codedLevel_ = 0;
  uint16_t codedSlices_ = 1;
  double ticksPerFrame_ = 0;
  int64_t framesInSequence_ = 0;  // submitted since libx264 was opened
  bool flushing_ = false;         // libx264 was told the input has ended
  bool sequenceEnded_ = false;    // drained completely: reopen on next frame
  // The surface of a call that found the bitstream too small: the same
  // surface again is that call repeated, not a new picture.
  const mfxFrameSurface1* refusedSurface_ = nullptr;
  uint64_t refusedTimeStamp_ = 0;
  uint64_t framesOut_ = 0;
  uint64_t bitsOut_ = 0;
};

}  // namespace kestrel_rt

#endif
