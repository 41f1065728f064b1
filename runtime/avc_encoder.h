// One encoder behind the video API's encode calls. The calls take pictures
// and hand out sync points at once; a worker thread of the encoder feeds
// libx264 and writes each coded frame, in decode order, into the bitstream
// of the next sync point. Frames after a complete drain, and frames after a
// Reset, start a new coded sequence with an IDR picture; whatever the old
// one still held is coded to its end and comes out first. A Reset that
// changes only rates libx264 can change while running keeps the sequence.
//
// The calls run under the session's lock; the worker and the calls meet
// under the encoder's own lock, which nothing else takes. A call that brings
// a picture while kPicturesAhead others still wait for libx264 to copy them
// waits until the worker has taken one, as libx264's own encode call waits
// for its threads: a host that submits faster than libx264 codes is held
// there instead of filling surfaces that libx264 would copy much later.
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

// Pictures taken and not yet copied by libx264, at most: the one libx264 is
// copying and two ready after it, so that the worker never waits for the
// host while the host loads the next.
constexpr int kPicturesAhead = 3;

class AvcEncoder {
 public:
  explicit AvcEncoder(const EncodeConfig& config);
  ~AvcEncoder();
  AvcEncoder(const AvcEncoder&) = delete;
  AvcEncoder& operator=(const AvcEncoder&) = delete;

  // Opens libx264 and starts the worker.
  mfxStatus Open();
  const EncodeConfig& Config() const { return cfg; }
  uint16_t CodedProfile() const { return codedProfile; }
  uint16_t CodedLevel() const { return codedLevel; }
  uint16_t CodedSlices() const { return codedSlices; }

  // Takes a picture, or with `surface` null asks for what is still held.
  // MFX_ERR_NONE: a coded frame will be written to `bs`, known as sync point
  // `id` from now on. MFX_ERR_MORE_DATA: taken, no frame comes out for it
  // yet (or, draining, none is left). Any other status: nothing was taken;
  // MFX_ERR_NOT_ENOUGH_BUFFER when `bs` has less room than BufferBytes().
  mfxStatus Encode(const mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs,
                   const mfxFrameAllocator* allocator, uint64_t id);

  // New settings from the next picture on; frames already taken keep theirs.
  // New rates alone that the sequence takes in place (X264Sequence::
  // TakesInPlace) go to the open sequence with the next picture, and libx264
  // codes the frames it still holds at them too; any other change, or none,
  // starts a new sequence.
  mfxStatus Reset(const EncodeConfig& config);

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
  uint32_t BufferBytes() const { return bufferBytes; }

 private:
  struct Job {
    std::unique_ptr<X264Sequence> start;  // finish the current sequence, go on with this one
    bool drain = false;                   // finish the current sequence
    bool hasPicture = false;
    x264_picture_t picture{};
    OwnedParam rates;  // the sequence goes on at these from this picture on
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
  void Queue(Job& job);                       // under lock
  void Issue(uint64_t id, mfxBitstream* bs);  // under lock
  void Emit(const CodedView& view);           // under lock
  void Assign();                              // under lock
  Slot* NextToFill();                         // under lock
  bool Write(Slot& slot, const CodedView& frame);
  void PopWritten();  // under lock
  Slot* Find(uint64_t id);
  void TakeSettings(const EncodeConfig& config, const X264Sequence& sequence);

  // Host side, under the session's lock.
  EncodeConfig cfg;
  uint32_t bufferBytes = 0;
  uint16_t codedProfile = 0;
  uint16_t codedLevel = 0;
  uint16_t codedSlices = 1;
  int delay = 0;                // of the sequence pictures go to
  bool sequenceOpen = false;    // false after a drain: the next picture opens one
  bool ratesPending = false;    // a Reset's new rates wait for the next picture
  int64_t inSequence = 0;       // pictures given to the open sequence
  uint64_t finishedFrames = 0;  // pictures of sequences that were finished
  uint64_t issued = 0;          // sync points handed out

  // Shared with the worker, under lock.
  std::mutex lock;
  std::condition_variable work;  // a job, or the end
  std::condition_variable done;  // a frame was written, or a failure
  std::condition_variable room;  // libx264 copied a picture, or a failure
  int picturesWaiting = 0;       // taken, not yet copied by libx264
  Ring<Job> jobs;
  Ring<Slot> slots;        // sync points from the oldest not written, in order
  CodedFrameQueue frames;  // frames waiting for a sync point
  mfxStatus failure = MFX_ERR_NONE;
  bool stopping = false;
  uint64_t submitted = 0;
  uint64_t framesOut = 0;
  uint64_t bitsOut = 0;

  // The worker's own.
  std::unique_ptr<X264Sequence> current;
  std::thread worker;
};

}  // namespace kestrel_rt

#endif
