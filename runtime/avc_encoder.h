// One encoder behind the video API's encode calls. The calls take pictures
// and hand out sync points at once; a worker thread of the encoder feeds
// libx264 and writes each coded frame, in decode order, into the bitstream
// of the next sync point. Frames after a complete drain, and frames after a
// Reset, start a new coded sequence with an IDR picture; whatever the old
// one still held is coded to its end and comes out first.
//
// The calls run under the session's lock; the worker and the calls meet
// under the encoder's own lock, which nothing else takes.
#ifndef KESTREL_RUNTIME_AVC_ENCODER_H
#define KESTREL_RUNTIME_AVC_ENCODER_H

#include <stdint.h>
#include <vpl/mfxvideo.h>
#include <x264.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/coded_frame_queue.h"
#include "runtime/encode_config.h"
#include "runtime/input_picture.h"
#include "runtime/ring.h"
#include "runtime/x264_sequence.h"

namespace kestrel_rt {

class AvcEncoder {
 public:
  explicit AvcEncoder(const EncodeConfig& cfg);
  ~AvcEncoder();
  AvcEncoder(const AvcEncoder&) = delete;
  AvcEncoder& operator=(const AvcEncoder&) = delete;

  // Opens libx264 and starts the worker.
  mfxStatus Open();
  const EncodeConfig& Config() const { return cfg_; }
  uint16_t CodedProfile() const { return codedProfile_; }
  uint16_t CodedLevel() const { return codedLevel_; }
  uint16_t CodedSlices() const { return codedSlices_; }

  // Takes a picture, or with `surface` null asks for what is still held.
  // MFX_ERR_NONE: a coded frame will be written to `bs`, known as sync point
  // `id` from now on. MFX_ERR_MORE_DATA: taken, no frame comes out for it
  // yet (or, draining, none is left). Any other status: nothing was taken;
  // MFX_ERR_NOT_ENOUGH_BUFFER when `bs` has less room than BufferBytes().
  mfxStatus Encode(const mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs,
                   const mfxFrameAllocator* allocator, uint64_t id);

  // New settings from the next picture on; frames already taken keep theirs.
  mfxStatus Reset(const EncodeConfig& cfg);

  // Waits up to `waitMs` for the frame of sync point `id`, one this encoder
  // handed out: MFX_WRN_IN_EXECUTION when it is not written by then.
  mfxStatus Sync(uint64_t id, uint32_t waitMs);

  void GetStat(mfxEncodeStat* stat);

  // Ends the worker. Work not done is dropped, its surfaces given back, and
  // waiting syncs answer MFX_ERR_ABORTED. Returns the first sync point left
  // unwritten (UINT64_MAX when none).
  uint64_t Shutdown();

  // Room a bitstream must have for one frame: the buffer size reported,
  // capped at the frame bound reported for constant QP.
  uint32_t BufferBytes() const { return bufferBytes_; }

 private:
  struct Job {
    std::unique_ptr<X264Sequence> start;  // finish the current sequence, go on with this one
    bool drain = false;                   // finish the current sequence
    bool hasPicture = false;
    x264_picture_t picture{};
    InputPicture input;
  };
  struct Slot {
    uint64_t id = 0;
    mfxBitstream* bs = nullptr;
    bool written = false;
    bool refused = false;  // its frame is kept here: it did not fit
    CodedFrame frame;
  };

  void Run();
  void Process(Job& job);
  void FinishSequence();
  void Queue(Job& job);                       // under lock_
  void Issue(uint64_t id, mfxBitstream* bs);  // under lock_
  void Emit(const CodedView& view);           // under lock_
  void Assign();                              // under lock_
  Slot* NextToFill();                         // under lock_
  bool Write(Slot& slot, const CodedView& frame);
  void PopWritten();  // under lock_
  Slot* Find(uint64_t id);
  void TakeSettings(const EncodeConfig& cfg, const X264Sequence& sequence);

  // Host side, under the session's lock.
  EncodeConfig cfg_;
  uint32_t bufferBytes_ = 0;
  uint16_t codedProfile_ = 0;
  uint16_t codedLevel_ = 0;
  uint16_t codedSlices_ = 1;
  int delay_ = 0;                // of the sequence pictures go to
  bool sequenceOpen_ = false;    // false after a drain: the next picture opens one
  int64_t inSequence_ = 0;       // pictures given to the open sequence
  uint64_t finishedFrames_ = 0;  // pictures of sequences that were finished
  uint64_t issued_ = 0;          // sync points handed out

  // Shared with the worker, under lock_.
  std::mutex lock_;
  std::condition_variable work_;  // a job, or the end
  std::condition_variable done_;  // a frame was written, or a failure
  Ring<Job> jobs_;
  Ring<Slot> slots_;        // sync points from the oldest not written, in order
  CodedFrameQueue frames_;  // frames waiting for a sync point
  mfxStatus failure_ = MFX_ERR_NONE;
  bool stopping_ = false;
  uint64_t submitted_ = 0;
  uint64_t framesOut_ = 0;
  uint64_t bitsOut_ = 0;

  // The worker's own.
  std::unique_ptr<X264Sequence> current_;
  std::thread worker_;
};

}  // namespace kestrel_rt

#endif
